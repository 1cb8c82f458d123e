// Arbitrary bytes on a holder or keeper connection: the frame reader, the data frame
// split and the control record decoder, as every reader of the protocol runs them.
// Whatever decodes must encode again and decode to the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "holder/holder_protocol.h"
#include "fuzz_source.h"

using namespace yorbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzSource src(std::string_view(reinterpret_cast<const char*>(data), size), 13, 61);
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
