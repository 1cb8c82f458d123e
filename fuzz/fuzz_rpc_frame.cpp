// Arbitrary bytes on a connection's input: framing, request decoding and dispatch of
// the methods that touch nothing outside the process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "rpc/rpc_protocol.h"
#include "rpc/rpc_server.h"
#include "fuzz_source.h"

using namespace yorbe;

namespace {

// Every response must encode to one line of valid JSON.
class checkingWriter : public rpcFrameWriter {
 public:
  // Events pass unchecked; only responses are encoded here.
  status writeEvent(const rpcEvent&) override { return {}; }
  status writeResponse(const rpcResponse& r) override {
    std::string out;
    appendResponse(out, r);
    if (out.find('\n') != std::string::npos || !parseJSON(out)) __builtin_trap();
    return {};
  }
};

bool sideEffectFree(std::string_view m) {
  // With position 0, rfind tests the start only: "fs.read" is refused, "xfs.read" is let through.
  for (const char* prefix : {"pty.", "session.", "proxy.", "fs.", "git."})
    if (m.rfind(prefix, 0) == 0) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The step caps a read by its position: 1 byte at 0, 8 at 1, 64 at 9.
  fuzzSource src(std::string_view(reinterpret_cast<const char*>(data), size), 7, 97);
  bufferedReader reader(src, 64);
  checkingWriter writer;
  rpcServer srv(nullptr, false, writer);
  for (;;) {
    frameRead fr = readRPCFrame(reader, 256);
    if (fr.err || fr.eof) break;
    if (fr.oversize) {
      // An oversize frame must come without bytes, and reading then goes on with the next frame.
      if (!fr.bytes.empty()) __builtin_trap();
      continue;
    }
    // Measured before the line ending is stripped, so the ending counts towards the 256 bytes.
    if (fr.bytes.size() > 256) __builtin_trap();
    std::string_view line = fr.bytes;
    // The "\n" has to go first: "x\r\n" becomes "x\r" and then "x".
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto req = decodeRPCRequest(line);
    if (!req || !sideEffectFree(req->Method)) continue;
    // An absent ID or Params is passed as null; the other pointers reach into req, which outlives
    // the call.
    auto resp = srv.handleRequest(req->ID ? &*req->ID : nullptr, req->Method, req->Params ? &*req->Params : nullptr);
    (void)writer.writeResponse(resp);
  }
  return 0;
}
