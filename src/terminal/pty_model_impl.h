// Internals of the terminal model, shared by its implementation files (the parser's
// actions, screen operations, scrollback, rendering). Not part of the model's face. The
// model owns a byte parser (vt_parser.h) and is the actions object it calls.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "terminal/pty_model.h"
#include "terminal/vt_parser.h"

namespace yorbe::ptymodel {

// ---- display widths ----

struct widthRange {
  uint32_t lo, hi;
  uint8_t width;
};
extern const widthRange kWidthRanges[];
extern const size_t kWidthRangeCount;

// Widths of the Basic Multilingual Plane, two bits per code point, filled at start-up.
extern uint8_t gBMPWidths[0x10000 / 4];
int charWidthAstral(uint32_t cp);

// Columns a code point takes: 0 (combining / zero width), 1 or 2.
inline int charWidth(uint32_t cp) {
  if (cp < 0x300) return 1;
  if (cp < 0x10000) return (gBMPWidths[cp >> 2] >> ((cp & 3) * 2)) & 3;
  return charWidthAstral(cp);
}

// ---- colours and styles ----

// A colour packed into 32 bits: kind in bits 24-25, value (index or 0xRRGGBB) below.
using colour = uint32_t;
constexpr colour kDefaultColour = 0;
constexpr colour makeColour(ptyColour::kindT kind, uint32_t value) {
  return (uint32_t(kind) << 24) | (value & 0xFFFFFF);
}
constexpr ptyColour::kindT colourKind(colour c) { return ptyColour::kindT(c >> 24); }
constexpr uint32_t colourValue(colour c) { return c & 0xFFFFFF; }

enum attrBits : uint16_t {
  attrBold = 1 << 0,
  attrFaint = 1 << 1,
  attrItalic = 1 << 2,
  attrSlowBlink = 1 << 3,
  attrRapidBlink = 1 << 4,
  attrReverse = 1 << 5,
  attrConceal = 1 << 6,
  attrStrike = 1 << 7,
};
constexpr int kUnderlineShift = 8;
constexpr uint16_t kUnderlineMask = 7 << kUnderlineShift;

// The graphic rendition of a cell plus its hyperlink. Interned: cells hold an id.
struct style {
  colour fg = kDefaultColour, bg = kDefaultColour, ul = kDefaultColour;
  uint16_t attrs = 0;
  uint16_t pad = 0;
  uint32_t link = 0;  // 0 = none, else an id of the link table
  bool operator==(const style&) const = default;
  int underline() const { return (attrs & kUnderlineMask) >> kUnderlineShift; }
  bool sameRendition(const style& o) const {
    return fg == o.fg && bg == o.bg && ul == o.ul && attrs == o.attrs;
  }
  bool defaultRendition() const { return fg == 0 && bg == 0 && ul == 0 && attrs == 0; }
};

// Common styles are kept in the id itself instead of the table: a foreground colour of
// any kind with bold, faint, italic, reverse or a single underline (bit 31 marks them).
// Syntax highlighters in direct colour produce endless such styles.
constexpr uint32_t kInlineStyle = 0x80000000u;
constexpr uint16_t kInlineAttrs = attrBold | attrFaint | attrItalic | attrReverse;

struct styleHash {
  size_t operator()(const style& s) const {
    uint64_t a = (uint64_t(s.fg) << 32) | s.bg;
    uint64_t b = ((uint64_t(s.ul) << 32) | (uint64_t(s.attrs) << 16)) ^ (uint64_t(s.link) * 0x9E3779B1u);
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
    return size_t(h ^ (h >> 29));
  }
};

// ---- cells ----

// A cell: the character word (code point in bits 0-20, width in bits 21-22, bit 23 set
// when the low bits index the cluster table instead, for a character with combining
// marks) and the style id. 8 bytes, no heap.
struct cell {
  uint32_t ch;
  uint32_t st;
  bool operator==(const cell&) const = default;
};
static_assert(sizeof(cell) == 8);

constexpr uint32_t kWidthShift = 21;
constexpr uint32_t kClusterFlag = 1u << 23;
constexpr uint32_t kCodeMask = (1u << 21) - 1;
constexpr uint32_t makeCh(uint32_t cp, int width) { return cp | (uint32_t(width) << kWidthShift); }
constexpr int chWidth(uint32_t ch) { return int((ch >> kWidthShift) & 3); }
constexpr cell kBlank{makeCh(' ', 1), 0};
constexpr cell kContinuation{0, 0};  // width 0; st is replaced by the wide cell's style

// A cell is "trimmable" at the end of a line when it is a default-style space or an empty
// continuation without a partner (both count as blank for scrollback trimming).
inline bool trimmable(const cell& c) { return c.st == 0 && (c.ch == kBlank.ch || c.ch == 0); }

// ---- scrollback ----

// Scrollback lines are stored trimmed and packed in large blocks, oldest first:
//   uint16 cells, uint16 runs, uint8 kind, runs x {uint16 start, uint32 style},
//   cells as bytes (kind 0: ASCII of width 1) or as 32-bit character words (kind 1).
// An empty line takes no bytes.
class scrollback {
 public:
  explicit scrollback(size_t cap = 1000);
  size_t size() const { return count_; }
  size_t cap() const { return cap_; }
  void setCap(size_t cap);
  void clear();
  // Appends a line (trailing blanks are trimmed here), dropping the oldest when full.
  void push(const cell* cells, size_t n);
  // Decodes line i (0 = oldest) into out (resized to the trimmed length).
  void line(size_t i, std::vector<cell>& out) const;
  size_t lineCells(size_t i) const;
  size_t memoryUsage() const;
  size_t totalCells() const { return totalCells_; }
  // Lines ever pushed, and times the whole scrollback was erased: a client that saw
  // the output up to some point can be told only the lines added since.
  uint64_t pushedTotal() const { return pushed_; }
  uint64_t clearsTotal() const { return clears_; }
  // Rewrites every stored style id through map (used by style table compaction).
  template <class F>
  void forEachStyle(F&& f);
  // Rewrites every stored character word of lines kept as 32-bit words.
  template <class F>
  void forEachCh(F&& f);

