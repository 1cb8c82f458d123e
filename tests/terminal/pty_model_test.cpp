// Unit tests of the terminal model: the replay's byte form, scrollback rules, resizing,
// modes, UTF-8 and widths. Behaviour that tmux shares is covered by the differential
// fixtures in pty_model_tmux_test.cpp.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

#include "terminal/pty_model.h"
#include "terminal/pty_model_impl.h"

namespace yorbe {
namespace {

// Home, erase display, erase saved lines. The last has to follow the second, because erasing the
// display moves its lines into the scrollback (see entryRules) and only then can they be dropped.
// It is 11 bytes long, which linkTableCompactionKeepsLinks relies on.
const std::string kPrefix = "\x1b[H\x1b[2J\x1b[3J";
// The closing for a visible cursor at the top left: its position counted from 1, its visibility, a
// pen reset and the end of a synchronized update (mode 2026).
const std::string kSuffixHome = "\x1b[1;1H\x1b[?25h\x1b[0m\x1b[?2026l";

// A missing replay is recorded as a failure and becomes an empty string, so the caller's
// comparison runs on without reading an empty optional.
std::string replay(const ptyModel& m) {
  std::optional<std::string> r = renderSessionReplay(m);
  EXPECT_TRUE(r.has_value());
  return r.value_or("");
}

// The rendered text of a one-line model: what sits between the prefix and the cursor.
std::string renderLine(const std::string& input, int cols = 40) {
  // With a single row, the closing cursor move has to start with \x1b[1; and no line breaks are
  // rendered.
  ptyModel m(cols, 1);
  m.write(input);
  std::string r = replay(m);
  size_t start = kPrefix.size();
  // Searched from the end, since the styles in the line can hold the same bytes: \x1b[1;3;7m also
  // starts with \x1b[1; and a forward search would stop there.
  size_t end = r.rfind("\x1b[1;");
  return r.substr(start, end - start);
}

// Four empty rows need three line breaks. A fourth would scroll the receiving terminal by one
// line.
TEST(ptyModelReplay, emptyModelRendersPrefixBlankLinesAndClosing) {
  ptyModel m(80, 4);
  EXPECT_EQ(replay(m), kPrefix + "\r\n\r\n\r\n" + kSuffixHome);
}

// Styles are written as the difference from the cell before. From bold, italic and reverse to red,
// bold and curly underline gives 32;23;27;4:3, and bold is not mentioned because it stays on.
TEST(ptyModelReplay, lineRenderingTable) {
  struct tc {
    const char* name;
    std::string input, want;
  };
  // A change to the full default look is written as \x1b[m, even where the input used 39. With the
  // underline still on, dropping its colour has to be 59 instead. SGR 22 and 25 each clear two
  // attributes, so the one that stays on is set again in the same sequence.
  const std::vector<tc> cases = {
      {"red then blanks", "\x1b[31mab\x1b[m   ", "\x1b[31mab\x1b[m"},
      {"held spaces between styled runs", "\x1b[31ma\x1b[m   \x1b[31mb", "\x1b[31ma\x1b[m   \x1b[31mb\x1b[m"},
      {"coloured space is not blank", "a\x1b[44m \x1b[mb", "a\x1b[44m \x1b[mb"},
      {"colour change only", "\x1b[31ma\x1b[32mb\x1b[39mc", "\x1b[31ma\x1b[32mb\x1b[mc"},
      {"bright, indexed and rgb", "\x1b[91;103ma\x1b[38;5;200;48;2;1;2;3mb",
       "\x1b[91;103ma\x1b[38;5;200;48;2;1;2;3mb\x1b[m"},
      {"underline colour", "\x1b[4;58;5;9ma\x1b[58:2::10:20:30mb\x1b[59mc",
       "\x1b[58;5;9;4ma\x1b[58;2;10;20;30mb\x1b[59mc\x1b[m"},
      {"order: colours, resets, sets", "\x1b[1;3;7ma\x1b[23;27;32;4:3mb",
       "\x1b[1;3;7ma\x1b[32;23;27;4:3mb\x1b[m"},
      {"22 re-emits the intensity still on", "\x1b[1;2ma\x1b[22;1mb", "\x1b[1;2ma\x1b[22;1mb\x1b[m"},
      {"25 re-emits the blink still on", "\x1b[5;6ma\x1b[25;6mb", "\x1b[5;6ma\x1b[25;6mb\x1b[m"},
      {"all attributes", "\x1b[1;2;3;4;5;6;7;8;9mx", "\x1b[1;2;3;4;5;6;7;8;9mx\x1b[m"},
      {"underline styles", "\x1b[4:2ma\x1b[4:4mb\x1b[4:5mc\x1b[21md\x1b[4:0me", "\x1b[4:2ma\x1b[4:4mb\x1b[4:5mc\x1b[4:2md\x1b[me"},
      {"back to default", "\x1b[1ma\x1b[0mb", "\x1b[1ma\x1b[mb"},
      {"hyperlink", "x\x1b]8;id=1;http://e.com/\x07link\x1b]8;;\x07 y",
       "x\x1b]8;id=1;http://e.com/\x07link\x1b]8;;\x07 y"},
      {"hyperlink ended by ST, closed by a blank", "\x1b]8;;u\x1b\\" "a b\x1b]8;;\x1b\\",
       "\x1b]8;;u\x07" "a b\x1b]8;;\x07"},
      {"styled hyperlink at the end of a line", "\x1b[1m\x1b]8;a=b:c=d;u\x07zz",
       "\x1b[1m\x1b]8;a=b:c=d;u\x07zz\x1b]8;;\x07\x1b[m"},
      {"wide characters", "\xe6\x97\xa5\xe6\x9c\xac x", "\xe6\x97\xa5\xe6\x9c\xac x"},
      {"combining mark joins its base", "e\xcc\x81t", "e\xcc\x81t"},
  };
  for (const tc& c : cases) EXPECT_EQ(renderLine(c.input), c.want) << c.name;
}

TEST(ptyModelReplay, modesCursorAndAltScreen) {
  ptyModel m(20, 3);
  m.write("main line\r\n");
  // The text starts in column 5 of row 2 and is three wide, so the cursor ends up in column 8,
  // which is the 2;8H expected below.
  m.write("\x1b[?1049h\x1b[?7l\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?25l\x1b[2;5Halt");
  // The modes come before the rows, so that the rows are drawn on the alternate screen. The main
  // screen's text is not part of this replay.
  EXPECT_EQ(replay(m), kPrefix + "\x1b[?1049h\x1b[?7l\x1b[?2004h\x1b[?1002h\x1b[?1006h" + "\r\n    alt\r\n" +
                           "\x1b[2;8H\x1b[?25l\x1b[0m\x1b[?2026l");
  EXPECT_EQ(m.inactiveScreenLineText(0), "main line");
  // Leaving restores the main screen and cursor; scrollback is sent again.
  m.write("\x1b[?1049l\x1b[?1002l");
  EXPECT_FALSE(m.altScreenActive());
  // The line break after "main line" had left the cursor at the start of the second row, and that
  // is where it returns.
  EXPECT_EQ(m.cursorRow(), 1);
  EXPECT_EQ(m.cursorCol(), 0);
  EXPECT_EQ(m.screenLineText(0), "main line");
  EXPECT_EQ(m.decMode(1002), modeState::reset);
  // Auto-wrap was switched off on the alternate screen and stays off, because leaving that screen
  // restores the cursor and not the modes.
  EXPECT_EQ(m.decMode(7), modeState::reset);
  EXPECT_EQ(m.decMode(1234), modeState::notRecognized);
}

// Four lines on two rows leave two in the scrollback. The replay sends all four as one stream, and
// the receiver's own scrolling rebuilds the split.
TEST(ptyModelReplay, scrollbackComesFirstAndRoundTrips) {
  ptyModel m(10, 2);
  m.write("one\r\n\x1b[32mtwo\x1b[m\r\nthree\r\nfour");
  EXPECT_EQ(m.scrollbackLines(), 2u);
  std::string r = replay(m);
  EXPECT_EQ(r, kPrefix + "one\r\n\x1b[32mtwo\x1b[m\r\nthree\r\nfour\x1b[2;5H\x1b[?25h\x1b[0m\x1b[?2026l");
  // The copy needs the same size: with more rows fewer lines would scroll off, and with fewer
  // columns lines could wrap.
  ptyModel copy(10, 2);
  copy.write(r);
  EXPECT_EQ(replay(copy), r);
}

// With the second argument true the text may start in the middle of a line, so everything up to
// the first line feed is cut. If that leaves nothing, the prefix is left out too; without a line
// feed there is no place to cut and the whole text stays.
TEST(ptyModelReplay, rawReplay) {
  EXPECT_EQ(renderRawReplay("", false), "");
  EXPECT_EQ(renderRawReplay("abc", false), kPrefix + "abc");
  EXPECT_EQ(renderRawReplay("partial\nrest\n", true), kPrefix + "rest\n");
  EXPECT_EQ(renderRawReplay("only partial\n", true), "");
  EXPECT_EQ(renderRawReplay("no line feed", true), kPrefix + "no line feed");
}

TEST(ptyModelScrollback, entryRules) {
  struct tc {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // Each input runs on a screen of 10 by 3. In the region below the top, rows 2 and 3 scroll
  // twice, so "2" and "3" are saved while "1" stays on screen. In the last case the red blank
  // counts as content: it and the two blanks before it are kept, and the two plain ones after it
  // are cut.
  const std::vector<tc> cases = {
      {"scrolling off the top", "a\r\nb\r\nc\r\nd", {"a"}},
      {"region at the top saves", "1\r\n2\r\n3\x1b[1;2r\x1b[2;1H\n\n", {"1", "2"}},
      {"region below the top saves too", "1\r\n2\r\n3\x1b[2;3r\x1b[3;1H\n\n", {"2", "3"}},
      {"SU saves, SD does not", "x\r\ny\x1b[2S\x1b[T", {"x", "y"}},
      {"delete line does not save", "p\r\nq\x1b[H\x1b[M", {}},
      {"erase display saves up to the last non-blank line", "a\r\n\r\nb\x1b[2J", {"a", "", "b"}},
      {"erase of a blank display saves nothing", "\x1b[2J", {}},
      {"erase saved lines", "1\r\n2\r\n3\r\n4\x1b[3J", {}},
      {"erase saved lines from the alternate screen", "1\r\n2\r\n3\r\n4\x1b[?1049h\x1b[3J\x1b[?1049l", {}},
      {"alternate screen never saves", "\x1b[?1049h1\r\n2\r\n3\r\n4\x1b[2J", {}},
      {"trailing blanks are trimmed", "a  \x1b[41m \x1b[m  \r\n\r\n\r\n", {"a   "}},
  };
  for (const tc& c : cases) {
    ptyModel m(10, 3);
    m.write(c.input);
    std::vector<std::string> got;
    for (size_t i = 0; i < m.scrollbackLines(); i++) got.push_back(m.scrollbackLineText(i));
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ptyModelScrollback, trimmedCellsKeepStyledBlanks) {
  ptyModel m(10, 1);
  // On a one-row screen the line feed pushes the line straight into the scrollback.
  m.write("a\x1b[41m \x1b[m   \r\n");
  ASSERT_EQ(m.scrollbackLines(), 1u);
  std::vector<ptyCell> cells = m.scrollbackLineCells(0);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells[1].bg, (ptyColour{ptyColour::basic, 1}));
  // The total counts the cells kept after trimming, two here, and not the ten columns of the
  // screen.
  EXPECT_EQ(m.scrollbackCells(), 2u);
}

TEST(ptyModelScrollback, capKeepsNewest) {
  ptyModel m(8, 2);
  m.setScrollbackCap(3);
  for (int i = 0; i < 100; i++) m.write("line" + std::to_string(i) + "\r\n");
  // The loop leaves line99 and an empty row on screen, so line0 to line98 have scrolled off and
  // the newest three are line96 to line98.
  ASSERT_EQ(m.scrollbackLines(), 3u);
  EXPECT_EQ(m.scrollbackLineText(0), "line96");
  EXPECT_EQ(m.scrollbackLineText(2), "line98");
  // Lowering the cap drops the oldest lines at once, without waiting for the next write.
  m.setScrollbackCap(1);
  ASSERT_EQ(m.scrollbackLines(), 1u);
  EXPECT_EQ(m.scrollbackLineText(0), "line98");
  m.setScrollbackCap(0);
  m.write("x\r\n");
  EXPECT_EQ(m.scrollbackLines(), 0u);
}

// Many lines of mixed content through a small cap exercise block reuse; the survivors
// must decode intact.
TEST(ptyModelScrollback, survivesBlockTurnover) {
  // Wide enough that no line wraps: the longest has 5 digits, a space, a two-column character and
  // 149 times x, 157 columns in all. A wrapped line would take two scrollback entries and upset
  // the count below.
  ptyModel m(200, 5);
  m.setScrollbackCap(700);
  for (int i = 0; i < 20000; i++) {
    // Number, colour and length all depend on i, so a line decoded from the wrong place shows up
    // in at least one of them.
    std::string line = "\x1b[3" + std::to_string(i % 8) + "m" + std::to_string(i) + " \xe6\x97\xa5";
    line += std::string(size_t(i % 150), 'x');
    m.write(line + "\x1b[m\r\n");
  }
  ASSERT_EQ(m.scrollbackLines(), 700u);
  for (size_t k = 0; k < 700; k += 77) {
    int i = 20000 - 5 + 1 - 700 + int(k);
    EXPECT_EQ(m.scrollbackLineText(k), std::to_string(i) + " \xe6\x97\xa5" + std::string(size_t(i % 150), 'x'));
    EXPECT_EQ(m.scrollbackLineCells(k)[0].fg, (ptyColour{ptyColour::basic, uint32_t(i % 8)}));
  }
}

TEST(ptyModelResize, keepsTopLeftAndPushesAboveCursor) {
  ptyModel m(10, 5);
  m.write("a\r\nb\r\nc\r\nd\r\ne");
  // The cursor is on the fifth row and only three remain, so the two top rows move into the
  // scrollback and the cursor goes from row 4 to row 2, counted from 0.
  m.resize(6, 3);
  EXPECT_EQ(m.cols(), 6);
  EXPECT_EQ(m.rows(), 3);
  EXPECT_EQ(m.scrollbackLines(), 2u);
  EXPECT_EQ(m.scrollbackLineText(0), "a");
  EXPECT_EQ(m.screenLineText(0), "c");
  EXPECT_EQ(m.cursorRow(), 2);
  EXPECT_EQ(m.cursorCol(), 1);

  // Cursor near the top: rows are cut at the bottom, nothing is saved.
  ptyModel n(10, 5);
  // The eleventh character wraps, so "a" has a row of its own. Moving the cursor home then leaves
  // no rows above it to push out.
  n.write("0123456789a\r\nb\r\nc\x1b[1;1H");
  n.resize(4, 2);
  EXPECT_EQ(n.scrollbackLines(), 0u);
  EXPECT_EQ(n.screenLineText(0), "0123");
  EXPECT_EQ(n.screenLineText(1), "a");
  // Growing adds blank cells only. Lines are not joined again, and the columns cut by the narrower
  // size do not come back.
  n.resize(12, 4);
  EXPECT_EQ(n.screenLineText(0), "0123");
  EXPECT_EQ(n.screenLineText(3), "");
  // Writing in column 12 makes the cells between visible: "0123", seven blanks, then Z.
  n.write("\x1b[1;12HZ");
  EXPECT_EQ(n.screenLineText(0), "0123       Z");
}

TEST(ptyModelResize, whileOnTheAlternateScreen) {
  ptyModel m(10, 4);
  m.write("a\r\nb\r\nc\r\nd\x1b[?1049h\x1b[4;1Hbottom");
  // Both screens shrink, each around its own cursor. Two rows leave the top of each, but only
  // those of the main screen are saved.
  m.resize(8, 2);
  EXPECT_TRUE(m.altScreenActive());
  EXPECT_EQ(m.screenLineText(1), "bottom");
  EXPECT_EQ(m.cursorRow(), 1);
  m.write("\x1b[?1049l");
  // The main screen moved the lines above its saved cursor into the scrollback.
  EXPECT_EQ(m.scrollbackLines(), 2u);
  EXPECT_EQ(m.screenLineText(0), "c");
  EXPECT_EQ(m.screenLineText(1), "d");
  EXPECT_EQ(m.cursorRow(), 1);
  EXPECT_EQ(m.cursorCol(), 1);
}

TEST(ptyModelResize, wideCharacterCutAtTheEdgeAndClamps) {
  ptyModel m(10, 2);
  m.write("abc\xe6\x97\xa5");
  // The wide character covers columns 4 and 5, so the new edge would leave half of it. That half
  // becomes a blank.
  m.resize(4, 2);
  EXPECT_EQ(m.screenLineText(0), "abc");
  // Sizes of zero or less fall back to 80 by 24.
  m.resize(0, -3);
  EXPECT_EQ(m.cols(), 80);
  EXPECT_EQ(m.rows(), 24);
  m.resize(100000, 100000);
  // Besides the limit on each side there is one on the area: with 65535 columns, 2^24 cells leave
  // room for at most 256 rows.
  EXPECT_EQ(m.cols(), 65535);
  EXPECT_LE(size_t(m.cols()) * size_t(m.rows()), size_t(1) << 24);
  m.write("\x1b[99999;99999Hx");
  EXPECT_EQ(m.cursorCol(), m.cols() - 1);
  EXPECT_EQ(m.cursorRow(), m.rows() - 1);
}

TEST(ptyModelParser, utf8AndControls) {
  struct tc {
    const char* name;
    std::string input, want;
  };
  // Literals are split where a hex escape is followed by a hex digit, as in "a\xff" "b"; joined,
  // the b would be read as part of the escape. In the tab stop case "a" lands in column 9, all
  // stops are cleared and one is set in column 3, so the later tab puts "c" there. The ICH case
  // goes from "  abcdef" to "  acdef" to "  a def".
  const std::vector<tc> cases = {
      {"invalid bytes become U+FFFD", "a\xff" "b\xc0\x80" "c\xed\xa0\x80" "d", "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd" "d"},
      {"truncated sequence then ASCII", "x\xe6\x97y", "x\xef\xbf\xbdy"},
      {"sequence cut by an escape", "x\xe6\x1b[1my", "x\xef\xbf\xbdy"},
      {"DEC graphics via G0", "\x1b(0lqk\x1b(Bq", "\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90q"},
      {"DEC graphics via G1 and SO/SI", "\x1b)0\x0eq\x0fq", "\xe2\x94\x80q"},
      {"DCS, APC, PM, SOS are swallowed", "a\x1bPq#0;1\x1b\\b\x1b_x\x07y\x1b\\c\x1b^z\x1b\\d\x1bXs\x1b\\e", "abcde"},
      {"OSC ended by BEL or ST", "\x1b]0;title\x07t\x1b]2;x\x1b\\u", "tu"},
      {"CAN aborts a sequence", "\x1b[31\x18m", "m"},
      {"C0 inside CSI executes", "ab\x1b[\x08" "2DX", "Xb"},
      {"C1 code points are not printed", "a\xc2\x9b" "b", "ab"},
      {"tab stops", "\ta\x1b[3g\x1b[1;3H\x1bH\rb\tc", "b c     a"},
      {"REP", "ab\x1b[3b", "abbbb"},
      {"insert mode", "abc\r\x1b[4hX\x1b[4lY", "XYbc"},
      {"ICH, DCH, ECH", "abcdef\r\x1b[2@\x1b[3C\x1b[1P\x1b[1X", "  a def"},
      {"autowrap off overwrites the last column", "\x1b[?7l0123456789abcdef", "012345678f"},
      {"wide character at the right edge wraps", "123456789\xe6\x97\xa5", "123456789"},
      {"overwriting half a wide character blanks the other half", "\xe6\x97\xa5\xe6\x9c\xac\r\x1b[Cx", " x\xe6\x9c\xac"},
  };
  for (const tc& c : cases) {
    ptyModel m(10, 3);
    m.write(c.input);
    EXPECT_EQ(m.screenLineText(0), c.want) << c.name;
  }
}

TEST(ptyModelParser, queriesAreAnsweredIntoNothing) {
  ptyModel m(10, 2);
  // Each query has to be consumed to its final byte. A leftover, such as the p of \x1b[?2004$p,
  // would appear in front of "ok".
  m.write("\x1b[c\x1b[>c\x1b[5n\x1b[6n\x1b[?2004$p\x1b[18t\x1b]11;?\x07ok");
  EXPECT_EQ(m.screenLineText(0), "ok");
}

TEST(ptyModelParser, pendingWrapCursorAndResets) {
  ptyModel m(5, 3);
  m.write("abcde");
  // After a full line the cursor is reported on the last column, although the next character goes
  // to the following row.
  EXPECT_EQ(m.cursorCol(), 4);
  EXPECT_EQ(m.cursorRow(), 0);
  m.write("f");
  EXPECT_EQ(m.screenLineText(1), "f");
  // In origin mode positions count from the top of the scroll region, so 1;5 is the second row of
  // the screen and q joins the f already there.
  m.write("\x1b[2;3r\x1b[?6h\x1b[1;5Hq");
  EXPECT_EQ(m.cursorRow(), 1);
  EXPECT_EQ(m.screenLineText(1), "f   q");
  // The soft reset switches origin mode off. The full reset below also clears the screen, brings
  // the cursor back and homes it.
  m.write("\x1b[!p");
  EXPECT_EQ(m.decMode(6), modeState::reset);
  m.write("\x1b[?25l\x1b[?2004h\x1b" "c");
  EXPECT_FALSE(m.cursorHidden());
  EXPECT_EQ(m.decMode(2004), modeState::reset);
  EXPECT_EQ(m.screenLineText(0), "");
  EXPECT_EQ(m.cursorRow(), 0);
}

// A full line leaves the cursor waiting to wrap. What each operation then does to the
// line and to the wait (where the next character lands), as tmux 3.3a does it (checked
// against it with a 10-column pane): the cursor stands past the last column. Where
// tmux and xterm.js (the app's terminal) differ, the cases say so and follow xterm.js
// (checked against @xterm/headless 6.0 at the same size).
TEST(ptyModelParser, operationsWhileWaitingToWrap) {
  struct tc {
    const char* name;
    std::string op;
    std::vector<std::string> want;  // rows 0-3 after "above", the full line, op, "N"
  };
  const std::string full = "0123456789";
  // The wait goes on: N wraps to the row below, and the full line is untouched.
  const std::vector<std::string> kept = {"above", full, "N", "below"};
  // The wait has ended with the cursor on the last column, so N replaces the 9 and the row below
  // stays empty.
  const std::vector<std::string> overwritten = {"above", "012345678N", "", "below"};
  const std::vector<tc> cases = {
      {"EL0", "\x1b[K", kept},
      {"EL0 explicit", "\x1b[0K", kept},
      {"EL1 takes the whole line", "\x1b[1K", {"above", "", "N", "below"}},
      {"EL2", "\x1b[2K", {"above", "", "N", "below"}},
      {"ED0 keeps the line, erases below", "\x1b[J", {"above", full, "N", ""}},
      {"ED1 takes the whole line", "\x1b[1J", {"", "", "N", "below"}},
      {"ED2", "\x1b[2J", {"", "", "N", ""}},
      // tmux keeps the last column and the wait; xterm.js erases the column, where the
      // cursor still stands, and ends the wait.
      {"ECH", "\x1b[X", overwritten},
      {"ECH 3", "\x1b[3X", overwritten},
      {"ECH erases the last column", "\x1b[X\r", {"above", "N12345678", "", "below"}},
      {"DCH", "\x1b[P", kept},
      {"DCH 2", "\x1b[2P", kept},
      {"ICH", "\x1b[@", kept},
      {"ICH 2", "\x1b[2@", kept},
      {"EL then DCH", "\x1b[K\x1b[P", kept},
      {"HT", "\t", kept},
      {"CHT", "\x1b[I", kept},
      {"SU scrolls, the wait goes on", "\x1b[S", {full, "", "Nelow", ""}},
      {"BS", "\b", overwritten},
      {"DECSC DECRC drop the wait", "\x1b" "7\x1b" "8", overwritten},
      {"SCOSC SCORC drop the wait", "\x1b[s\x1b[u", overwritten},
      // tmux drops the character here; xterm and xterm.js write it over the last column.
      {"auto-wrap switched off", "\x1b[?7l", overwritten},
  };
  for (const tc& c : cases) {
    ptyModel m(10, 5);
    // The full line is on the second row with an empty row under it and text on the first and
    // fourth, so erasing too much in either direction shows. With SU everything moves up one row,
    // and N wraps onto the start of "below", giving "Nelow".
    m.write("above\x1b[4;1Hbelow\x1b[2;1H" + full + c.op + "N");
    for (int row = 0; row < 4; row++) EXPECT_EQ(m.screenLineText(row), c.want[size_t(row)]) << c.name << " row " << row;
  }

  // ECH there blanks the last column with the pen's background and leaves the cursor
  // on it.
  {
    ptyModel m(10, 3);
    m.write(full + "\x1b[41m\x1b[X");
    ptyCell last = m.screenLineCells(0)[9];
    EXPECT_EQ(last.text, " ");
    EXPECT_EQ(last.bg, (ptyColour{ptyColour::basic, 1}));
    EXPECT_EQ(m.cursorCol(), 9);
    EXPECT_EQ(m.cursorRow(), 0);
  }

  // top: a full-width reverse-video header, then EL with another pen. The last cell
  // keeps its look.
  ptyModel m(10, 3);
  m.write("\x1b[7m" + std::string(10, ' ') + "\x1b[0;41m\x1b[K\x1b[m");
  ptyCell last = m.screenLineCells(0)[9];
  // Had EL touched this column, the cell would be a red blank without reverse video.
  EXPECT_TRUE(last.reverse);
  EXPECT_EQ(last.bg, ptyColour{});
}

TEST(ptyModelParser, saveRestoreCursorKeepsPen) {
  ptyModel m(10, 3);
  // The pen is reset and the cursor sent home between saving and restoring, so X can only be bold,
  // red and in the third column if both were restored.
  m.write("\x1b[2;3H\x1b[1;31m\x1b" "7\x1b[m\x1b[H\x1b" "8X");
  EXPECT_EQ(m.cursorRow(), 1);
  std::vector<ptyCell> cells = m.screenLineCells(1);
  EXPECT_EQ(cells[2].text, "X");
  EXPECT_TRUE(cells[2].bold);
  EXPECT_EQ(cells[2].fg, (ptyColour{ptyColour::basic, 1}));
}

TEST(ptyModelParser, closedModelIgnoresWrites) {
  ptyModel m(10, 2);
  m.write("a");
  // Closing keeps the contents, so the screen can still be read afterwards.
  m.close();
  EXPECT_TRUE(m.closed());
  m.write("b");
  EXPECT_EQ(m.screenLineText(0), "a");
}

// Many distinct colours: the style table is compacted without changing what is shown.
TEST(ptyModelParser, styleTableCompactionKeepsLooks) {
  ptyModel m(40, 4);
  m.setScrollbackCap(10);
  for (int i = 0; i < 200000; i++) {
    // The three bytes of i become red, green and blue, which makes each colour distinct. A line
    // break follows every 40th cell, so each row is exactly full.
    m.write("\x1b[48;2;" + std::to_string(i & 255) + ";" + std::to_string((i >> 8) & 255) + ";" +
            std::to_string(i >> 16) + "m" + (i % 40 == 39 ? "x\r\n" : "x"));
  }
  std::vector<ptyCell> last = m.scrollbackLineCells(9);
  ASSERT_EQ(last.size(), 40u);
  // Three full rows of 40 remain on screen, so this is i = 199879, whose colour is red 199, green
  // 12 and blue 3.
  int i = 200000 - 40 * 3 - 1;  // last cell of the newest scrollback line
  EXPECT_EQ(last[39].bg.value, uint32_t((i & 255) << 16 | ((i >> 8) & 255) << 8 | (i >> 16)));
  EXPECT_LT(m.internals().styles.size(), 150000u);  // 200,000 were made
}

// Ever new hyperlinks do not pile up either; the ones on screen survive compaction.
TEST(ptyModelParser, linkTableCompactionKeepsLinks) {
  ptyModel m(20, 2);
  m.setScrollbackCap(0);
  // With two rows and no scrollback, only the last link is still on screen when the loop ends. The
  // others can be dropped.
  for (int i = 0; i < 140000; i++) m.write("\x1b]8;id=" + std::to_string(i) + ";http://h/" + std::to_string(i) + "\x07x\r\n");
  m.write("\x1b]8;;\x07");
  m.write("y");  // compaction runs before this write
  EXPECT_LT(m.internals().links.size(), 140000u);
  std::vector<ptyCell> cells = m.screenLineCells(0);
  EXPECT_EQ(cells[0].url, "http://h/139999");
  EXPECT_EQ(cells[0].linkParams, "id=139999");
  // Nothing comes before the first row but the 11-byte prefix, so the link has to start at offset
  // 11.
  EXPECT_EQ(renderSessionReplay(m).value().find("\x1b]8;id=139999;http://h/139999\x07x\x1b]8;;\x07"), 11u);
}

// Our width table against the C library's wcwidth for the same Unicode data.
TEST(ptyModelWidth, agreesWithLibc) {
  // wcwidth depends on the locale, so without a UTF-8 one the comparison would mean nothing.
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  int mismatches = 0;
  for (uint32_t cp = 0xA0; cp < 0x40000; cp++) {
    // Surrogates are not characters and have no width to compare.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    int libc = wcwidth(wchar_t(cp));
    if (libc < 0) continue;  // unassigned: we print those as one column
    int ours = ptymodel::charWidth(cp);
    // The counter only moves on a difference, and only the first ten are reported. That is enough
    // to fail the test without flooding its output.
    if (ours != libc && mismatches++ < 10) ADD_FAILURE() << std::hex << "U+" << cp << " ours " << ours << " libc " << libc;
  }
  // Fixed values that do not depend on the C library, which may not know a character and is then
  // skipped above.
  EXPECT_EQ(ptymodel::charWidth(0x4E00), 2);
  EXPECT_EQ(ptymodel::charWidth(0x1F600), 2);
  EXPECT_EQ(ptymodel::charWidth(0x0301), 0);
  EXPECT_EQ(ptymodel::charWidth('a'), 1);
}

}  // namespace
}  // namespace yorbe
