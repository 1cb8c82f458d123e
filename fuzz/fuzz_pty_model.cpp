// Fuzzes the terminal model: arbitrary output bytes interleaved with resizes (down to 1x1
// and up to 65535 columns) and scrollback cap changes. After every step the cursor must
// be inside the screen; the replay must always render and, fed into a fresh model, never
// fault either.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal/pty_model.h"

namespace {

void check(const yorbe::ptyModel& m) {
  if (m.cols() < 1 || m.rows() < 1 || m.cursorCol() < 0 || m.cursorCol() >= m.cols() || m.cursorRow() < 0 ||
      m.cursorRow() >= m.rows()) {
    std::abort();
  }
}

// Sizes kept small enough to render quickly, plus the extremes.
void pickSize(uint8_t a, uint8_t b, int& cols, int& rows) {
  switch (a % 8) {
    case 0: cols = 1; rows = 1; break;
    case 1: cols = 65535; rows = 1 + b % 2; break;
    case 2: cols = 1; rows = 1 + b * 4; break;
    case 3: cols = 0; rows = -1; break;  // out of range: defaults
    default: cols = 1 + (a >> 3) * 4 + b % 4; rows = 1 + b % 60; break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int cols, rows;
  pickSize(data[0], data[1], cols, rows);
  yorbe::ptyModel m(cols, rows);
  m.setScrollbackCap(50);
  size_t i = 2;
  while (i < size) {
    uint8_t op = data[i++];
    if (op == 0xFE && i + 2 <= size) {
      pickSize(data[i], data[i + 1], cols, rows);
      i += 2;
      m.resize(cols, rows);
    } else if (op == 0xFD && i < size) {
      m.setScrollbackCap(data[i++] % 64);
    } else {
      size_t len = std::min<size_t>(size - i, 1 + op % 64);
      m.write(std::string_view(reinterpret_cast<const char*>(data + i), len));
      i += len;
    }
    check(m);
  }
  std::optional<std::string> replay = yorbe::renderSessionReplay(m);
  if (!replay) std::abort();
  if (size_t(m.cols()) * size_t(m.rows()) <= 65536) {
    yorbe::ptyModel copy(m.cols(), m.rows());
    copy.setScrollbackCap(50);
    copy.write(*replay);
    check(copy);
    if (copy.altScreenActive() != m.altScreenActive() || copy.cursorRow() != m.cursorRow() ||
        copy.cursorCol() != m.cursorCol()) {
      std::abort();
    }
  }
  return 0;
}
