// The terminal model: screens, cursor, modes, styles and the operations the parser's
// actions drive. The byte parser is vt_parser.h/.cpp, its actions are in
// pty_model_actions.cpp, rendering in pty_model_render.cpp.
#include "terminal/pty_model.h"

#include <algorithm>

#include "terminal/pty_model_impl.h"

namespace yorbe {

using namespace ptymodel;

namespace {

// Anything below 1 takes the caller's default, so 0 columns become 80, and larger values are
// capped at 65535.
int clampSize(int v, int def) {
  if (v < 1) return def;
  return std::min(v, 65535);
}

ptyColour toPublicColour(colour c) { return ptyColour{colourKind(c), colourValue(c)}; }

}  // namespace

// ---- screen buffers ----

void screenBuf::allocate(int c, int r) {
  // rowMap leads from a screen row to its storage row, so scrolling can reorder rows without
  // moving cells. extent is indexed by storage row and bounds the cells that may be non-blank;
  // everything past it must be kBlank.
  cols = c;
  rows = r;
  cells.assign(size_t(c) * size_t(r), kBlank);
  rowMap.resize(size_t(r));
  for (int i = 0; i < r; i++) rowMap[size_t(i)] = uint32_t(i);
  extent.assign(size_t(r), 0);
  // This also forgets the saved cursor, so callers that reallocate a screen in use copy it out
  // first and put it back afterwards.
  saved = savedCursor{};
}

// ---- construction ----

ptyModel::impl::impl(int c, int r) {
  c = clampSize(c, 80);
  r = clampSize(r, 24);
  // Too many cells cost rows, not columns, and at least one row is left.
  if (size_t(c) * size_t(r) > kMaxCells) r = int(std::max<size_t>(1, kMaxCells / size_t(c)));
  main.allocate(c, r);
  // Entry 0 of styles is the default style and entry 0 of links means no link; other code tests
  // for 0 directly. rebuildStyleIndex must run before the first intern, which derives its mask
  // from the size of styleSlots.
  styles.push_back(style{});
  rebuildStyleIndex();
  links.push_back(link{});
  top = 0;
  bottom = r - 1;
  resetTabs(0);
  scratchLine.reserve(size_t(c));
}

// ---- styles ----

uint32_t ptyModel::impl::intern(const style& s) {
  // A style with only a foreground and simple attributes is packed into the id itself and needs no
  // table entry. The plain default style is refused here and goes through the table.
  if (s.bg == kDefaultColour && s.ul == kDefaultColour && s.link == 0 &&
      (s.attrs & ~(kInlineAttrs | (1 << kUnderlineShift))) == 0 && (s.fg != kDefaultColour || s.attrs != 0)) {
    // The colour sits in the low bits and the attributes in bits 26 to 30, so bold italic sets
    // bits 26 and 28 on top of kInlineStyle and the foreground.
    uint32_t id = kInlineStyle | s.fg;
    if (s.attrs & attrBold) id |= 1u << 26;
    if (s.attrs & attrFaint) id |= 1u << 27;
    if (s.attrs & attrItalic) id |= 1u << 28;
    if (s.attrs & attrReverse) id |= 1u << 29;
    if (s.attrs & (1 << kUnderlineShift)) id |= 1u << 30;
    return id;
  }
  const size_t full = styleHash{}(s);
  // A small direct-mapped cache in front of the table keeps repeated styles away from
  // the (possibly large, cache-cold) table.
  recentStyle& rc = recentStyles[full % kRecentStyles];
  // The bound check also rejects entries emptied by rebuildStyleIndex, whose id is UINT32_MAX.
  if (rc.id < styles.size() && rc.s == s) return rc.id;
  const size_t mask = styleSlots.size() - 1;
  size_t h = full & mask;
  // Linear probing: a slot holds id + 1, and 0 means free. The loop ends because the table is kept
  // at most half full, so a free slot exists.
  for (;;) {
    uint32_t v = styleSlots[h];
    if (v == 0) break;
    if (styles[v - 1] == s) {
      rc = recentStyle{s, v - 1};
      return v - 1;
    }
    h = (h + 1) & mask;
  }
  uint32_t id = uint32_t(styles.size());
  styles.push_back(s);
  styleSlots[h] = id + 1;
  // Growth starts when more than half the slots are taken: with 64 slots the 33rd style triggers
  // it, and the rebuild picks 256, the first doubling that reaches 4 * 33. The cache entry is
  // written after this, since a rebuild empties the cache.
  if (styles.size() * 2 > styleSlots.size()) rebuildStyleIndex();
  rc = recentStyle{s, id};
  return id;
}

void ptyModel::impl::rebuildStyleIndex() {
  // Ids may have been renumbered by maybeCompact, so cached ones can't be kept.
  for (recentStyle& rc : recentStyles) rc.id = UINT32_MAX;
  size_t want = 64;
  while (want < styles.size() * 4) want *= 2;
  styleSlots.assign(want, 0);
  const size_t mask = want - 1;
  for (size_t id = 0; id < styles.size(); id++) {
    size_t h = styleHash{}(styles[id]) & mask;
    while (styleSlots[h] != 0) h = (h + 1) & mask;
    styleSlots[h] = uint32_t(id + 1);
  }
}

// Turns the pen into ids for writing and erasing. Erased cells take only the pen's background, so
// eraseId is worked out again only when that changes, and a default background gives 0, which
// clearRow and eraseCells treat as truly blank.
void ptyModel::impl::updatePen() {
  penId = intern(pen);
  if (pen.bg != eraseBg) {
    eraseBg = pen.bg;
    style e{};
    e.bg = pen.bg;
    eraseId = pen.bg == kDefaultColour ? 0 : intern(e);
  }
  penDirty = false;
}

// Drops styles and clusters no cell refers to any more, renumbering the rest. Runs between
// chunks when the tables have grown past a threshold, so long sessions with ever new
// colours keep bounded tables.
void ptyModel::impl::maybeCompact() {
  // One table reaching the threshold is enough to compact all three.
  if (styles.size() < compactAt && clusters.size() < compactAt && links.size() < compactAt) return;
  std::vector<uint32_t> styleMap(styles.size(), UINT32_MAX);
  std::vector<uint32_t> clusterMap(clusters.size(), UINT32_MAX);
  std::vector<style> newStyles;
  std::vector<std::string> newClusters;
  // New numbers are handed out in the order styles are first met, and a style that is never met is
  // dropped. Inline ids refer to no table entry and pass unchanged.
  auto mapStyle = [&](uint32_t id) {
    if (id & kInlineStyle) return id;
    if (id >= styleMap.size()) return uint32_t(0);
    if (styleMap[id] == UINT32_MAX) {
      styleMap[id] = uint32_t(newStyles.size());
      newStyles.push_back(styles[id]);
    }
    return styleMap[id];
  };
  // The text is moved out at the first meeting; later cells with the same cluster find its new
  // number in clusterMap and don't touch the emptied string. An index out of range becomes U+FFFD
  // of the same width.
  auto mapCh = [&](uint32_t ch) {
    if (!(ch & kClusterFlag)) return ch;
    uint32_t idx = ch & kCodeMask;
    if (idx >= clusterMap.size()) return makeCh(0xFFFD, chWidth(ch));
    if (clusterMap[idx] == UINT32_MAX) {
      clusterMap[idx] = uint32_t(newClusters.size());
      newClusters.push_back(std::move(clusters[idx]));
    }
    return (ch & ~kCodeMask) | clusterMap[idx];
  };
  // Mapping 0 first keeps the default style at id 0.
  mapStyle(0);
  for (screenBuf* s : {&main, &alt}) {
    for (cell& c : s->cells) {
      c.st = mapStyle(c.st);
      c.ch = mapCh(c.ch);
    }
  }
  history.forEachStyle(mapStyle);
  history.forEachCh(mapCh);
  // repeatLast may still print this character after the compaction, so its ids have to follow the
  // new numbering.
  lastSt = mapStyle(lastSt);
  lastCh = mapCh(lastCh);
  // Hyperlinks are referred to by styles and pens only.
  std::vector<uint32_t> linkMap(links.size(), UINT32_MAX);
  std::vector<link> newLinks;
  auto mapLink = [&](uint32_t l) {
    if (l >= linkMap.size()) return uint32_t(0);
    if (linkMap[l] == UINT32_MAX) {
      linkMap[l] = uint32_t(newLinks.size());
      newLinks.push_back(std::move(links[l]));
    }
    return linkMap[l];
  };
  // Link 0 is mapped first so that it goes on meaning no link.
  mapLink(0);
  // Runs after all cells are mapped, when newStyles holds just the surviving styles, so links used
  // only by dropped styles go too. The current and saved pens are held as full styles outside the
  // table and need their links mapped separately.
  for (style& st : newStyles) st.link = mapLink(st.link);
  pen.link = mapLink(pen.link);
  main.saved.pen.link = mapLink(main.saved.pen.link);
  alt.saved.pen.link = mapLink(alt.saved.pen.link);
  links = std::move(newLinks);
  linkIndex.clear();
  // Starts at 1 because entry 0 is not meant to be found by lookup. The key has the same form as
  // in internLink.
  for (size_t i = 1; i < links.size(); i++) {
    linkIndex.emplace(links[i].params + std::string(1, '\0') + links[i].url, uint32_t(i));
  }
  styles = std::move(newStyles);
  clusters = std::move(newClusters);
  rebuildStyleIndex();
  clusterIndex.clear();
  for (size_t i = 0; i < clusters.size(); i++) clusterIndex.emplace(clusters[i], uint32_t(i));
  // eraseId still has its old number. A changed eraseBg makes updatePen see a new background and
  // intern the erase style again in the new table.
  eraseBg = ~kDefaultColour;
  updatePen();
  // The threshold is at least twice what survived, so a session that really uses many entries
  // doesn't compact on each write: 100000 surviving styles put it at 200000.
  compactAt = std::max<size_t>(131072, 2 * std::max({styles.size(), clusters.size(), links.size()}));
}

// Equal texts share one id, which cells carry in their code bits along with kClusterFlag.
uint32_t ptyModel::impl::internCluster(std::string_view text) {
  auto it = clusterIndex.find(std::string(text));
  if (it != clusterIndex.end()) return it->second;
  uint32_t id = uint32_t(clusters.size());
  clusters.emplace_back(text);
  clusterIndex.emplace(std::string(text), id);
  return id;
}

uint32_t ptyModel::impl::internLink(std::string_view params, std::string_view url) {
  std::string key;
  key.reserve(params.size() + url.size() + 1);
  key.append(params);
  // The zero byte keeps the two parts apart: params "a" with url "bc" and params "ab" with url "c"
  // get different keys.
  key += '\0';
  key.append(url);
  auto it = linkIndex.find(key);
  if (it != linkIndex.end()) return it->second;
  uint32_t id = uint32_t(links.size());
  links.push_back(link{std::string(params), std::string(url)});
  linkIndex.emplace(std::move(key), id);
  return id;
}

// ---- cursor and scrolling ----

void ptyModel::impl::clampCursor() {
  cx = std::clamp(cx, 0, cols() - 1);
  cy = std::clamp(cy, 0, rows() - 1);
}

// In origin mode y counts from the top margin and can't leave the region: with top 5 and bottom
// 10, y 2 gives row 7 and y 20 gives row 10. x is absolute either way.
void ptyModel::impl::moveTo(int x, int y) {
  if (originMode) {
    y = std::clamp(y + top, top, bottom);
  } else {
    y = std::clamp(y, 0, rows() - 1);
  }
  cx = std::clamp(x, 0, cols() - 1);
  cy = y;
  pendingWrap = false;
}

// Takes the row from the active screen, so callers check altActive first. Only the cells up to the
// extent are handed over.
void ptyModel::impl::pushHistory(int y) {
  screenBuf& s = scr();
  history.push(s.row(y), s.ext(y));
}

namespace {

// Fills a row with the erase cell, keeping the extent bound right.
inline void clearRow(screenBuf& s, uint32_t storageRow, uint32_t eraseId) {
  // storageRow is an index into cells and extent, not a screen row; callers go through rowMap.
  cell* r = s.cells.data() + size_t(storageRow) * s.cols;
  uint32_t& e = s.extent[storageRow];
  // Cells past the extent are blank already, so a default erase stops there. A coloured erase has
  // to fill the whole width and raise the extent to match.
  if (eraseId == 0) {
    std::fill(r, r + e, kBlank);
    e = 0;
  } else {
    std::fill(r, r + s.cols, cell{kBlank.ch, eraseId});
    e = uint32_t(s.cols);
  }
}

}  // namespace

// Scrolls by rotating rowMap; the cells stay where they are. n is held between 1 and the region's
// height, so 0 scrolls one line.
void ptyModel::impl::scrollUp(int n) {
  screenBuf& s = scr();
  int height = bottom - top + 1;
  n = std::clamp(n, 1, height);
  refreshPen();
  // Lines leaving the top of the scrolling region (any region: margins are always full
  // width here) enter the main screen's scrollback.
  bool toHistory = !altActive;
  for (int i = 0; i < n; i++) {
    // Must come before clearRow, which wipes the same storage row for reuse at the bottom.
    if (toHistory) pushHistory(top);
    uint32_t r = s.rowMap[size_t(top)];
    // With a three-row region mapped to storage rows 4, 7, 9 the map becomes 7, 9, 4, and row 4 is
    // then cleared as the new bottom line.
    std::memmove(&s.rowMap[size_t(top)], &s.rowMap[size_t(top) + 1], sizeof(uint32_t) * size_t(bottom - top));
    s.rowMap[size_t(bottom)] = r;
    clearRow(s, r, eraseId);
  }
}

// The mirror of scrollUp: the bottom storage row is cleared and reused at the top. Lines pushed
// out at the bottom are lost, as nothing here goes to the scrollback.
void ptyModel::impl::scrollDown(int n) {
  screenBuf& s = scr();
  int height = bottom - top + 1;
  n = std::clamp(n, 1, height);
  refreshPen();
  for (int i = 0; i < n; i++) {
    uint32_t r = s.rowMap[size_t(bottom)];
    std::memmove(&s.rowMap[size_t(top) + 1], &s.rowMap[size_t(top)], sizeof(uint32_t) * size_t(bottom - top));
    s.rowMap[size_t(top)] = r;
    clearRow(s, r, eraseId);
  }
}

// Only the bottom margin scrolls. Below the region the cursor just moves down and stops at the
// last row. The column stays as it is.
void ptyModel::impl::linefeed() {
  if (cy == bottom) {
    scrollUp(1);
  } else if (cy < rows() - 1) {
    cy++;
  }
  pendingWrap = false;
}

// Scrolls only at the top margin; above the region the cursor moves up and stops at row 0.
void ptyModel::impl::reverseIndex() {
  if (cy == top) {
    scrollDown(1);
  } else if (cy > 0) {
    cy--;
  }
  pendingWrap = false;
}

// ---- erasing and editing ----

void ptyModel::impl::fixWideAt(int y, int x) {
  // Writing at x breaks a wide character whose continuation is at x (its head is left
  // behind at x-1).
  screenBuf& s = scr();
  cell* r = s.row(y);
  // A code of 0 marks the second half of a wide character. Only the head is blanked here; the
  // caller overwrites x itself.
  if (x > 0 && x < s.cols && r[x].ch == 0) r[x - 1] = kBlank;
}

// Erases the half-open range x0 to x1 and blanks both halves of a wide character cut by either
// end.
void ptyModel::impl::eraseCells(int y, int x0, int x1) {
  screenBuf& s = scr();
  x0 = std::clamp(x0, 0, s.cols);
  x1 = std::clamp(x1, 0, s.cols);
  if (x0 >= x1) return;
  refreshPen();
  cell* r = s.row(y);
  // Has to look at x0 before the fill overwrites the continuation mark there.
  fixWideAt(y, x0);
  uint32_t& e = s.ext(y);
  // Beyond the extent the cells are blank already.
  int fillEnd = eraseId == 0 ? std::min(x1, int(e)) : x1;
  if (x0 < fillEnd) std::fill(r + x0, r + fillEnd, cell{kBlank.ch, eraseId});
  // The head at x1 - 1 was just erased, so its second half must not stay behind.
  if (x1 < s.cols && r[x1].ch == 0) r[x1] = kBlank;
  if (eraseId == 0) {
    // The extent shrinks only if the erase reaches it: with extent 10, erasing 4 to 20 gives 4,
    // while erasing 4 to 6 leaves 10 because cells 6 to 9 may hold text.
    if (uint32_t(x1) >= e) e = std::min(e, uint32_t(x0));
  } else {
    e = std::max(e, uint32_t(x1));
  }
}

// y1 is exclusive, and both ends are clipped to the screen, so cy + 1 on the last row erases
// nothing.
void ptyModel::impl::eraseLines(int y0, int y1) {
  screenBuf& s = scr();
  refreshPen();
  for (int y = std::max(y0, 0); y < std::min(y1, s.rows); y++) clearRow(s, s.rowMap[size_t(y)], eraseId);
}

// The cursor waiting to wrap (pendingWrap) stands past the last column, as in tmux:
// erasing from it to the end of the line erases nothing, erasing from the start takes
// the whole line, ICH and DCH do nothing, and none of them ends the wait, so the next
// character still goes to the next line. top relies on it: it ends its full-width
// header with EL. ECH is the exception (see csiDispatch): like xterm.js it erases the
// last column and ends the wait.

void ptyModel::impl::eraseDisplay(int mode) {
  screenBuf& s = scr();
  switch (mode) {
    case 0:
      if (!pendingWrap) eraseCells(cy, cx, s.cols);
      eraseLines(cy + 1, s.rows);
      break;
    case 1:
      eraseLines(0, cy);
      eraseCells(cy, 0, cx + 1);
      break;
    case 2: {
      // On the main screen the text is copied to the scrollback before it is erased. The search
      // finds the last row with anything worth keeping, so empty rows below it are not pushed, and
      // a blank screen pushes nothing.
      if (!altActive) {
        int last = -1;
        for (int y = s.rows - 1; y >= 0 && last < 0; y--) {
          const cell* r = s.row(y);
          for (uint32_t x = s.ext(y); x > 0; x--) {
            if (!trimmable(r[x - 1])) {
              last = y;
              break;
            }
          }
        }
        for (int y = 0; y <= last; y++) pushHistory(y);
      }
      eraseLines(0, s.rows);
      break;
    }
    // Drops the scrollback only; the visible screen stays.
    case 3:
      history.clear();
      break;
    default:
      break;
  }
}

void ptyModel::impl::eraseLine(int mode) {
  switch (mode) {
    case 0:
      if (!pendingWrap) eraseCells(cy, cx, cols());
      break;
    case 1: eraseCells(cy, 0, cx + 1); break;
    case 2: eraseCells(cy, 0, cols()); break;
    default: break;
  }
}

void ptyModel::impl::insertChars(int n) {
  if (pendingWrap) return;
  screenBuf& s = scr();
  int W = s.cols;
  n = std::clamp(n, 1, W - cx);
  refreshPen();
  cell* r = s.row(cy);
  // Inserting between the halves of a wide character would tear it apart, so both become blanks
  // first.
  if (r[cx].ch == 0 && cx > 0) {
    r[cx - 1] = kBlank;
    r[cx] = kBlank;
  }
  std::memmove(r + cx + n, r + cx, sizeof(cell) * size_t(W - cx - n));
  std::fill(r + cx, r + cx + n, cell{kBlank.ch, eraseId});
  // A wide head now in the last column has lost its second half past the edge.
  if (chWidth(r[W - 1].ch) == 2) r[W - 1] = kBlank;
  uint32_t& e = s.ext(cy);
  // The extent is an upper bound, so it may simply grow by n, up to the width; a coloured fill
  // must be covered as well.
  e = uint32_t(std::min<int>(W, int(e) + n));
  if (eraseId != 0) e = std::max(e, uint32_t(cx + n));
}

void ptyModel::impl::deleteChars(int n) {
  if (pendingWrap) return;
  screenBuf& s = scr();
  int W = s.cols;
  n = std::clamp(n, 1, W - cx);
  refreshPen();
  cell* r = s.row(cy);
  if (r[cx].ch == 0 && cx > 0) r[cx - 1] = kBlank;
  // The head of this character is among the deleted cells, so the half that would slide to the
  // cursor is blanked before the move.
  if (cx + n < W && r[cx + n].ch == 0) r[cx + n] = kBlank;
  std::memmove(r + cx, r + cx + n, sizeof(cell) * size_t(W - cx - n));
  std::fill(r + W - n, r + W, cell{kBlank.ch, eraseId});
  // With a default erase the old extent still holds, since content only moved left.
  if (eraseId != 0) s.ext(cy) = uint32_t(W);
}

// Does nothing with the cursor outside the region. Otherwise top is lent to the cursor row, so
// scrollDown turns only the rows from there to the bottom margin, and is then put back.
void ptyModel::impl::insertLines(int n) {
  if (cy < top || cy > bottom) return;
  int saveTop = top;
  top = cy;
  scrollDown(std::min(n, bottom - cy + 1));
  top = saveTop;
  cx = 0;
  pendingWrap = false;
}

void ptyModel::impl::deleteLines(int n) {
  if (cy < top || cy > bottom) return;
  int saveTop = top;
  // As in insertLines, the region temporarily begins at the cursor, so rows above it stay put.
  top = cy;
  // Deleted lines never go to the scrollback.
  screenBuf& s = scr();
  refreshPen();
  int height = bottom - top + 1;
  n = std::clamp(n, 1, height);
  for (int i = 0; i < n; i++) {
    uint32_t r = s.rowMap[size_t(top)];
    std::memmove(&s.rowMap[size_t(top)], &s.rowMap[size_t(top) + 1], sizeof(uint32_t) * size_t(bottom - top));
    s.rowMap[size_t(bottom)] = r;
    clearRow(s, r, eraseId);
  }
  top = saveTop;
  cx = 0;
  pendingWrap = false;
}

void ptyModel::impl::repeatLast(int n) {
  if (lastCh == 0) return;
  // A huge count is cut to one screenful of cells, 1920 on an 80 by 24 screen.
  n = std::min(n, cols() * rows());
  // penId and penDirty are saved as a pair before refreshPen, so an id that was out of date comes
  // back together with the flag saying so.
  uint32_t saveId = penId;
  bool saveDirty = penDirty;
  refreshPen();
  for (int i = 0; i < n; i++) {
    penId = lastSt;
    putWide(lastCh, chWidth(lastCh));
  }
  penId = saveId;
  penDirty = saveDirty;
}

// Puts default stops at columns 8, 16, 24 and so on, from the given column on. doResize passes the
// old width, which keeps stops set in the columns that already existed.
void ptyModel::impl::resetTabs(int from) {
  tabs.resize(size_t(cols()));
  for (int x = std::max(from, 0); x < cols(); x++) tabs[size_t(x)] = (x % 8 == 0 && x > 0) ? 1 : 0;
}

// Each round goes to the next stop, or to the last column if there is none: from column 3 with
// default stops one tab leads to 8.
void ptyModel::impl::tabForward(int n) {
  if (pendingWrap) return;  // past the last column already; the wait goes on
  int W = cols();
  for (int i = 0; i < n && cx < W - 1; i++) {
    int x = cx + 1;
    while (x < W - 1 && !tabs[size_t(x)]) x++;
    cx = x;
  }
  pendingWrap = false;
}

// Without a stop to the left the cursor ends at column 0.
void ptyModel::impl::tabBackward(int n) {
  for (int i = 0; i < n && cx > 0; i++) {
    int x = cx - 1;
    while (x > 0 && !tabs[size_t(x)]) x--;
    cx = x;
  }
  pendingWrap = false;
}

// ---- cursor save, screens, resets ----

void ptyModel::impl::saveCursor() {
  // Each screen has its own saved cursor, so a save on the alternate screen doesn't overwrite the
  // main one's.
  savedCursor& sc = scr().saved;
  sc.x = cx;
  sc.y = cy;
  sc.pen = pen;
  sc.originMode = originMode;
  sc.charset[0] = charset[0];
  sc.charset[1] = charset[1];
  sc.gl = gl;
  sc.valid = true;
}

void ptyModel::impl::restoreCursor() {
  const savedCursor& sc = scr().saved;
  // Nothing saved, or dropped by softReset: the cursor goes home with default pen, modes and
  // charsets.
  if (!sc.valid) {
    cx = cy = 0;
    pendingWrap = false;
    pen = style{};
    originMode = false;
    charset[0] = charset[1] = 0;
    gl = 0;
  } else {
    cx = sc.x;
    cy = sc.y;
    pen = sc.pen;
    originMode = sc.originMode;
    charset[0] = sc.charset[0];
    charset[1] = sc.charset[1];
    gl = sc.gl;
  }
  // The wait to wrap is not part of the saved cursor (tmux and xterm.js drop it too).
  pendingWrap = false;
  // The pen was replaced as a whole, so penId no longer matches it.
  penDirty = true;
  clampCursor();
}

void ptyModel::impl::switchAlt(bool on, bool clear) {
  if (on == altActive) {
    // Already on the alternate screen: a clear request still erases it, here with the pen's
    // background.
    if (on && clear) eraseLines(0, alt.rows);
    return;
  }
  if (on) {
    // The alternate screen gets its cells when first entered or when its size is out of step.
    // allocate resets the saved cursor, hence the copy around it.
    if (alt.cols != main.cols || alt.rows != main.rows) {
      savedCursor keep = alt.saved;
      alt.allocate(main.cols, main.rows);
      alt.saved = keep;
    }
    altActive = true;
    if (clear) {
      // Style 0 rather than eraseId: clearing on entry ignores the pen's background.
      for (int y = 0; y < alt.rows; y++) clearRow(alt, alt.rowMap[size_t(y)], 0);
    }
  } else {
    altActive = false;
  }
  // Both screens share cx and cy, so the position carries over a switch.
  clampCursor();
  pendingWrap = false;
}

// Resets modes, margins, pen and both saved cursors, but leaves the text, the cursor position, the
// tab stops and the mouse and paste modes, which fullReset handles in addition.
void ptyModel::impl::softReset() {
  cursorHiddenFlag = false;
  originMode = false;
  autowrap = true;
  insertMode = false;
  top = 0;
  bottom = rows() - 1;
  pen = style{};
  penDirty = true;
  charset[0] = charset[1] = 0;
  gl = 0;
  main.saved = savedCursor{};
  alt.saved = savedCursor{};
  pendingWrap = false;
}

void ptyModel::impl::fullReset() {
  // Leaving the alternate screen first makes the rest of the reset act on the main one. The
  // scrollback is not touched.
  if (altActive) switchAlt(false, false);
  softReset();
  bracketedPaste = false;
  sgrMouse = false;
  mouseMode = 0;
  pen = style{};
  updatePen();
  for (int y = 0; y < main.rows; y++) clearRow(main, main.rowMap[size_t(y)], 0);
  if (alt.cols > 0) {
    for (int y = 0; y < alt.rows; y++) clearRow(alt, alt.rowMap[size_t(y)], 0);
  }
  cx = cy = 0;
  resetTabs(0);
  // Leaves repeatLast with nothing to repeat.
  lastCh = 0;
}

void ptyModel::impl::decaln() {
  screenBuf& s = scr();
  top = 0;
  bottom = s.rows - 1;
  originMode = false;
  for (int y = 0; y < s.rows; y++) {
    cell* r = s.row(y);
    std::fill(r, r + s.cols, cell{makeCh('E', 1), 0});
    // The extent must cover the letters, or a later default erase would stop short and leave some
    // standing.
    s.ext(y) = uint32_t(s.cols);
  }
  cx = cy = 0;
  pendingWrap = false;
}

// ---- resizing ----

namespace {

// Resizes one screen without reflow: content keeps its top-left anchor. When rows shrink
// and the cursor row would fall off, the lines above it move out at the top (into hist
// when given). Returns how many lines moved out.
int resizeScreen(screenBuf& s, int c, int r, int cursorRow, scrollback* hist) {
  int shift = 0;
  // Going from 24 to 10 rows with the cursor on row 15 gives a shift of 6: rows 0 to 5 move out
  // and the cursor's line lands on row 9, the new last one.
  if (r < s.rows && cursorRow >= r) shift = cursorRow - r + 1;
  if (hist) {
    for (int y = 0; y < shift; y++) hist->push(s.row(y), s.ext(y));
  }
  screenBuf n;
  n.allocate(c, r);
  n.saved = s.saved;
  for (int y = 0; y < r; y++) {
    int from = y + shift;
    // When the screen grows, the rows below the old content keep the blanks from allocate.
    if (from >= s.rows) break;
    const cell* src = s.row(from);
    cell* dst = n.row(y);
    int w = std::min(c, int(s.ext(from)));
    std::copy(src, src + w, dst);
    // A wide character cut at the new right edge is dropped.
    if (w == c && w > 0 && chWidth(dst[w - 1].ch) == 2) dst[w - 1] = kBlank;
    n.ext(y) = uint32_t(w);
  }
  s = std::move(n);
  return shift;
}

}  // namespace

void ptyModel::impl::doResize(int c, int r) {
  c = clampSize(c, 80);
  r = clampSize(r, 24);
  if (size_t(c) * size_t(r) > kMaxCells) r = int(std::max<size_t>(1, kMaxCells / size_t(c)));
  // An unchanged size returns before the margins and the pending wrap are reset.
  if (c == main.cols && r == main.rows) return;
  int oldCols = main.cols;
  if (altActive) {
    int shift = resizeScreen(alt, c, r, cy, nullptr);
    cy -= shift;
    // While the alternate screen is shown, cy belongs to it. The main screen is anchored on its
    // saved cursor row instead, or on row 0 if nothing was saved, which moves no lines out.
    int mainRow = main.saved.valid ? main.saved.y : 0;
    int mshift = resizeScreen(main, c, r, mainRow, &history);
    main.saved.y -= mshift;
  } else {
    int shift = resizeScreen(main, c, r, cy, &history);
    cy -= shift;
    // The saved row follows its line up and may turn negative; the clamping below brings it back
    // into range.
    main.saved.y -= shift;
    if (alt.cols > 0) {
      // The hidden alternate screen is emptied at the new size rather than resized; only its saved
      // cursor survives.
      savedCursor keep = alt.saved;
      alt.allocate(c, r);
      alt.saved = keep;
    }
  }
  for (screenBuf* s : {&main, &alt}) {
    s->saved.x = std::clamp(s->saved.x, 0, c - 1);
    s->saved.y = std::clamp(s->saved.y, 0, r - 1);
  }
  top = 0;
  bottom = r - 1;
  pendingWrap = false;
  clampCursor();
  resetTabs(oldCols);
}

// ---- reading cells ----

ptyCell ptyModel::impl::toPublic(const cell& c) const {
  ptyCell out;
  out.width = chWidth(c.ch);
  // A cluster's code bits index the clusters table; otherwise they are the code point itself. The
  // second half of a wide character has width 0 and gets no text.
  if (c.ch & kClusterFlag) {
    out.text = clusters[c.ch & kCodeMask];
  } else if (out.width > 0) {
    appendUTF8(out.text, c.ch & kCodeMask);
  }
  const style s = styleOf(c.st);
  out.fg = toPublicColour(s.fg);
  out.bg = toPublicColour(s.bg);
  out.underlineColour = toPublicColour(s.ul);
  out.bold = s.attrs & attrBold;
  out.faint = s.attrs & attrFaint;
  out.italic = s.attrs & attrItalic;
  out.slowBlink = s.attrs & attrSlowBlink;
  out.rapidBlink = s.attrs & attrRapidBlink;
  out.reverse = s.attrs & attrReverse;
  out.conceal = s.attrs & attrConceal;
  out.strikethrough = s.attrs & attrStrike;
  out.underline = ptyUnderline(s.underline());
  if (s.link != 0 && s.link < links.size()) {
    out.url = links[s.link].url;
    out.linkParams = links[s.link].params;
  }
  return out;
}

// ---- the face ----

ptyModel::ptyModel(int cols, int rows) : impl_(std::make_unique<impl>(cols, rows)) {}
ptyModel::~ptyModel() = default;

void ptyModel::write(std::string_view bytes) {
  if (impl_->isClosed || bytes.empty()) return;
  // Ids are renumbered here, before parsing, because code run by feed may hold them across steps,
  // as repeatLast does with penId.
  impl_->maybeCompact();
  impl_->feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void ptyModel::resize(int cols, int rows) {
  if (impl_->isClosed) return;
  impl_->doResize(cols, rows);
}

// Only sets a flag: later writes and resizes are ignored, while the content can still be read.
void ptyModel::close() { impl_->isClosed = true; }
bool ptyModel::closed() const { return impl_->isClosed; }

void ptyModel::setScrollbackCap(size_t lines) { impl_->history.setCap(lines); }
size_t ptyModel::scrollbackCap() const { return impl_->history.cap(); }
size_t ptyModel::scrollbackLines() const { return impl_->history.size(); }
ptyModelMark ptyModel::mark() const {
  return {impl_->history.pushedTotal(), impl_->history.clearsTotal(), impl_->altActive};
}

int ptyModel::cols() const { return impl_->cols(); }
int ptyModel::rows() const { return impl_->rows(); }
bool ptyModel::altScreenActive() const { return impl_->altActive; }
int ptyModel::cursorCol() const { return impl_->cx; }
int ptyModel::cursorRow() const { return impl_->cy; }
bool ptyModel::cursorHidden() const { return impl_->cursorHiddenFlag; }

modeState ptyModel::decMode(int mode) const {
  const impl& m = *impl_;
  auto st = [](bool on) { return on ? modeState::set : modeState::reset; };
  switch (mode) {
    case 6: return st(m.originMode);
    case 7: return st(m.autowrap);
    // The flag stores hidden, the mode means visible, so the value is inverted.
    case 25: return st(!m.cursorHiddenFlag);
    case 47:
    case 1047:
    case 1049: return st(m.altActive);
    case 1000:
    case 1002:
    // One field holds the active mouse mode, so at most one of the three reads as set: with 1002
    // active, 1000 and 1003 report reset.
    case 1003: return st(m.mouseMode == mode);
    case 1006: return st(m.sgrMouse);
    case 2004: return st(m.bracketedPaste);
    default: return modeState::notRecognized;
  }
}

namespace {

std::string lineText(const ptyModel::impl& m, const cell* cells, size_t n) {
  while (n > 0 && trimmable(cells[n - 1])) n--;
  std::string out;
  for (size_t x = 0; x < n; x++) {
    const cell& c = cells[x];
    // Skips the second half of a wide character, so its text appears once. Blanks inside the line
    // stay; only those at the end are trimmed above.
    if (chWidth(c.ch) == 0) continue;
    if (c.ch & kClusterFlag) {
      out += m.clusterText(c.ch & kCodeMask);
    } else {
      appendUTF8(out, c.ch & kCodeMask);
    }
  }
  return out;
}

}  // namespace

std::string ptyModel::screenLineText(int row) const {
  const impl& m = *impl_;
  if (row < 0 || row >= m.rows()) return {};
  return lineText(m, m.scr().row(row), size_t(m.cols()));
}

std::string ptyModel::inactiveScreenLineText(int row) const {
  const impl& m = *impl_;
  // Picks the screen not being shown without switching, so altActive and the cursor stay
  // untouched.
  const screenBuf& s = m.altActive ? m.main : m.alt;
  if (row < 0 || row >= s.rows) return {};
  return lineText(m, s.row(row), size_t(s.cols));
}

std::string ptyModel::scrollbackLineText(size_t index) const {
  const impl& m = *impl_;
  if (index >= m.history.size()) return {};
  std::vector<cell> tmp;
  // The line is unpacked into a local buffer, so reading doesn't disturb the model.
  m.history.line(index, tmp);
  return lineText(m, tmp.data(), tmp.size());
}

std::vector<ptyCell> ptyModel::screenLineCells(int row) const {
  const impl& m = *impl_;
  std::vector<ptyCell> out;
  if (row < 0 || row >= m.rows()) return out;
  const cell* r = m.scr().row(row);
  out.reserve(size_t(m.cols()));
  // Gives one entry per column, with trailing blanks and the second halves of wide characters
  // included, so the index equals the column.
  for (int x = 0; x < m.cols(); x++) out.push_back(m.toPublic(r[x]));
  return out;
}

std::vector<ptyCell> ptyModel::scrollbackLineCells(size_t index) const {
  const impl& m = *impl_;
  std::vector<ptyCell> out;
  if (index >= m.history.size()) return out;
  std::vector<cell> tmp;
  m.history.line(index, tmp);
  // A stored line was pushed only up to its extent, so the result can be shorter than the screen
  // is wide.
  for (const cell& c : tmp) out.push_back(m.toPublic(c));
  return out;
}

// An estimate built mostly from capacities rather than sizes, since reserved room takes memory
// too.
size_t ptyModel::memoryUsage() const {
  const impl& m = *impl_;
  size_t total = sizeof(impl);
  for (const screenBuf* s : {&m.main, &m.alt}) {
    total += s->cells.capacity() * sizeof(cell) + s->rowMap.capacity() * 4 + s->extent.capacity() * 4;
  }
  total += m.history.memoryUsage();
  total += m.styles.capacity() * sizeof(style) + m.styleSlots.capacity() * sizeof(uint32_t);
  for (const auto& c : m.clusters) total += sizeof(std::string) + c.capacity();
  total += m.tabs.capacity() + m.parser.memoryUsage() + m.scratchLine.capacity() * sizeof(cell);
  return total;
}

size_t ptyModel::scrollbackCells() const { return impl_->history.totalCells(); }

}  // namespace yorbe
