// The byte parser on its own, with an actions object that writes down what it is asked
// to do: each input gives the same actions whole and split at every byte.
#include "terminal/vt_parser.h"
#include "terminal/pty_model_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace yorbe {
namespace {

// Text is kept as one UTF-8 string up to the next other action, so that text given as
// one run or piece by piece reads the same.
struct recorder {
  std::vector<std::string> log;
  // The text run still open. It enters the log only through flush.
  std::string text;

  // Has to run before any other action is logged, or text would appear after a control that
  // followed it. With no text pending it adds no entry.
  void flush() {
    if (!text.empty()) log.push_back("text " + text);
    text.clear();
  }
  void printASCII(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) {
      // The parser may pass only printable ASCII here, so controls and DEL count as failures.
      EXPECT_TRUE(p[i] >= 0x20 && p[i] < 0x7F) << int(p[i]);
      text += char(p[i]);
    }
  }
  // Takes characters until the end marker and returns what the decoder reports as used.
  size_t printText(vtText t) {
    for (uint32_t cp = t.next(); cp != vtText::kEnd; cp = t.next()) print(cp);
    return t.used();
  }
  void print(uint32_t cp) {
    // C0, DEL and C1 code points must have been executed or dropped before this point.
    EXPECT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << cp;
    appendUTF8(text, cp);
  }
  void execute(uint8_t c) {
    flush();
    log.push_back("exec " + std::to_string(c));
  }
  // Writes the sequence back in its input form. A negative parameter is one that was left out and
  // prints as nothing, so 1;;38:2::10:20:30 comes out unchanged, with colons before
  // sub-parameters.
  static std::string sequence(const vtSequence& seq) {
    std::string s;
    if (seq.privMarker) s += seq.privMarker;
    for (int i = 0; i < seq.nparams; i++) {
      if (i > 0) s += seq.isSub(i) ? ':' : ';';
      if (seq.params[i] >= 0) s += std::to_string(seq.params[i]);
    }
    // Two intermediates are stored while the count goes on, so three opening parentheses give "(("
    // followed by [3].
    s.append(seq.inter, size_t(std::min(seq.ninter, 2)));
    if (seq.ninter > 2) s += "[" + std::to_string(seq.ninter) + "]";
    return s;
  }
  void escDispatch(const vtSequence& seq, uint8_t f) {
    flush();
    log.push_back("esc " + sequence(seq) + char(f));
  }
  void csiDispatch(const vtSequence& seq, uint8_t f) {
    flush();
    log.push_back("csi " + sequence(seq) + char(f));
  }
  void oscDispatch(std::string_view s) {
    flush();
    log.push_back("osc " + std::string(s));
  }
};
// Reports a missing action here rather than somewhere inside the parser's templates.
static_assert(vtActions<recorder>);

// One parser and one recorder serve all the chunks, so a sequence cut at a boundary has to be
// carried over by the parser. The chunk size must not be zero, or the loop would not advance.
std::vector<std::string> run(const std::string& input, size_t chunk) {
  vtParser parser;
  recorder r;
  for (size_t off = 0; off < input.size(); off += chunk) {
    size_t n = std::min(chunk, input.size() - off);
    parser.feed(r, reinterpret_cast<const uint8_t*>(input.data()) + off, n);
  }
  // Text at the very end has no later action to push it into the log.
  r.flush();
  return r.log;
}

TEST(vtParser, actionsWholeAndSplit) {
  struct tc {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // The "2;" counts as well, so the string is two bytes over the limit.
  const std::string longOSC = "\x1b]2;" + std::string(vtParser::kMaxOSC, 'x') + "\x07";
  // ESC already ends a string, so the backslash of ST arrives as an escape sequence of its own and
  // is logged as "esc \"; BEL leaves no such entry. In the capped case 65535 and 31 empty
  // parameters make up the 32, and the 7 is dropped with the rest.
  const std::vector<tc> cases = {
      {"text and controls", "ab\r\ncd\x07", {"text ab", "exec 13", "exec 10", "text cd", "exec 7"}},
      {"UTF-8, wide and combining", "caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80 e\xcc\x81", {"text caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80 e\xcc\x81"}},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xc0\x80" "c\xed\xa0\x80" "d\xe6\x97" "e",
       {"text a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd" "d\xef\xbf\xbd" "e"}},
      {"a character cut by an escape", "x\xe6\x1b[1my", {"text x\xef\xbf\xbd", "csi 1m", "text y"}},
      {"C1 code points and DEL are dropped", "a\xc2\x9b" "b\x7f" "c\xc2\x85", {"text abc"}},
      {"parameters, left out ones and sub-parameters", "\x1b[1;;38:2::10:20:30m", {"csi 1;;38:2::10:20:30m"}},
      {"no parameters", "\x1b[m\x1b[H", {"csi m", "csi H"}},
      {"private marker", "\x1b[?1049h\x1b[>c", {"csi ?1049h", "csi >c"}},
      {"a marker after parameters ignores the sequence", "\x1b[1?hX", {"text X"}},
      {"intermediates", "\x1b[!p\x1b[2 q\x1b[?2004$p", {"csi !p", "csi 2 q", "csi ?2004$p"}},
      {"parameters are capped at 65535 and 32 of them", "\x1b[99999;" + std::string(40, ';') + "7m",
       {"csi 65535" + std::string(31, ';') + "7m"}},
      {"escape sequences", "\x1b(0\x1b)B\x1b#8\x1b" "7\x1b" "c", {"esc (0", "esc )B", "esc #8", "esc 7", "esc c"}},
      {"more intermediates than are kept", "\x1b(((0", {"esc (([3]0"}},
      {"OSC ended by BEL and by ST", "\x1b]8;;http://h/\x07\x1b]0;t\xc3\xa9\x1b\\",
       {"osc 8;;http://h/", "osc 0;t\xc3\xa9", "esc \\"}},
      {"OSC cut by CAN is dropped", "\x1b]0;gone\x18ok", {"text ok"}},
      {"an OSC string that is too long is dropped", longOSC + "ok", {"text ok"}},
      {"DCS, SOS, PM and APC are swallowed", "a\x1bPq#0;1\x1b\\b\x1b_x\x07y\x1b\\c\x1b^z\x18" "d\x1bXs\x1a" "e",
       {"text a", "esc \\", "text b", "esc \\", "text cde"}},
      {"CAN and SUB abort a sequence", "\x1b[31\x18m\x1b[4\x1am", {"text mm"}},
      {"C0 inside CSI executes", "\x1b[\x08" "2D", {"exec 8", "csi 2D"}},
      {"ESC restarts a sequence", "\x1b[12\x1b[3m", {"csi 3m"}},
      {"an upper-half byte ends a sequence", "\x1b[3\x80m", {"text m"}},
  };
  for (const tc& c : cases) {
    // The recorder merges text, so the split text runs of the byte-wise feed compare
    // equal to the whole one.
    EXPECT_EQ(run(c.input, c.input.size()), c.want) << c.name;
    EXPECT_EQ(run(c.input, 1), c.want) << c.name << " (byte by byte)";
    // Pieces of three also mix the end of one sequence with the start of the next in a single
    // call.
    EXPECT_EQ(run(c.input, 3), c.want) << c.name << " (3 bytes at a time)";
  }
}

}  // namespace
}  // namespace yorbe
