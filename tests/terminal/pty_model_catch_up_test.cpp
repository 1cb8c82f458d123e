// The catch-up of a client that missed part of the output: fed into a terminal that
// had seen the output up to some point, it must leave that terminal equal to one that
// saw every byte (screens, scrollback, cursor, modes, pen), whatever the program did
// in between.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "terminal/pty_model.h"

namespace yorbe {
namespace {

std::string numberedLines(int from, int to, bool coloured = false) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (coloured) out += "\x1b[3" + std::to_string(i % 8) + ";4" + std::to_string((i + 3) % 8) + "m";
    out += "line " + std::to_string(i);
    if (coloured) out += "\x1b[m";
    out += "\r\n";
  }
  return out;
}

// Everything a client shows, cell by cell.
void expectSameTerminal(const ptyModel& want, const ptyModel& got, const std::string& name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(got.scrollbackLines(), want.scrollbackLines());
  for (size_t i = 0; i < want.scrollbackLines(); ++i)
    ASSERT_EQ(got.scrollbackLineCells(i), want.scrollbackLineCells(i)) << "scrollback line " << i << ": "
                                                                       << want.scrollbackLineText(i);
  ASSERT_EQ(got.altScreenActive(), want.altScreenActive());
  for (int y = 0; y < want.rows(); ++y) {
    ASSERT_EQ(got.screenLineCells(y), want.screenLineCells(y)) << "row " << y << ": " << want.screenLineText(y);
    if (want.altScreenActive()) {
      ASSERT_EQ(got.inactiveScreenLineText(y), want.inactiveScreenLineText(y)) << "main row " << y;
    }
  }
  EXPECT_EQ(got.cursorRow(), want.cursorRow());
  EXPECT_EQ(got.cursorCol(), want.cursorCol());
  EXPECT_EQ(got.cursorHidden(), want.cursorHidden());
  for (int mode : {7, 2004, 1000, 1002, 1003, 1006}) EXPECT_EQ(got.decMode(mode), want.decMode(mode)) << mode;
}

struct catchUpCase {
  const char* name;
  std::string seen;    // output the client received
  std::string missed;  // output it did not
  std::string after;   // live output after the catch-up, fed to both
  bool knownMark = true;
  bool incremental = true;  // the catch-up keeps the client's scrollback
};

TEST(ptyModelCatchUp, leavesTheClientEqualToOneThatSawEveryByte) {
  const std::vector<catchUpCase> cases = {
      {"a few lines scrolled off", numberedLines(1, 30), numberedLines(31, 45), "tail\r\n"},
      {"more lines than the scrollback holds", numberedLines(1, 10), numberedLines(11, 400), "x"},
      {"coloured lines and a pen left on", numberedLines(1, 50, true), numberedLines(51, 90, true) + "\x1b[1;33mon",
       " still yellow\r\n"},
      {"a sequence cut short at the client", numberedLines(1, 30) + "\x1b[3", "1mred" + numberedLines(31, 40),
       "\x1b[mplain"},
      {"a UTF-8 character cut short", numberedLines(1, 5) + "\xe2\x82", "\xac euro\r\n" + numberedLines(6, 40), "ok"},
      {"the program erased the scrollback", numberedLines(1, 60), "\x1b[H\x1b[2J\x1b[3J" + numberedLines(1, 8), "",
       true, false},
      {"entered the alternate screen", numberedLines(1, 30), numberedLines(31, 35) + "\x1b[?1049h\x1b[Hfull screen",
       "\x1b[5;5Hmore"},
      {"left the alternate screen", numberedLines(1, 30) + "\x1b[?1049h\x1b[Hin alt",
       "\x1b[?1049l" + numberedLines(31, 50), "back\r\n" + numberedLines(51, 60)},
      {"modes switched both ways", "\x1b[?2004h\x1b[?1002h\x1b[?1006h" + numberedLines(1, 30),
       "\x1b[?2004l\x1b[?1002l\x1b[?1000h\x1b[?7l\x1b[?25l" + numberedLines(31, 33), "abc"},
      {"a scrolling region and a wait to wrap", numberedLines(1, 30),
       "\x1b[2;10r\x1b[10;1H" + numberedLines(31, 40) + "\x1b[24;1H" + std::string(80, 'w'), "z\r\n"},
      {"character sets", numberedLines(1, 3), "\x1b(0qqq", "qx\x1b(Bq"},
      {"a client whose state is unknown", numberedLines(1, 40) + "\x1b[?1049hjunk", numberedLines(41, 90), "end",
       false, false},
  };
  for (const auto& c : cases) {
    ptyModel session(80, 24), client(80, 24);
    session.setScrollbackCap(200);
    client.setScrollbackCap(200);
    session.write(c.seen);
    client.write(c.seen);
    // A client whose state is unknown has shown something else entirely.
    if (!c.knownMark) client.write("\x1b[?1049lgarbage\r\n" + numberedLines(500, 530));
    const ptyModelMark mark = session.mark();
    session.write(c.missed);
    std::string bytes = renderCatchUp(session, c.knownMark ? std::optional(mark) : std::nullopt);
    ASSERT_FALSE(bytes.empty()) << c.name;
    EXPECT_EQ(bytes.find("\x1b[3J") == std::string::npos, c.incremental) << c.name;
    client.write(bytes);
    expectSameTerminal(session, client, c.name);
    session.write(c.after);
    client.write(c.after);
    expectSameTerminal(session, client, std::string(c.name) + ", then live output");
  }
}

TEST(ptyModelCatchUp, sendsOnlyTheMissedScrollbackLines) {
  ptyModel session(80, 24);
  session.setScrollbackCap(1000);
  session.write(numberedLines(1, 900));
  const ptyModelMark mark = session.mark();
  session.write(numberedLines(901, 910));
  std::string bytes = renderCatchUp(session, mark);
  // Lines 878 to 887 went into the scrollback; the catch-up carries them and the
  // screen (888 to 910).
  EXPECT_EQ(bytes.find("line 877\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("line 878\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("line 910"), std::string::npos);
  EXPECT_LT(bytes.size(), 2000u);
  // Without a mark: everything the scrollback holds.
  std::string whole = renderCatchUp(session, std::nullopt);
  EXPECT_NE(whole.find("line 1\r\n"), std::string::npos);
  EXPECT_GT(whole.size(), 9000u);
}

}  // namespace
}  // namespace yorbe