 private:
  struct lineRef {
    uint8_t* p;      // nullptr for an empty line
    uint32_t block;  // sequence number of the block holding it
    uint32_t cells;
  };
  struct block {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0, used = 0;
    size_t live = 0;
  };
  void dropOldest();
  uint8_t* reserve(size_t bytes, uint32_t& blockSeq);
  const lineRef& ref(size_t i) const { return lines_[(head_ + i) % lines_.size()]; }

  size_t cap_;
  std::vector<lineRef> lines_;  // ring
  size_t head_ = 0, count_ = 0;
  std::deque<block> blocks_;
  uint32_t firstBlock_ = 0;  // sequence number of blocks_.front()
  std::vector<block> spare_;
  size_t totalCells_ = 0;
  uint64_t pushed_ = 0, clears_ = 0;
  std::vector<uint8_t> scratch_;
};

template <class F>
void scrollback::forEachStyle(F&& f) {
  for (size_t i = 0; i < count_; i++) {
    const lineRef& r = ref(i);
    if (r.p == nullptr) continue;
    uint16_t nruns;
    std::memcpy(&nruns, r.p + 2, 2);
    for (size_t k = 0; k < nruns; k++) {
      uint8_t* sp = r.p + 5 + k * 6 + 2;
      uint32_t st;
      std::memcpy(&st, sp, 4);
      st = f(st);
      std::memcpy(sp, &st, 4);
    }
  }
}

template <class F>
void scrollback::forEachCh(F&& f) {
  for (size_t i = 0; i < count_; i++) {
    const lineRef& r = ref(i);
    if (r.p == nullptr || r.p[4] == 0) continue;
    uint16_t n, nruns;
    std::memcpy(&n, r.p, 2);
    std::memcpy(&nruns, r.p + 2, 2);
    uint8_t* cp = r.p + 5 + size_t(nruns) * 6;
    for (size_t k = 0; k < n; k++) {
      uint32_t ch;
      std::memcpy(&ch, cp + k * 4, 4);
      ch = f(ch);
      std::memcpy(cp + k * 4, &ch, 4);
    }
  }
}

// ---- screens ----

struct savedCursor {
  int x = 0, y = 0;
  style pen{};
  bool originMode = false;
  bool autowrap = true;
  uint8_t charset[2] = {0, 0};
  int gl = 0;
  bool valid = false;
};

struct screenBuf {
  int cols = 0, rows = 0;
  std::vector<cell> cells;        // storage rows x cols
  std::vector<uint32_t> rowMap;   // visible row -> storage row
  std::vector<uint32_t> extent;   // per storage row: cells at or beyond are blank
  savedCursor saved;

  void allocate(int c, int r);
  cell* row(int y) { return cells.data() + size_t(rowMap[y]) * cols; }
  const cell* row(int y) const { return cells.data() + size_t(rowMap[y]) * cols; }
  uint32_t& ext(int y) { return extent[rowMap[y]]; }
  uint32_t ext(int y) const { return extent[rowMap[y]]; }
};

constexpr size_t kMaxCells = size_t(1) << 24;  // largest screen the model allocates

}  // namespace yorbe::ptymodel

namespace yorbe {

struct ptyModel::impl {
  using cell = ptymodel::cell;
  using style = ptymodel::style;

  impl(int cols, int rows);

  // -- state --
  ptymodel::screenBuf main, alt;
  bool altActive = false;
  ptymodel::scrollback history;
  bool isClosed = false;

