// The keeper's query scanner on output cut anywhere, also as it arrives in holder
// data frames: the scanner's state is carried from frame to frame as in the keeper.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "holder/holder_protocol.h"
#include "holder/keeper_query.h"
#include "fuzz_source.h"

using namespace yorbe;

namespace {

// Every reply is one of the table's, so it starts with ESC and ends in 'c', 'n',
// 'R', BEL or ST.
void checkReplies(const std::string& r) {
  if (r.empty()) return;
  if (r[0] != '\x1b') __builtin_trap();
  char last = r.back();
  if (last != 'c' && last != 'n' && last != 'R' && last != '\x07' && last != '\\') __builtin_trap();
}

// What is held back is the start of a query: ESC and at most seven more bytes.
void checkCarry(const queryScanner& s) {
  const std::string& c = s.carry();
  if (c.empty()) return;
  if (c[0] != '\x1b' || c.size() > 7) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.empty()) return 0;
  // First byte: chunk length for the direct run.
  size_t step = static_cast<unsigned char>(in[0]) % 16 + 1;
  std::string_view body = in.substr(1);

  queryScanner whole;
  std::string expected = whole.scan(body);
  checkReplies(expected);
  checkCarry(whole);

  queryScanner cut;
  std::string got;
  for (size_t pos = 0; pos < body.size(); pos += step) {
    got += cut.scan(body.substr(pos, step));
    checkCarry(cut);
  }
  // Cutting never changes what is answered, nor what is left over.
  if (got != expected || cut.carry() != whole.carry()) __builtin_trap();

  // The same bytes read as holder frames; data frames feed one scanner in turn.
  fuzzSource src(body);
  bufferedReader reader(src, 4096);
  std::string payload;
  queryScanner framed;
  for (int frames = 0; frames < 256; ++frames) {
    auto typ = readHolderFrameInto(reader, payload);
    if (!typ) break;
    if (*typ != holderFrameData) continue;
    auto d = decodeHolderData(payload);
    if (!d) continue;
    checkReplies(framed.scan(d->bytes));
    checkCarry(framed);
  }
  return 0;
}
