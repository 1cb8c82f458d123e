/*
 * Answers fixed terminal queries found in program output with canned replies. The scan jumps from
 * ESC to ESC and compares the bytes there with a table; a whole match adds its reply, while a
 * cut-off one is carried into the next call. Chunks must therefore come in output order.
 */
#include "holder/keeper_query.h"

#include <cstring>

namespace yorbe {

namespace {

struct queryReply {
  std::string_view query;
  std::string_view reply;
};

// Tried in this order at every ESC.
constexpr queryReply queryTable[] = {
    {"\x1b[c", "\x1b[?62;22c"},
    {"\x1b[0c", "\x1b[?62;22c"},
    {"\x1b[5n", "\x1b[0n"},
    {"\x1b[6n", "\x1b[1;1R"},
    {"\x1b[?6n", "\x1b[?1;1R"},
    {"\x1b]10;?\x07", "\x1b]10;rgb:ffff/ffff/ffff\x07"},
    {"\x1b]10;?\x1b\\", "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"},
    {"\x1b]11;?\x07", "\x1b]11;rgb:0000/0000/0000\x07"},
    {"\x1b]11;?\x1b\\", "\x1b]11;rgb:0000/0000/0000\x1b\\"},
    {"\x1b]12;?\x07", "\x1b]12;rgb:ffff/ffff/ffff\x07"},
    {"\x1b]12;?\x1b\\", "\x1b]12;rgb:ffff/ffff/ffff\x1b\\"},
};

enum class matchKind { none, whole, partial };

// What the table says about the bytes from an ESC to the end of the chunk.
matchKind matchQueryAt(std::string_view rest, const queryReply** hit) {
  // No query is a prefix of another, so a partial match noted here cannot hide a whole one.
  bool partial = false;
  for (const auto& e : queryTable) {
    if (rest.size() >= e.query.size()) {
      if (rest.substr(0, e.query.size()) == e.query) {
        *hit = &e;
        return matchKind::whole;
      }
    } else if (e.query.substr(0, rest.size()) == rest) {
      partial = true;
    }
  }
  return partial ? matchKind::partial : matchKind::none;
}

}  // namespace

std::string queryScanner::scan(std::string_view chunk) {
  std::string joined;
  std::string_view data = chunk;
  if (!carry_.empty()) {
    // With ESC [ 6 held back, a chunk starting with n completes ESC [ 6 n.
    joined = std::move(carry_);
    joined.append(chunk);
    data = joined;
  }
  carry_.clear();
  std::string out;
  size_t i = 0;
  while (i < data.size()) {
    const void* esc = std::memchr(data.data() + i, 0x1b, data.size() - i);
    if (!esc) break;
    i = static_cast<size_t>(static_cast<const char*>(esc) - data.data());
    const queryReply* hit = nullptr;
    switch (matchQueryAt(data.substr(i), &hit)) {
      case matchKind::whole:
        out.append(hit->reply);
        i += hit->query.size();
        break;
      case matchKind::partial:
        // The partial match reaches the end of the data, so at most 7 bytes are held.
        carry_.assign(data.substr(i));
        return out;
      case matchKind::none:
        // Skips only this ESC, since a query may start at the very next byte.
        ++i;
        break;
    }
  }
  return out;
}

}  // namespace yorbe