  int cx = 0, cy = 0;
  bool pendingWrap = false;
  int top = 0, bottom = 0;  // scrolling region, inclusive
  bool originMode = false, autowrap = true, insertMode = false, cursorHiddenFlag = false;
  bool bracketedPaste = false, sgrMouse = false;
  int mouseMode = 0;  // 0, 1000, 1002 or 1003
  std::vector<uint8_t> tabs;
  uint8_t charset[2] = {0, 0};  // 0 = ASCII, 1 = DEC special graphics, for G0 and G1
  int gl = 0;                   // 0 = G0, 1 = G1

  style pen{};
  uint32_t penId = 0;
  uint32_t eraseId = 0;  // blank with the pen's background
  bool penDirty = false;

  std::vector<style> styles;
  std::vector<uint32_t> styleSlots;  // open addressing: id + 1, 0 = empty; size a power of 2
  struct recentStyle {
    style s;
    uint32_t id = UINT32_MAX;
  };
  static constexpr size_t kRecentStyles = 61;
  recentStyle recentStyles[kRecentStyles];
  ptymodel::colour eraseBg = 0;
  size_t compactAt = 131072;
  std::vector<std::string> clusters;
  std::unordered_map<std::string, uint32_t> clusterIndex;
  struct link {
    std::string params, url;
  };
  std::vector<link> links;
  std::unordered_map<std::string, uint32_t> linkIndex;

  std::vector<cell> scratchLine;

  // -- parser --
  vtParser parser;

  // -- screens --
  ptymodel::screenBuf& scr() { return altActive ? alt : main; }
  const ptymodel::screenBuf& scr() const { return altActive ? alt : main; }
  int cols() const { return scr().cols; }
  int rows() const { return scr().rows; }

  // -- styles --
  uint32_t intern(const style& s);
  void rebuildStyleIndex();
  style styleOf(uint32_t id) const {
    if (id & ptymodel::kInlineStyle) {
      style s{};
      s.fg = id & 0x3FFFFFF;
      if (id & (1u << 26)) s.attrs |= ptymodel::attrBold;
      if (id & (1u << 27)) s.attrs |= ptymodel::attrFaint;
      if (id & (1u << 28)) s.attrs |= ptymodel::attrItalic;
      if (id & (1u << 29)) s.attrs |= ptymodel::attrReverse;
      if (id & (1u << 30)) s.attrs |= 1 << ptymodel::kUnderlineShift;
      return s;
    }
    return styles[id < styles.size() ? id : 0];
  }
  void refreshPen() {
    if (penDirty) updatePen();
  }
  void updatePen();
  void maybeCompact();
  uint32_t internCluster(std::string_view text);
  std::string_view clusterText(uint32_t idx) const { return clusters[idx]; }
  uint32_t internLink(std::string_view params, std::string_view url);

  // -- feeding --
  // Runs the parser over the bytes with this model as its actions.
  void feed(const uint8_t* p, size_t n);

  // -- the parser's actions (see vtActions) --
  void printASCII(const uint8_t* p, size_t n);
  size_t printText(vtText text);
  void print(uint32_t cp) { printCodepoint(cp); }
  void execute(uint8_t c);
  void escDispatch(const vtSequence& seq, uint8_t final);
  void csiDispatch(const vtSequence& seq, uint8_t final);
  void oscDispatch(std::string_view text);

  // -- printing --
  void putASCII(const uint8_t* p, size_t n);
  void printCodepoint(uint32_t cp);
  void putWide(uint32_t ch, int width);
  void addCombining(uint32_t cp);
  void sgr(const vtSequence& seq);
  void setMode(bool priv, int mode, bool on);

  // -- operations --
  void linefeed();
  void reverseIndex();
  // Printing while the cursor waits to wrap: to the next line, or, with auto-wrap
  // switched off since, over the last column.
  void wrapPending() {
    pendingWrap = false;
    if (autowrap) {
      cx = 0;
      linefeed();
    }
  }
  void carriageReturn() {
    cx = 0;
    pendingWrap = false;
  }
  void scrollUp(int n);    // region scroll, lines may go to scrollback
  void scrollDown(int n);  // region scroll
  void moveTo(int x, int y);  // absolute, honours origin mode
  void clampCursor();
  void eraseCells(int y, int x0, int x1);  // [x0,x1) with the erase style
  void eraseLines(int y0, int y1);         // [y0,y1)
  void eraseDisplay(int mode);
  void eraseLine(int mode);
  void insertChars(int n);
  void deleteChars(int n);
  void insertLines(int n);
  void deleteLines(int n);
  void repeatLast(int n);
  void tabForward(int n);
  void tabBackward(int n);
  void resetTabs(int from);
  void saveCursor();
  void restoreCursor();
  void switchAlt(bool on, bool clear);
  void softReset();
  void fullReset();
  void decaln();
  void fixWideAt(int y, int x);  // cleans a wide pair broken by writing at x
  void pushHistory(int y);
  void doResize(int cols, int rows);
  uint32_t lastCh = 0;  // last printed character word, for REP
  uint32_t lastSt = 0;

  ptyCell toPublic(const cell& c) const;
};

// Appends one code point as UTF-8.
inline void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

}  // namespace yorbe
