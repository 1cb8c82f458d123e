// Display widths of code points for the terminal model, from the generated range table.
#include <algorithm>

#include "terminal/pty_model_impl.h"

namespace yorbe::ptymodel {

uint8_t gBMPWidths[0x10000 / 4];

namespace {

struct bmpInit {
  bmpInit() {
    std::memset(gBMPWidths, 0x55, sizeof gBMPWidths);  // width 1 everywhere
    for (size_t i = 0; i < kWidthRangeCount; i++) {
      const widthRange& r = kWidthRanges[i];
      for (uint32_t cp = r.lo; cp <= r.hi && cp < 0x10000; cp++) {
        uint8_t& b = gBMPWidths[cp >> 2];
        int sh = (cp & 3) * 2;
        b = uint8_t((b & ~(3 << sh)) | (r.width << sh));
      }
    }
  }
};
const bmpInit gInit;

}  // namespace

int charWidthAstral(uint32_t cp) {
  const widthRange* end = kWidthRanges + kWidthRangeCount;
  const widthRange* it = std::upper_bound(kWidthRanges, end, cp,
                                          [](uint32_t v, const widthRange& r) { return v < r.lo; });
  if (it == kWidthRanges) return 1;
  --it;
  return cp <= it->hi ? it->width : 1;
}

}  // namespace yorbe::ptymodel
