// The records of the RPC protocol and the frame writers that put them on the wire.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/strings.h"
#include "common/result.h"
#include "common/stream.h"

namespace yorbe {

inline constexpr size_t maxRPCFrameBytes = 4194304;

struct rpcError {
  std::string Code;
  std::string Message;
};

struct rpcResponse {
  std::optional<json::value> ID;  // omitted when absent or null
  bool OK = false;
  std::optional<json::value> Result;
  std::optional<rpcError> Error;
  // The result's keys, at every level, are already in their wire order (top-level keys
  // sorted, records in their field order) and are written as stored.
  bool ResultInWireOrder = false;
};

struct rpcEvent {
  std::string Event;
  std::string StreamID;
  std::string SessionID;
  std::string AttachmentID;
  std::string AttachmentToken;
  std::string DataBase64;
  // Raw payload, base64-encoded straight into the frame when DataBase64 is empty.
  std::string_view DataBytes;
  std::string Message;
  std::string Error;
  std::string WatchID;
  std::string Cwd;
  std::string Foreground;
};

rpcResponse rpcOK(const json::value* id, json::value result);
rpcResponse rpcFail(const json::value* id, std::string code, std::string message);

// Compact encodings in the fixed field order; result keys sorted.
void appendResponse(std::string& out, const rpcResponse& r);
void appendEvent(std::string& out, const rpcEvent& e);

class rpcFrameWriter {
 public:
  virtual ~rpcFrameWriter() = default;
  virtual status writeEvent(const rpcEvent& e) = 0;
  virtual status writeResponse(const rpcResponse& r) = 0;
};

// Frames over a buffered byte stream, one line each, flushed per frame.
class stdioFrameWriter : public rpcFrameWriter {
 public:
  explicit stdioFrameWriter(byteSink& sink, size_t bufSize = 4096) : writer(sink, bufSize) {}
  status writeEvent(const rpcEvent& e) override;
  status writeResponse(const rpcResponse& r) override;
  // Writes one already-encoded frame (without its LF).
  status writeJSONFrame(std::string& encoded);
  status flush();

  std::mutex mu;
  bufferedWriter writer;
};

struct frameRead {
  std::string bytes;
  bool oversize = false;
  bool eof = false;  // end of input with nothing read
  std::optional<error> err;
};

// Reads one line of at most max bytes (LF included). An over-long line is consumed and
// reported as oversize without being stored.
frameRead readRPCFrame(bufferedReader& r, size_t max);
// Skips to just after the next LF; false with eof/err set when the input ends first.
status discardUntilNewline(bufferedReader& r);


}  // namespace yorbe
