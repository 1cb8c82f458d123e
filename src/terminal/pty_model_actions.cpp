// What the terminal model does for each action of the byte parser (vt_parser.h): text
// written into the screen, C0 controls, and the escape, CSI (with SGR and modes) and OSC
// sequences it acts on.
#include <algorithm>

#include "terminal/pty_model_impl.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

namespace yorbe {

using namespace ptymodel;

namespace {

// DEC special graphics for 0x5F..0x7E.
constexpr uint16_t kDecGraphics[32] = {
    0x0020,                                                  // _ blank
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0,  // ` a b c d e f
    0x00B1, 0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514,  // g h i j k l m
    0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C,  // n o p q r s t
    0x2524, 0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0,  // u v w x y z {
    0x2260, 0x00A3, 0x00B7,                                  // | } ~
};

}  // namespace

// ---- printing ----

void ptyModel::impl::putASCII(const uint8_t* p, size_t n) {
  // Resolves the pen into penId once for the whole run. sgr and oscDispatch only set penDirty, so
  // skipping this would stamp cells with the previous style.
  refreshPen();
  screenBuf& s = scr();
  const int W = s.cols;
  while (n > 0) {
    // Filling the last column leaves the cursor there with pendingWrap set. The move to the next
    // line happens only here, when another character really arrives, so a line that exactly fills
    // the row causes no early scroll.
    if (pendingWrap) wrapPending();
    if (insertMode) {
      insertChars(1);
      refreshPen();
    }
    cell* row = s.row(cy);
    const size_t room = size_t(W - cx);
    // One pass fills at most the rest of the row. With W = 80, cx = 78 and five characters, k is
    // 2; the next pass wraps and writes the other three. Insert mode goes one character at a time
    // because each needs its own gap.
    size_t k = insertMode ? 1 : std::min(n, room);
    size_t consumed = k;
    // Writing on the right half of a wide character destroys it, so its left half becomes a blank.
    // Otherwise a cell of width 2 would stand without its continuation.
    if (row[cx].ch == 0 && cx > 0) row[cx - 1] = kBlank;
    const uint32_t st = penId;
    cell* dst = row + cx;
    if (!autowrap && !insertMode && n > room) {
      // Without auto-wrap the rest of the run overwrites the last column.
      for (size_t i = 0; i + 1 < k; i++) dst[i] = cell{makeCh(p[i], 1), st};
      // With two columns left, "abcde" leaves "a" and "e" on screen, and all five characters count
      // as consumed.
      dst[k - 1] = cell{makeCh(p[n - 1], 1), st};
      consumed = n;
    } else {
      for (size_t i = 0; i < k; i++) dst[i] = cell{makeCh(p[i], 1), st};
    }
    int end = cx + int(k);
    // The mirror case: the run ended on the left half of a wide character, so the continuation
    // left behind at end is blanked.
    if (end < W && row[end].ch == 0) row[end] = kBlank;
    // Cells at or beyond the row's extent are taken to be blank, so the extent must grow to cover
    // what was just written. It is not shrunk here.
    uint32_t& e = s.ext(cy);
    if (uint32_t(end) > e) e = uint32_t(end);
    lastCh = makeCh(p[consumed - 1], 1);
    lastSt = st;
    p += consumed;
    n -= consumed;
    // cx stays within 0 to W - 1 even after the last column is written; pendingWrap alone records
    // that the row is full. Without auto-wrap the flag stays false and later text overwrites that
    // column.
    if (end >= W) {
      cx = W - 1;
      pendingWrap = autowrap;
    } else {
      cx = end;
    }
  }
}

void ptyModel::impl::putWide(uint32_t ch, int width) {
  screenBuf& s = scr();
  const int W = s.cols;
  // A character wider than the whole screen is dropped. On a one-column screen the continuation
  // would otherwise be written past the end of the row.
  if (width > W) return;
  if (pendingWrap) wrapPending();
  // Only one column is left for a character that needs two. Without auto-wrap it is dropped and
  // the cursor stays put.
  if (width == 2 && cx == W - 1) {
    if (!autowrap) return;
    // A wide character that does not fit wraps to the next line as a whole.
    cx = 0;
    linefeed();
  }
  if (insertMode) insertChars(width);
  cell* row = s.row(cy);
  if (row[cx].ch == 0 && cx > 0) row[cx - 1] = kBlank;
  int end = cx + width;
  if (end < W && row[end].ch == 0) row[end] = kBlank;
  row[cx] = cell{ch, penId};
  // The continuation has a zero character word but carries the same style id as its left half, so
  // both columns share one rendition.
  if (width == 2) row[cx + 1] = cell{0, penId};
  uint32_t& e = s.ext(cy);
  if (uint32_t(end) > e) e = uint32_t(end);
  lastCh = ch;
  lastSt = penId;
  if (end >= W) {
    cx = W - 1;
    pendingWrap = autowrap;
  } else {
    cx = end;
  }
}

void ptyModel::impl::addCombining(uint32_t cp) {
  screenBuf& s = scr();
  // The mark belongs to the character printed last. That is normally one column left of the
  // cursor, but under the cursor while a wrap is pending. At column 0 with no wait there is
  // nothing to join, and the mark is dropped.
  int x = pendingWrap ? cx : cx - 1;
  if (x < 0) return;
  cell* row = s.row(cy);
  // Landing on a continuation means the character is wide, so step to its left half, which holds
  // the text.
  if (row[x].ch == 0 && x > 0) x--;
  cell& c = row[x];
  int w = chWidth(c.ch);
  if (w == 0) return;
  std::string text;
  if (c.ch & kClusterFlag) {
    text = clusters[c.ch & kCodeMask];
  } else {
    appendUTF8(text, c.ch & kCodeMask);
  }
  // Text already longer than 32 bytes takes no further marks, which bounds a cluster at 36 bytes,
  // since one code point adds at most four.
  if (text.size() > 32) return;
  appendUTF8(text, cp);
  // The cluster index has to fit in the 21 code bits of a cell, so once the table reaches that
  // limit new marks are dropped.
  if (clusters.size() >= kCodeMask) return;
  uint32_t idx = internCluster(text);
  // The low bits now hold a cluster index instead of a code point, while the width is kept. An "e"
  // followed by U+0301 becomes a three-byte cluster still one column wide.
  c.ch = kClusterFlag | idx | (uint32_t(w) << kWidthShift);
  // Keeps the repeat sequence (CSI b) in step, so it repeats the character with its marks. The
  // three positions cover a pending wrap, a narrow character and a wide one.
  if (x == cx - 1 || x == cx || x == cx - 2) lastCh = c.ch;
}

void ptyModel::impl::printCodepoint(uint32_t cp) {
  // With DEC graphics in use, "q" (0x71) gives index 18, which is U+2500. "_" maps to a space and
  // so still takes the ASCII path below.
  if (cp >= 0x5F && cp <= 0x7E && charset[gl] == 1) cp = kDecGraphics[cp - 0x5F];
  if (cp < 0x7F) {
    uint8_t b = uint8_t(cp);
    putASCII(&b, 1);
    return;
  }
  if (cp < 0xA0) return;  // C1 controls are not printed
  int w = charWidth(cp);
  if (w == 0) {
    addCombining(cp);
    return;
  }
  refreshPen();
  putWide(makeCh(cp, w), w);
}

// ---- the parser's actions ----

void ptyModel::impl::feed(const uint8_t* p, size_t n) { parser.feed(*this, p, n); }

void ptyModel::impl::printASCII(const uint8_t* p, size_t n) {
  // putASCII stores bytes as they are, so it serves only when the active set is ASCII. Otherwise
  // each byte passes through printCodepoint for translation.
  if (charset[gl] == 0) {
    putASCII(p, n);
  } else {
    for (size_t k = 0; k < n; k++) printCodepoint(p[k]);
  }
}

// Characters that fit in the current line short of the last column (where wrapping is
// decided) go straight into it; the wait to wrap, insert mode, DEC graphics, combining
// marks and the edge take the general path one character at a time.
size_t ptyModel::impl::printText(vtText text) {
  for (;;) {
    // Holds the code point at which the fast loop stopped. It has already been taken from the
    // text, so it must go to printCodepoint below; after that the fast path is tried again.
    uint32_t cp = vtText::kEnd;
    if (!pendingWrap && !insertMode) {
      refreshPen();
      screenBuf& s = scr();
      const int W = s.cols;
      cell* row = s.row(cy);
      const uint32_t st = penId;
      const bool graphics = charset[gl] != 0;
      int x = cx;
      uint32_t ch = 0;
      while ((cp = text.next()) != vtText::kEnd) {
        if (cp < 0x80 && graphics) break;
        const int w = charWidth(cp);
        // With W = 80, a narrow character is accepted at column 78 but not at 79, and a wide one
        // at 77 but not at 78. So x stays below W, and row[x] after the loop is within the row.
        if (w == 0 || x + w >= W) break;
        // Only the first character of the run can split a wide pair on its left; later ones follow
        // cells this loop has just written.
        if (x == cx && row[x].ch == 0 && x > 0) row[x - 1] = kBlank;
        ch = makeCh(cp, w);
        row[x] = cell{ch, st};
        if (w == 2) row[x + 1] = cell{0, st};
        x += w;
      }
      if (x != cx) {
        if (row[x].ch == 0) row[x] = kBlank;  // x < W: the run stops short of the edge
        uint32_t& e = s.ext(cy);
        if (uint32_t(x) > e) e = uint32_t(x);
        lastCh = ch;
        lastSt = st;
        cx = x;
      }
    } else {
      cp = text.next();
    }
    if (cp == vtText::kEnd) return text.used();
    printCodepoint(cp);
  }
}

void ptyModel::impl::execute(uint8_t c) {
  switch (c) {
    case 0x08:
      // While a wrap is pending, backspace only ends the wait. The cursor stays on the last
      // column, so the next character overwrites it.
      if (pendingWrap) {
        pendingWrap = false;
      } else if (cx > 0) {
        cx--;
      }
      break;
    case 0x09:
      tabForward(1);
      break;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      linefeed();
      break;
    case 0x0D:
      carriageReturn();
      break;
    // Shift out and shift in only choose between the G1 and G0 slots; what a slot contains is set
    // by ESC ( and ESC ) in escDispatch.
    case 0x0E:
      gl = 1;
      break;
    case 0x0F:
      gl = 0;
      break;
    default:
      break;  // BEL and the rest
  }
}

void ptyModel::impl::escDispatch(const vtSequence& seq, uint8_t f) {
  if (seq.ninter == 0) {
    switch (f) {
      case '7': saveCursor(); break;
      case '8': restoreCursor(); break;
      case 'D': linefeed(); break;
      case 'E':
        carriageReturn();
        linefeed();
        break;
      case 'H':
        tabs[size_t(cx)] = 1;
        break;
      case 'M': reverseIndex(); break;
      case 'c': fullReset(); break;
      default: break;
    }
    return;
  }
  if (seq.ninter != 1) return;
  switch (seq.inter[0]) {
    case '(':
    case ')':
      // Only the designator "0" selects DEC graphics. Any other final byte, such as "B", puts the
      // slot back to ASCII.
      charset[seq.inter[0] == ')' ? 1 : 0] = f == '0' ? 1 : 0;
      break;
    case '#':
      if (f == '8') decaln();
      break;
    default:
      break;
  }
}

void ptyModel::impl::csiDispatch(const vtSequence& seq, uint8_t f) {
  if (seq.ninter == 1 && seq.privMarker == 0) {
    if (seq.inter[0] == '!' && f == 'p') softReset();
    return;  // DECRQM, DECSCUSR and the like: queries and looks only
  }
  if (seq.ninter != 0) return;
  if (seq.privMarker == '?') {
    switch (f) {
      case 'h':
      case 'l':
        for (int i = 0; i < std::max(seq.nparams, 1); i++) setMode(true, seq.param(i, 0), f == 'h');
        break;
      case 'J': eraseDisplay(seq.param(0, 0)); break;
      case 'K': eraseLine(seq.param(0, 0)); break;
      default: break;
    }
    return;
  }
  if (seq.privMarker != 0) return;
  const int W = cols(), H = rows();
  switch (f) {
    case '@': insertChars(seq.count(0)); break;
    case 'A': {
      // The top margin stops a cursor that starts at or below it, while one already above the
      // region may go on to row 0. With top = 5, moving up 10 from row 7 ends at 5, but from row 3
      // at 0.
      int limit = cy >= top ? top : 0;
      cy = std::max(cy - seq.count(0), limit);
      pendingWrap = false;
      break;
    }
    case 'B':
    case 'e': {
      // Likewise for the bottom margin: with bottom = 19 and 24 rows, a large move down from row
      // 10 ends at 19, but from row 21 at 23.
      int limit = cy <= bottom ? bottom : H - 1;
      cy = std::min(cy + seq.count(0), limit);
      pendingWrap = false;
      break;
    }
    case 'C':
    case 'a':
      cx = std::min(cx + seq.count(0), W - 1);
      pendingWrap = false;
      break;
    case 'D':
      cx = std::max(cx - seq.count(0), 0);
      pendingWrap = false;
      break;
    case 'E': {
      int limit = cy <= bottom ? bottom : H - 1;
      cy = std::min(cy + seq.count(0), limit);
      carriageReturn();
      break;
    }
    case 'F': {
      int limit = cy >= top ? top : 0;
      cy = std::max(cy - seq.count(0), limit);
      carriageReturn();
      break;
    }
    case 'G':
    case '`':
      cx = std::clamp(seq.count(0) - 1, 0, W - 1);
      pendingWrap = false;
      break;
    case 'H':
    case 'f':
      // The sequence gives the row first and counts from 1, while moveTo takes the column first
      // and counts from 0: CSI 5;10H becomes moveTo(9, 4).
      moveTo(seq.count(1) - 1, seq.count(0) - 1);
      break;
    case 'I': tabForward(seq.count(0)); break;
    case 'Z': tabBackward(seq.count(0)); break;
    case 'J': eraseDisplay(seq.param(0, 0)); break;
    case 'K': eraseLine(seq.param(0, 0)); break;
    case 'L': insertLines(seq.count(0)); break;
    case 'M': deleteLines(seq.count(0)); break;
    case 'P': deleteChars(seq.count(0)); break;
    case 'S': scrollUp(seq.count(0)); break;
    case 'T':
      // With more parameters this is xterm's mouse highlight tracking, not a scroll, so it must
      // not move the screen.
      if (seq.nparams <= 1) scrollDown(seq.count(0));
      break;
    case 'X':
      // Waiting to wrap, the cursor still stands on the last column for ECH: it erases
      // that column and ends the wait, as xterm.js (the app's terminal) does.
      pendingWrap = false;
      eraseCells(cy, cx, int(std::min<long>(long(cx) + seq.count(0), W)));
      break;
    case 'b': repeatLast(seq.count(0)); break;
    case 'd': moveTo(cx, seq.count(0) - 1); break;
    case 'g': {
      int m = seq.param(0, 0);
      if (m == 0) {
        tabs[size_t(cx)] = 0;
      } else if (m == 3) {
        std::fill(tabs.begin(), tabs.end(), 0);
      }
      break;
    }
    case 'h':
    case 'l':
      for (int i = 0; i < seq.nparams; i++) setMode(false, seq.param(i, 0), f == 'h');
      break;
    case 'm': sgr(seq); break;
    case 'r': {
      // CSI 5;20r gives top = 4 and bottom = 19 and homes the cursor. A bottom of 0 or beyond the
      // screen means the last row. A region of fewer than two rows is ignored, leaving margins and
      // cursor alone.
      int t = seq.count(0), b = seq.param(1, H);
      if (b == 0 || b > H) b = H;
      if (t < b && b <= H) {
        top = t - 1;
        bottom = b - 1;
        moveTo(0, 0);
      }
      break;
    }
    case 's':
      // With parameters this final byte sets left and right margins in xterm, so only the bare
      // form saves the cursor.
      if (seq.nparams == 0) saveCursor();
      break;
    case 'u':
      if (seq.nparams == 0) restoreCursor();
      break;
    default:
      break;  // DA, DSR and CPR are answered into a closed channel: nothing to do
  }
}

void ptyModel::impl::setMode(bool priv, int mode, bool on) {
  if (!priv) {
    if (mode == 4) insertMode = on;
    return;
  }
  switch (mode) {
    case 6:
      // Set before the move, because moveTo honours origin mode and home must be worked out under
      // the new setting.
      originMode = on;
      moveTo(0, 0);
      break;
    case 7: autowrap = on; break;
    case 25: cursorHiddenFlag = !on; break;
    case 47: switchAlt(on, false); break;
    case 1047:
      // Mode 1047 erases the alternate screen on leaving, which is its difference from 47. The
      // erase comes before the switch, while scr() still yields that screen.
      if (!on && altActive) eraseLines(0, alt.rows);
      switchAlt(on, false);
      break;
    case 1048:
      if (on) {
        saveCursor();
      } else {
        restoreCursor();
      }
      break;
    case 1049:
      if (on) {
        // Saved before the switch and restored after switching back, so both act with the main
        // screen active. The test keeps a repeated 1049 from replacing that saved position with
        // one from the alternate screen.
        if (!altActive) saveCursor();
        switchAlt(true, true);
      } else if (altActive) {
        switchAlt(false, false);
        restoreCursor();
      }
      break;
    case 1000:
    case 1002:
    // The three tracking modes share one field: the last one set wins, and resetting any of them
    // turns tracking off, even if another was set.
    case 1003: mouseMode = on ? mode : 0; break;
    case 1006: sgrMouse = on; break;
    case 2004: bracketedPaste = on; break;
    default: break;
  }
}

void ptyModel::impl::sgr(const vtSequence& seq) {
  const int* params = seq.params;
  const int nparams = seq.nparams;
  penDirty = true;
  if (nparams == 0) {
    // A hyperlink is opened and closed by OSC 8, not by SGR, so a reset carries the link id over.
    // The same holds for an explicit 0 below.
    uint32_t l = pen.link;
    pen = style{};
    pen.link = l;
    return;
  }
  auto rgbOK = [](int r, int g, int b) { return r >= 0 && r < 256 && g >= 0 && g < 256 && b >= 0 && b < 256; };
  for (int i = 0; i < nparams; i++) {
    int v = params[i] < 0 ? 0 : params[i];
    // j moves past the colon-separated subparameters of this item, so the 3 in 4:3 is read as an
    // underline style and not as italic.
    int j = i + 1;
    while (j < nparams && seq.isSub(j)) j++;
    int nsub = j - i - 1;
    const int* sub = params + i + 1;
    auto subv = [&](int k) { return sub[k] < 0 ? 0 : sub[k]; };
    switch (v) {
      case 0: {
        uint32_t l = pen.link;
        pen = style{};
        pen.link = l;
        break;
      }
      case 1: pen.attrs |= attrBold; break;
      case 2: pen.attrs |= attrFaint; break;
      case 3: pen.attrs |= attrItalic; break;
      case 4: {
        // A plain 4 is a single underline, 4:0 removes it and 4:3 makes it curly. Values above 5
        // leave the pen unchanged.
        int u = 1;
        if (nsub > 0) {
          u = subv(0);
          if (u > 5) break;
        }
        pen.attrs = uint16_t((pen.attrs & ~kUnderlineMask) | (u << kUnderlineShift));
        break;
      }
      case 5: pen.attrs |= attrSlowBlink; break;
      case 6: pen.attrs |= attrRapidBlink; break;
      case 7: pen.attrs |= attrReverse; break;
      case 8: pen.attrs |= attrConceal; break;
      case 9: pen.attrs |= attrStrike; break;
      case 21: pen.attrs = uint16_t((pen.attrs & ~kUnderlineMask) | (2 << kUnderlineShift)); break;
      case 22: pen.attrs &= uint16_t(~(attrBold | attrFaint)); break;
      case 23: pen.attrs &= uint16_t(~attrItalic); break;
      case 24: pen.attrs &= uint16_t(~kUnderlineMask); break;
      case 25: pen.attrs &= uint16_t(~(attrSlowBlink | attrRapidBlink)); break;
      case 27: pen.attrs &= uint16_t(~attrReverse); break;
      case 28: pen.attrs &= uint16_t(~attrConceal); break;
      case 29: pen.attrs &= uint16_t(~attrStrike); break;
      case 39: pen.fg = kDefaultColour; break;
      case 49: pen.bg = kDefaultColour; break;
      case 59: pen.ul = kDefaultColour; break;
      case 38:
      case 48:
      case 58: {
        colour c = 0;
        // Stays false for a colour component or index out of range; the pen then keeps its old
        // colour and the rest of the sequence is still applied.
        bool ok = false;
        if (nsub > 0) {
          int kind = subv(0);
          if (kind == 5 && nsub >= 2 && subv(1) < 256) {
            c = makeColour(ptyColour::indexed, uint32_t(subv(1)));
            ok = true;
          } else if (kind == 2 && nsub >= 4) {
            // 38:2::255:128:0 has five subparameters, the second being the empty colour-space id,
            // so red is at offset 2. 38:2:255:128:0 has four, and red is at offset 1.
            int o = nsub >= 5 ? 2 : 1;  // with or without the colour-space id
            if (rgbOK(subv(o), subv(o + 1), subv(o + 2))) {
              c = makeColour(ptyColour::rgb, uint32_t(subv(o) << 16 | subv(o + 1) << 8 | subv(o + 2)));
              ok = true;
            }
          }
        } else {
          // The semicolon form borrows the following parameters, so j must skip them. In
          // 38;5;208;1 j becomes 3, and the next item read is the 1 for bold.
          int kind = i + 1 < nparams ? params[i + 1] : -1;
          if (kind == 5) {
            if (i + 2 >= nparams) return;
            int idx = params[i + 2] < 0 ? 0 : params[i + 2];
            if (idx < 256) {
              c = makeColour(ptyColour::indexed, uint32_t(idx));
              ok = true;
            }
            // The index is skipped even when it was out of range, so it is not taken for an
            // attribute of its own.
            j = i + 3;
          } else if (kind == 2) {
            if (i + 4 >= nparams) return;
            auto pv = [&](int k) { return params[k] < 0 ? 0 : params[k]; };
            if (rgbOK(pv(i + 2), pv(i + 3), pv(i + 4))) {
              c = makeColour(ptyColour::rgb, uint32_t(pv(i + 2) << 16 | pv(i + 3) << 8 | pv(i + 4)));
              ok = true;
            }
            j = i + 5;
          } else {
            return;  // malformed: the rest of the sequence cannot be interpreted
          }
        }
        if (ok) {
          if (v == 38) {
            pen.fg = c;
          } else if (v == 48) {
            pen.bg = c;
          } else {
            pen.ul = c;
          }
        }
        break;
      }
      default:
        if (v >= 30 && v <= 37) {
          pen.fg = makeColour(ptyColour::basic, uint32_t(v - 30));
        } else if (v >= 40 && v <= 47) {
          pen.bg = makeColour(ptyColour::basic, uint32_t(v - 40));
        } else if (v >= 90 && v <= 97) {
          // Bright colours take values 8 to 15: parameter 93 gives 93 - 90 + 8 = 11.
          pen.fg = makeColour(ptyColour::basic, uint32_t(v - 90 + 8));
        } else if (v >= 100 && v <= 107) {
          pen.bg = makeColour(ptyColour::basic, uint32_t(v - 100 + 8));
        }
        break;
    }
    // The loop's own increment then lands on j, the first parameter not yet used.
    i = j - 1;
  }
}

void ptyModel::impl::oscDispatch(std::string_view s) {
  size_t semi = s.find(';');
  if (semi == std::string_view::npos || s.substr(0, semi) != "8") return;
  std::string_view rest = s.substr(semi + 1);
  // Only the first separator after the parameters counts, so a target that itself contains
  // semicolons is kept whole.
  size_t semi2 = rest.find(';');
  if (semi2 == std::string_view::npos) return;
  std::string_view params = rest.substr(0, semi2);
  std::string_view url = rest.substr(semi2 + 1);
  // An empty target closes the hyperlink. The link is part of the style, so the pen must be marked
  // dirty for later cells to get a new id.
  pen.link = url.empty() ? 0 : internLink(params, url);
  penDirty = true;
}

}  // namespace yorbe
