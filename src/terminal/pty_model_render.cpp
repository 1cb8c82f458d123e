// Rendering of the terminal model into the replay byte stream sent to attaching clients,
// and the raw replay of a ring snapshot.
#include <algorithm>

#include "terminal/pty_model_impl.h"

namespace yorbe {

using namespace ptymodel;

namespace {

constexpr std::string_view kClearPrefix = "\x1b[H\x1b[2J\x1b[3J";

// An append-only byte buffer over a std::string that grows geometrically and is written
// through a raw pointer; the string is cut to the written length at the end.
class outBuf {
 public:
  explicit outBuf(size_t reserve) { s_.resize(std::max<size_t>(reserve, 256)); }
  char* need(size_t n) {
    if (len_ + n > s_.size()) [[unlikely]]
      grow(n);
    return s_.data() + len_;
  }
  [[gnu::noinline]] void grow(size_t n) { s_.resize(std::max(s_.size() * 2, len_ + n)); }
  void put(std::string_view v) {
    char* p = need(v.size());
    std::memcpy(p, v.data(), v.size());
    len_ += v.size();
  }
  void put(char c) {
    *need(1) = c;
    len_++;
  }
  void putSpaces(size_t n) {
    char* p = need(n);
    std::memset(p, ' ', n);
    len_ += n;
  }
  void putUint(uint32_t v) {
    char tmp[10];
    int n = 0;
    do {
      tmp[n++] = char('0' + v % 10);
      v /= 10;
    } while (v);
    char* p = need(size_t(n));
    for (int i = 0; i < n; i++) p[i] = tmp[n - 1 - i];
    len_ += size_t(n);
  }
  void putUTF8(uint32_t cp) {
    char* p = need(4);
    if (cp < 0x80) {
      p[0] = char(cp);
      len_ += 1;
    } else if (cp < 0x800) {
      p[0] = char(0xC0 | (cp >> 6));
      p[1] = char(0x80 | (cp & 0x3F));
      len_ += 2;
    } else if (cp < 0x10000) {
      p[0] = char(0xE0 | (cp >> 12));
      p[1] = char(0x80 | ((cp >> 6) & 0x3F));
      p[2] = char(0x80 | (cp & 0x3F));
      len_ += 3;
    } else {
      p[0] = char(0xF0 | (cp >> 18));
      p[1] = char(0x80 | ((cp >> 12) & 0x3F));
      p[2] = char(0x80 | ((cp >> 6) & 0x3F));
      p[3] = char(0x80 | (cp & 0x3F));
      len_ += 4;
    }
  }
  std::string take() {
    s_.resize(len_);
    return std::move(s_);
  }

