// The first frames a stranger can send: the WebSocket auth frame, a lease file's
// contents, close-reason fitting, and the first line on a router or holder socket.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "persistent/daemon_auth.h"
#include "websocket/ws_lease.h"
#include "fuzz_source.h"

using namespace yorbe;

namespace {

class countingWriter : public rpcFrameWriter {
 public:
  status writeEvent(const rpcEvent&) override { __builtin_trap(); }
  status writeResponse(const rpcResponse& r) override {
    ++responses;
    std::string out;
    appendResponse(out, r);
    if (!parseJSON(out)) __builtin_trap();
    return {};
  }
  int responses = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto f = decodeWSAuthFrame(text)) {
    if (f->Type != "auth" || f->Token.empty()) __builtin_trap();
    wsAuthFrame t = *f;
    normalizeTerminalAuth(t);
    if (t.SessionID.empty()) __builtin_trap();
    normalizeRPCAuth(*f);
  }
  (void)decodeWSLease(text);

  std::string reason = truncateWebSocketCloseReason(text);
  if (reason.size() > 123) __builtin_trap();
  // On valid UTF-8 the cut never splits a character.
  if (toValidUTF8(text) == text && toValidUTF8(reason) != reason) __builtin_trap();

  fuzzSource src(text);
  bufferedReader reader(src, 64);
  countingWriter writer;
  bool admitted = authenticatePersistentDaemonConn(reader, writer, [](std::string_view t) {
    return persistentDaemonTokensEqual(t, "0123456789abcdef");
  });
  if (writer.responses != 1) __builtin_trap();  // exactly one reply, admitted or not
  (void)admitted;
  return 0;
}
