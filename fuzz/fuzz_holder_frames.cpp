// Arbitrary bytes on a holder or keeper connection: the frame reader, the data frame
// split and the control record decoder, as every reader of the protocol runs them.
// Whatever decodes must encode again and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "holder/holder_protocol.h"

using namespace yorbe;

namespace {

class bytesSource : public byteSource {
 public:
  bytesSource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min({n, n_ - pos_, size_t{1} + (pos_ * 13) % 61});
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bytesSource src(data, size);
  bufferedReader reader(src, 128);
  std::string payload;
  for (;;) {
    auto t = readHolderFrameInto(reader, payload);
    if (!t) break;
    if (payload.size() > holderMaxFramePayload) __builtin_trap();
    if (*t == holderFrameData) {
      auto d = decodeHolderData(payload);
      if (!d != (payload.size() < 4)) __builtin_trap();
      if (d) {
        holderFrameBuffer s;
        if (!writeHolderData(s, d->streamID, d->bytes)) __builtin_trap();
        if (s.buf.substr(5) != payload) __builtin_trap();
      }
    } else if (*t == holderFrameControl) {
      auto c = decodeHolderControl(payload);
      if (!c) continue;
      std::string again = encodeHolderControl(*c);
      auto back = decodeHolderControl(again);
      if (!back || encodeHolderControl(*back) != again) __builtin_trap();
      (void)holderKeyFor(*c);
    }
  }
  return 0;
}