 private:
  std::string s_;
  size_t len_ = 0;
};

// Writes the SGR parameters of one colour: base is 30 (foreground), 40 (background) or
// 50 (underline colour, which has no short forms).
void putColour(outBuf& o, colour c, int base) {
  switch (colourKind(c)) {
    case ptyColour::defaultColour:
      o.putUint(uint32_t(base + 9));
      break;
    case ptyColour::basic:
      if (base != 50) {
        uint32_t n = colourValue(c);
        o.putUint(n < 8 ? uint32_t(base) + n : uint32_t(base + 60) + n - 8);
        break;
      }
      [[fallthrough]];
    case ptyColour::indexed:
      o.putUint(uint32_t(base + 8));
      o.put(";5;");
      o.putUint(colourValue(c));
      break;
    case ptyColour::rgb: {
      uint32_t v = colourValue(c);
      o.putUint(uint32_t(base + 8));
      o.put(";2;");
      o.putUint(v >> 16);
      o.put(';');
      o.putUint((v >> 8) & 0xFF);
      o.put(';');
      o.putUint(v & 0xFF);
      break;
    }
  }
}

// One SGR sequence taking the rendition from a to b.
void putSGRDiff(outBuf& o, const style& a, const style& b) {
  o.put("\x1b[");
  bool first = true;
  auto sep = [&] {
    if (!first) o.put(';');
    first = false;
  };
  if (a.fg != b.fg) {
    sep();
    putColour(o, b.fg, 30);
  }
  if (a.bg != b.bg) {
    sep();
    putColour(o, b.bg, 40);
  }
  if (a.ul != b.ul) {
    sep();
    putColour(o, b.ul, 50);
  }
  auto on = [](const style& s, uint16_t bit) { return (s.attrs & bit) != 0; };
  auto off = [&](uint16_t bit) { return on(a, bit) && !on(b, bit); };
  bool intensityOff = off(attrBold) || off(attrFaint);
  bool blinkOff = off(attrSlowBlink) || off(attrRapidBlink);
  auto code = [&](std::string_view c) {
    sep();
    o.put(c);
  };
  if (intensityOff) code("22");
  if (off(attrItalic)) code("23");
  if (a.underline() != 0 && b.underline() == 0) code("24");
  if (blinkOff) code("25");
  if (off(attrReverse)) code("27");
  if (off(attrConceal)) code("28");
  if (off(attrStrike)) code("29");
  auto turnedOn = [&](uint16_t bit, bool reemit) { return on(b, bit) && (!on(a, bit) || reemit); };
  if (turnedOn(attrBold, intensityOff)) code("1");
  if (turnedOn(attrFaint, intensityOff)) code("2");
  if (turnedOn(attrItalic, false)) code("3");
  if (b.underline() != 0 && b.underline() != a.underline()) {
    static constexpr std::string_view kUnderline[] = {"", "4", "4:2", "4:3", "4:4", "4:5", "4", "4"};
    code(kUnderline[b.underline()]);
  }
  if (turnedOn(attrSlowBlink, blinkOff)) code("5");
  if (turnedOn(attrRapidBlink, blinkOff)) code("6");
  if (turnedOn(attrReverse, false)) code("7");
  if (turnedOn(attrConceal, false)) code("8");
  if (turnedOn(attrStrike, false)) code("9");
  o.put('m');
}

struct lineRenderer {
  const ptyModel::impl& m;
  outBuf& o;

