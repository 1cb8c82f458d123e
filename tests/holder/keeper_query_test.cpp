// The keeper's answers to terminal queries while nobody watches its output.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "holder/keeper_query.h"

using yorbe::queryScanner;

namespace {

// Feeds terminal output to a scanner in chunks and compares the replies it returns, and the bytes
// it holds back, with expected strings. One test runs a table of hand-cut chunks; the other cuts a
// single stream in many ways and expects the same replies as from the uncut stream.
struct scanCase {
  const char* name;
  std::vector<std::string> chunks;  // fed one after another
  std::string replies;              // everything answered, in order
  std::string carry;                // held back at the end
};

}  // namespace

TEST(KeeperQueryScanner, AnswersTheTableAcrossChunks) {
  // When adding rows, mind that a hex escape swallows any hex digits after it: "\x1b[c" ends at
  // the bracket, but "\x1bc" would not be ESC and c.
  const std::vector<scanCase> cases = {
      {"device attributes", {"\x1b[c"}, "\x1b[?62;22c", ""},
      {"device attributes with zero", {"ab\x1b[0cde"}, "\x1b[?62;22c", ""},
      {"status then attributes, in order", {"\x1b[5n\x1b[c"}, "\x1b[0n\x1b[?62;22c", ""},
      {"cursor position split after [6", {"out\x1b[6", "n more"}, "\x1b[1;1R", ""},
      {"cursor position split after ESC", {"x\x1b", "[6n"}, "\x1b[1;1R", ""},
      {"private cursor position", {"\x1b[?6n"}, "\x1b[?1;1R", ""},
      {"foreground with BEL", {"\x1b]10;?\x07"}, "\x1b]10;rgb:ffff/ffff/ffff\x07", ""},
      {"background with ST split in the terminator", {"\x1b]11;?\x1b", "\\"}, "\x1b]11;rgb:0000/0000/0000\x1b\\", ""},
      {"cursor colour with ST", {"\x1b]12;?\x1b\\"}, "\x1b]12;rgb:ffff/ffff/ffff\x1b\\", ""},
      {"a query cut byte by byte", {"\x1b", "]", "1", "0", ";", "?", "\x07"}, "\x1b]10;rgb:ffff/ffff/ffff\x07", ""},
      {"an erase is no query and holds nothing", {"\x1b[2J"}, "", ""},
      {"colour set, not a query", {"\x1b]10;#fff\x07"}, "", ""},
      {"an unfinished query at the end is held", {"text\x1b[?"}, "", "\x1b[?"},
      {"a lone ESC at the end is held", {"text\x1b"}, "", "\x1b"},
      {"held bytes that turn out to be no query are let go", {"\x1b[", "2J"}, "", ""},
      {"ESC inside a held prefix starts over", {"\x1b[", "\x1b[6n"}, "\x1b[1;1R", ""},
  };
  for (const auto& c : cases) {
    // Held bytes outlive a scan call, so a shared scanner would carry the "\x1b[?" left by one row
    // into the next.
    queryScanner s;
    std::string got;
    for (const auto& chunk : c.chunks) got += s.scan(chunk);
    EXPECT_EQ(got, c.replies) << c.name;
    // Empty replies alone can't tell a held prefix from a dropped one.
    EXPECT_EQ(s.carry(), c.carry) << c.name;
  }
}

TEST(KeeperQueryScanner, AnyCutOfAStreamGivesTheSameReplies) {
  // Plain text, queries and near-misses; every way of cutting it in two, and a
  // random cutting into many pieces, gives the replies of the whole.
  const std::string stream =
      "prompt$ \x1b[6n\x1b[31mred\x1b[0m\x1b]11;?\x1b\\\x1b[2Jdone\x1b[5n\x1b]10;?\x07\x1b[?6n\x1b[0c tail";
  queryScanner whole;
  const std::string expected = whole.scan(stream);
  // Pins the reference itself; otherwise every cut could agree on the same wrong answer.
  ASSERT_EQ(expected,
            "\x1b[1;1R\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[0n\x1b]10;rgb:ffff/ffff/ffff\x07\x1b[?1;1R\x1b[?62;22c");
  // Both ends count: cut 0 and cut size() each pass one empty chunk.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    queryScanner s;
    std::string got = s.scan(stream.substr(0, cut));
    got += s.scan(stream.substr(cut));
    EXPECT_EQ(got, expected) << "cut at " << cut;
    // The stream ends in plain text, so nothing may stay held.
    EXPECT_TRUE(s.carry().empty());
  }
  // The fixed seed repeats the same cuts on each run.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    queryScanner s;
    std::string got;
    size_t pos = 0;
    while (pos < stream.size()) {
      size_t n = std::uniform_int_distribution<size_t>(1, 5)(rng);
      // substr clamps at the end: with 2 bytes left and n = 5 it yields 2, and pos overshoots,
      // ending the loop.
      got += s.scan(stream.substr(pos, n));
      pos += n;
    }
    EXPECT_EQ(got, expected) << "round " << round;
  }
}
