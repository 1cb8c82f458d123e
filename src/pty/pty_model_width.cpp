// Display widths of code points for the terminal model, from the generated range table.
#include <algorithm>

#include "pty/pty_model_impl.h"

namespace yorbe::ptymodel {

namespace {

// Widths of the Basic Multilingual Plane, two bits per code point (16 KiB), built once.
struct bmpTable {
  uint8_t bits[0x10000 / 4];
  bmpTable() {
    std::memset(bits, 0x55, sizeof bits);  // width 1 everywhere
    for (size_t i = 0; i < kWidthRangeCount; i++) {
      const widthRange& r = kWidthRanges[i];
      for (uint32_t cp = r.lo; cp <= r.hi && cp < 0x10000; cp++) {
        uint8_t& b = bits[cp >> 2];
        int sh = (cp & 3) * 2;
        b = uint8_t((b & ~(3 << sh)) | (r.width << sh));
      }
    }
  }
};

const bmpTable gBMP;

}  // namespace

int charWidth(uint32_t cp) {
  if (cp < 0x300) return 1;
  if (cp < 0x10000) return (gBMP.bits[cp >> 2] >> ((cp & 3) * 2)) & 3;
  const widthRange* end = kWidthRanges + kWidthRangeCount;
  const widthRange* it = std::upper_bound(kWidthRanges, end, cp,
                                          [](uint32_t v, const widthRange& r) { return v < r.lo; });
  if (it == kWidthRanges) return 1;
  --it;
  return cp <= it->hi ? it->width : 1;
}

}  // namespace yorbe::ptymodel