  // Renders cells [0, n) of a line into a grid row of W columns.
  void render(const cell* cells, size_t n, size_t W) {
    style cur{};
    uint32_t curLink = 0;
    uint32_t curId = 0;  // the style id whose rendition and link are current
    size_t held = 0;
    const size_t end = std::min(n, W);
    for (size_t x = 0; x < end; x++) {
      const cell c = cells[x];
      const int w = chWidth(c.ch);
      if (w == 0) continue;
      // Id 0 is the one style with default rendition and no link.
      if ((c.st == 0 && c.ch == kBlank.ch) || x + size_t(w) > W) {
        if (!cur.defaultRendition()) {
          o.put("\x1b[m");
          cur = style{};
        }
        if (curLink != 0) {
          o.put("\x1b]8;;\x07");
          curLink = 0;
        }
        curId = 0;
        held++;
        continue;
      }
      if (held) {
        o.putSpaces(held);
        held = 0;
      }
      if (c.st != curId) {
        const style st = m.styleOf(c.st);
        if (st.defaultRendition() && !cur.defaultRendition()) {
          o.put("\x1b[m");
          cur = style{};
        }
        if (!st.sameRendition(cur)) {
          putSGRDiff(o, cur, st);
          cur = st;
          cur.link = 0;
        }
        if (st.link != curLink) {
          if (curLink != 0) o.put("\x1b]8;;\x07");
          if (st.link != 0 && st.link < m.links.size()) {
            o.put("\x1b]8;");
            o.put(m.links[st.link].params);
            o.put(';');
            o.put(m.links[st.link].url);
            o.put('\x07');
          }
          curLink = st.link;
        }
        curId = c.st;
      }
      const uint32_t cp = c.ch & (kCodeMask | kClusterFlag);
      if (cp < 0x80) {
        o.put(char(cp));
      } else if (c.ch & kClusterFlag) {
        o.put(m.clusterText(c.ch & kCodeMask));
      } else {
        o.putUTF8(c.ch & kCodeMask);
      }
    }
    if (curLink != 0) o.put("\x1b]8;;\x07");
    if (!cur.defaultRendition()) o.put("\x1b[m");
  }
};

}  // namespace

std::optional<std::string> renderSessionReplay(const ptyModel& model) {
  const ptyModel::impl& m = model.internals();
  const screenBuf& s = m.scr();
  const size_t W = size_t(s.cols), H = size_t(s.rows);
  if (W == 0 || H == 0) return std::nullopt;
  const size_t S = m.altActive ? 0 : m.history.size();

  size_t estimate = 75 + (S + H) * 2;
  for (size_t y = 0; y < H; y++) estimate += s.ext(int(y));
  estimate += m.history.totalCells();
  outBuf o(estimate * 3);

  o.put(kClearPrefix);
  if (m.altActive) o.put("\x1b[?1049h");
  if (!m.autowrap) o.put("\x1b[?7l");
  if (m.bracketedPaste) o.put("\x1b[?2004h");
  if (m.mouseMode == 1000) o.put("\x1b[?1000h");
  if (m.mouseMode == 1002) o.put("\x1b[?1002h");
  if (m.mouseMode == 1003) o.put("\x1b[?1003h");
  if (m.sgrMouse) o.put("\x1b[?1006h");

  lineRenderer lr{m, o};
  std::vector<cell> tmp;
  tmp.reserve(W);
  for (size_t i = 0; i < S; i++) {
    m.history.line(i, tmp);
    lr.render(tmp.data(), tmp.size(), W);
    o.put("\r\n");
  }
  for (size_t y = 0; y < H; y++) {
    lr.render(s.row(int(y)), s.ext(int(y)), W);
    if (y + 1 < H) o.put("\r\n");
  }

  o.put("\x1b[");
  o.putUint(uint32_t(std::max(m.cy, 0) + 1));
  o.put(';');
  o.putUint(uint32_t(std::max(m.cx, 0) + 1));
  o.put('H');
  o.put(m.cursorHiddenFlag ? "\x1b[?25l" : "\x1b[?25h");
  o.put("\x1b[0m");
  o.put("\x1b[?2026l");
  return o.take();
}

namespace {

void putCUP(outBuf& o, int row, int col) {
  o.put("\x1b[");
  o.putUint(uint32_t(std::max(row, 0) + 1));
  o.put(';');
  o.putUint(uint32_t(std::max(col, 0) + 1));
  o.put('H');
}

}  // namespace

std::string renderCatchUp(const ptyModel& model, const std::optional<ptyModelMark>& from) {
  const ptyModel::impl& m = model.internals();
  const screenBuf& ms = m.main;
  const size_t W = size_t(ms.cols), H = size_t(ms.rows);
  if (W == 0 || H == 0) return {};
  const size_t S = m.history.size();
  const bool incremental =
      from && from->clears == m.history.clearsTotal() && m.history.pushedTotal() >= from->pushed;
  const size_t k = incremental ? size_t(std::min<uint64_t>(m.history.pushedTotal() - from->pushed, S)) : S;

  size_t estimate = 160 + (k + 2 * H) * 6;
  for (size_t y = 0; y < H; y++) estimate += ms.ext(int(y));
  if (k == S) estimate += m.history.totalCells();
  outBuf o(estimate * 2);

  // CAN ends a sequence the discarded output left open; then a plain pen (erasing
  // uses its background), ASCII in G0 and G0 shifted in, the main screen, and a
  // scrolling region of the whole screen so that lines written at the bottom scroll
  // into the client's scrollback.
  o.put("\x18\x1b[0m\x1b(B\x0f");
  if (!from || from->alt) o.put("\x1b[?1049l");
  o.put("\x1b[r");
  o.put(incremental ? std::string_view("\x1b[H") : kClearPrefix);

  // The missed scrollback lines, then the main screen: the first k of these k + H
  // lines scroll off the top. Each row is erased before it is written, since the
  // incremental form draws over what the client showed.
  lineRenderer lr{m, o};
  std::vector<cell> tmp;
  tmp.reserve(W);
  const std::string_view eraseRow = incremental ? "\x1b[2K" : "";
  for (size_t i = S - k; i < S; i++) {
    m.history.line(i, tmp);
    o.put(eraseRow);
    lr.render(tmp.data(), tmp.size(), W);
    o.put("\r\n");
  }
  for (size_t y = 0; y < H; y++) {
    o.put(eraseRow);
    lr.render(ms.row(int(y)), ms.ext(int(y)), W);
    if (y + 1 < H) o.put("\r\n");
  }

  if (m.altActive) {
    // Entering the alternate screen saves the cursor that leaving it restores.
    if (ms.saved.valid) putCUP(o, ms.saved.y, ms.saved.x);
    o.put("\x1b[?1049h\x1b[H");
    const screenBuf& as = m.alt;
    for (size_t y = 0; y < size_t(as.rows); y++) {
      lr.render(as.row(int(y)), as.ext(int(y)), size_t(as.cols));
      if (y + 1 < size_t(as.rows)) o.put("\r\n");
    }
  }

  // Modes, both ways: the client may have had others switched on.
  o.put(m.autowrap ? "\x1b[?7h" : "\x1b[?7l");
  o.put(m.bracketedPaste ? "\x1b[?2004h" : "\x1b[?2004l");
  o.put("\x1b[?1000l\x1b[?1002l\x1b[?1003l");
  if (m.mouseMode == 1000) o.put("\x1b[?1000h");
  if (m.mouseMode == 1002) o.put("\x1b[?1002h");
  if (m.mouseMode == 1003) o.put("\x1b[?1003h");
  o.put(m.sgrMouse ? "\x1b[?1006h" : "\x1b[?1006l");

  const int rows = m.rows();
  if (m.top != 0 || m.bottom != rows - 1) {
    o.put("\x1b[");
    o.putUint(uint32_t(m.top + 1));
    o.put(';');
    o.putUint(uint32_t(m.bottom + 1));
    o.put('r');
  }
  if (m.originMode) o.put("\x1b[?6h");
  const int row = m.originMode ? m.cy - m.top : m.cy;
  const screenBuf& cur = m.scr();
  if (m.pendingWrap && m.cx == cur.cols - 1) {
    // The cursor waits to wrap after the last column: print that cell again.
    putCUP(o, row, m.cx);
    const cell c = cur.row(m.cy)[m.cx];
    if (chWidth(c.ch) == 1 && !(c.st == 0 && c.ch == kBlank.ch))
      lr.render(&c, 1, 1);
    else
      o.put(' ');
  } else {
    putCUP(o, row, m.cx);
  }
  o.put(m.cursorHiddenFlag ? "\x1b[?25l" : "\x1b[?25h");
  o.put("\x1b[0m");
  if (!m.pen.defaultRendition()) putSGRDiff(o, style{}, m.pen);
  if (m.pen.link != 0 && m.pen.link < m.links.size()) {
    o.put("\x1b]8;");
    o.put(m.links[m.pen.link].params);
    o.put(';');
    o.put(m.links[m.pen.link].url);
    o.put('\x07');
  }
  if (m.charset[0] == 1) o.put("\x1b(0");
  if (m.charset[1] == 1) o.put("\x1b)0");
  if (m.gl == 1) o.put('\x0e');
  o.put("\x1b[?2026l");
  return o.take();
}

std::string renderRawReplay(std::string_view snapshot, bool truncated) {
  if (truncated) {
    size_t nl = snapshot.find('\n');
    if (nl != std::string_view::npos) snapshot.remove_prefix(nl + 1);
  }
  if (snapshot.empty()) return {};
  std::string out;
  out.reserve(kClearPrefix.size() + snapshot.size());
  out.append(kClearPrefix);
  out.append(snapshot);
  return out;
}

}  // namespace yorbe
