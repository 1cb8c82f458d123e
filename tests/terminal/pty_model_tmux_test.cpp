// Differential tests of the terminal model against tmux: the fixtures under
// fixtures/ were recorded by fixtures/record.sh (raw program output captured with
// pipe-pane inside tmux at a fixed size, plus tmux's own view of the result). Our model
// is fed the same bytes and must show the same screen (text and attributes), cursor,
// active screen and scrollback. A round trip of every fixture through the rendered
// replay must give back the same state.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "terminal/pty_model.h"

namespace yorbe {
namespace {

const std::string kFixtureDir = std::string(YORBE_SOURCE_DIR) + "/tests/terminal/fixtures/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string rtrim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct fixture {
  std::string name;
  std::string output;
  std::vector<std::string> screen, history;
  std::map<std::string, int> state;
};

fixture loadFixture(const std::string& name) {
  fixture f;
  f.name = name;
  f.output = readFile(kFixtureDir + name + ".out");
  f.screen = splitLines(readFile(kFixtureDir + name + ".screen"));
  f.history = splitLines(readFile(kFixtureDir + name + ".history"));
  std::istringstream st(readFile(kFixtureDir + name + ".state"));
  std::string kv;
  while (st >> kv) {
    size_t eq = kv.find('=');
    f.state[kv.substr(0, eq)] = std::stoi(kv.substr(eq + 1));
  }
  return f;
}

// wrapedit, wraperase and wrapclear: erase and edit operations while the cursor waits
// to wrap after a full line (as top does after its reverse-video header).
const std::vector<std::string> kFixtures = {"ls",        "gitlog",  "vim",      "less",      "scroll",
                                            "cjk",       "sgr",     "regions",  "clear",     "altscreen",
                                            "altback",   "wrapedit", "wraperase", "wrapclear"};

// Rows where the model follows xterm.js (the app's terminal) instead of tmux, and the
// text it shows there; their looks are not compared with tmux's.
struct departure {
  std::string fixture;
  int row;
  std::string text;
};
const std::vector<departure> kDepartures = {
    // ECH while waiting to wrap erases the last column and ends the wait, so the next
    // character lands in that column, not on the next line.
    {"wrapedit", 8, "ech ...................................N"},
    {"wrapedit", 9, ""},
    {"wrapedit", 10, "ech5 ..................................N"},
    {"wrapedit", 11, ""},
};

const departure* departureAt(const fixture& f, int row) {
  for (const departure& d : kDepartures) {
    if (d.fixture == f.name && d.row == row) return &d;
  }
  return nullptr;
}

// Colours the way tmux prints them: indexed colours below 16 are the basic ones.
ptyColour normal(ptyColour c) {
  if (c.kind == ptyColour::indexed && c.value < 16) c.kind = ptyColour::basic;
  return c;
}

std::string describe(const ptyCell& c) {
  char buf[200];
  std::snprintf(buf, sizeof buf, "'%s' w%d fg%d/%x bg%d/%x ul%d/%x b%d f%d i%d u%d bl%d%d r%d c%d s%d", c.text.c_str(),
                c.width, c.fg.kind, c.fg.value, c.bg.kind, c.bg.value, c.underlineColour.kind,
                c.underlineColour.value, c.bold, c.faint, c.italic, int(c.underline), c.slowBlink, c.rapidBlink,
                c.reverse, c.conceal, c.strikethrough);
  return buf;
}

bool sameLook(ptyCell a, ptyCell b) {
  a.fg = normal(a.fg);
  a.bg = normal(a.bg);
  a.underlineColour = normal(a.underlineColour);
  b.fg = normal(b.fg);
  b.bg = normal(b.bg);
  b.underlineColour = normal(b.underlineColour);
  a.url = b.url = a.linkParams = b.linkParams = "";
  return a == b;
}

bool isDefaultBlank(const ptyCell& c) {
  ptyCell blank;
  blank.text = " ";
  return sameLook(c, blank);
}

// tmux's capture-pane -e output, read back into cells: each line is drawn at its row of a
// fresh model (tmux carries the attribute state over from line to line).
std::unique_ptr<ptyModel> parseCapture(const fixture& f) {
  auto ref = std::make_unique<ptyModel>(f.state.at("cols"), f.state.at("rows"));
  ref->write("\x1b)0");  // tmux marks line-drawing cells with SO ... SI
  for (size_t i = 0; i < f.screen.size(); i++) {
    ref->write("\x1b[" + std::to_string(i + 1) + ";1H");
    ref->write(f.screen[i]);
  }
  return ref;
}

void feedInChunks(ptyModel& m, const std::string& data, size_t chunk) {
  for (size_t off = 0; off < data.size(); off += chunk) m.write(std::string_view(data).substr(off, chunk));
}

void expectMatchesTmux(const fixture& f, const ptyModel& m) {
  SCOPED_TRACE("fixture " + f.name);
  ASSERT_EQ(m.cols(), f.state.at("cols"));
  ASSERT_EQ(m.rows(), f.state.at("rows"));
  EXPECT_EQ(m.altScreenActive(), f.state.at("alternate") == 1);
  EXPECT_EQ(m.cursorRow(), f.state.at("cursor_y"));
  EXPECT_EQ(m.cursorCol(), std::min(f.state.at("cursor_x"), m.cols() - 1));
  EXPECT_EQ(m.cursorHidden(), f.state.at("cursor_visible") == 0);

  // Screen text, then attributes cell by cell up to the last cell of each line that
  // does not look like a default blank (tmux prints styled trailing blanks, e.g. the end
  // of a reverse-video bar).
  std::unique_ptr<ptyModel> ref = parseCapture(f);
  for (int row = 0; row < m.rows(); row++) {
    if (const departure* d = departureAt(f, row)) {
      EXPECT_NE(rtrim(ref->screenLineText(row)), d->text) << "row " << row << " no longer differs from tmux";
      EXPECT_EQ(rtrim(m.screenLineText(row)), d->text) << "row " << row;
      continue;
    }
    EXPECT_EQ(rtrim(m.screenLineText(row)), rtrim(ref->screenLineText(row))) << "row " << row;
  }
  for (int row = 0; row < m.rows(); row++) {
    if (departureAt(f, row)) continue;
    std::vector<ptyCell> got = m.screenLineCells(row), want = ref->screenLineCells(row);
    int end = int(want.size());
    while (end > 0 && (isDefaultBlank(want[size_t(end) - 1]) || want[size_t(end) - 1].width == 0)) end--;
    for (int x = 0; x < end; x++) {
      EXPECT_TRUE(sameLook(got[size_t(x)], want[size_t(x)]))
          << "row " << row << " col " << x << "\n got  " << describe(got[size_t(x)]) << "\n want "
          << describe(want[size_t(x)]);
    }
  }
  // Scrollback.
  EXPECT_EQ(m.scrollbackLines(), size_t(f.state.at("history")));
  if (m.scrollbackLines() == f.history.size()) {
    for (size_t i = 0; i < f.history.size(); i++) {
      EXPECT_EQ(rtrim(m.scrollbackLineText(i)), rtrim(f.history[i])) << "history line " << i;
    }
  }
}

class tmuxFixtureTest : public ::testing::TestWithParam<std::string> {};

TEST_P(tmuxFixtureTest, matchesTmux) {
  fixture f = loadFixture(GetParam());
  ASSERT_FALSE(f.output.empty());
  ptyModel m(f.state.at("cols"), f.state.at("rows"));
  m.setScrollbackCap(5000);
  m.write(f.output);
  expectMatchesTmux(f, m);
}

// The same bytes split into pieces of every small size (escape sequences and UTF-8
// characters cut anywhere) give exactly the same state and rendering.
TEST_P(tmuxFixtureTest, chunkingDoesNotMatter) {
  fixture f = loadFixture(GetParam());
  ptyModel whole(f.state.at("cols"), f.state.at("rows"));
  whole.setScrollbackCap(5000);
  whole.write(f.output);
  std::optional<std::string> want = renderSessionReplay(whole);
  ASSERT_TRUE(want.has_value());
  for (size_t chunk : {1, 2, 3, 5, 7, 13, 64}) {
    ptyModel m(f.state.at("cols"), f.state.at("rows"));
    m.setScrollbackCap(5000);
    feedInChunks(m, f.output, chunk);
    EXPECT_EQ(renderSessionReplay(m), want) << "chunk " << chunk;
  }
}

// Rendering the model and feeding the replay into a fresh model of the same size gives
// the same screen, cursor, modes and scrollback.
TEST_P(tmuxFixtureTest, replayRoundTrip) {
  fixture f = loadFixture(GetParam());
  ptyModel m(f.state.at("cols"), f.state.at("rows"));
  m.setScrollbackCap(5000);
  m.write(f.output);
  std::optional<std::string> replay = renderSessionReplay(m);
  ASSERT_TRUE(replay.has_value());

  ptyModel copy(m.cols(), m.rows());
  copy.setScrollbackCap(5000);
  copy.write(*replay);
  EXPECT_EQ(copy.altScreenActive(), m.altScreenActive());
  EXPECT_EQ(copy.cursorRow(), m.cursorRow());
  EXPECT_EQ(copy.cursorCol(), m.cursorCol());
  EXPECT_EQ(copy.cursorHidden(), m.cursorHidden());
  for (int mode : {7, 2004, 1000, 1002, 1003, 1006}) EXPECT_EQ(copy.decMode(mode), m.decMode(mode)) << mode;
  for (int row = 0; row < m.rows(); row++) {
    EXPECT_EQ(copy.screenLineCells(row), m.screenLineCells(row)) << "row " << row;
  }
  if (!m.altScreenActive()) {
    ASSERT_EQ(copy.scrollbackLines(), m.scrollbackLines());
    for (size_t i = 0; i < m.scrollbackLines(); i++) {
      EXPECT_EQ(copy.scrollbackLineCells(i), m.scrollbackLineCells(i)) << "scrollback " << i;
    }
  }
  // And the copy renders to the same bytes.
  EXPECT_EQ(renderSessionReplay(copy), replay);
}

INSTANTIATE_TEST_SUITE_P(fixtures, tmuxFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace yorbe
