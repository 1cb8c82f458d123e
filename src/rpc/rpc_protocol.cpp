/*
 * Encodes responses and events as one-line JSON objects and splits the input into lines. The
 * append functions only grow a caller's string; stdioFrameWriter adds the LF, then writes and
 * flushes under mu, so frames from several threads do not mix on the stream. On the input side
 * readRPCFrame joins the pieces of a line up to a limit and uses discardUntilNewline to get past a
 * longer one.
 */
#include "rpc/rpc_protocol.h"

#include <cstdio>

#include "common/base64.h"

namespace yorbe {

rpcResponse rpcOK(const json::value* id, json::value result) {
  rpcResponse r;
  if (id && !id->is_null()) r.ID = *id;
  r.OK = true;
  r.Result = std::move(result);
  return r;
}

rpcResponse rpcFail(const json::value* id, std::string code, std::string message) {
  rpcResponse r;
  if (id && !id->is_null()) r.ID = *id;
  r.OK = false;
  r.Error = rpcError{std::move(code), std::move(message)};
  return r;
}

namespace {

void appendID(std::string& out, const json::value& id) {
  // Ids are numbers in double precision on the wire: 1.0 echoes as 1, 2^64 as 18446744073709552000.
  switch (id.kind()) {
    case json::kind::int64:
      // Integers above 2^53 lose precision here: 9007199254740993 is echoed with the value
      // 9007199254740992.
      appendJSONDouble(out, static_cast<double>(id.get_int64()));
      break;
    case json::kind::uint64:
      appendJSONDouble(out, static_cast<double>(id.get_uint64()));
      break;
    default:
      appendJSON(out, id, keyOrder::sorted);
  }
}

// Writes its own leading comma, so another member must already precede it, and puts key in
// unescaped, so key must be plain text.
void field(std::string& out, const char* key, const std::string& v) {
  if (v.empty()) return;
  out += ",\"";
  out += key;
  out += "\":";
  appendJSONString(out, v);
}

}  // namespace

void appendResponse(std::string& out, const rpcResponse& r) {
  out += '{';
  if (r.ID && !r.ID->is_null()) {
    out += "\"id\":";
    appendID(out, *r.ID);
    // The comma can be written here because ok follows in every response.
    out += ',';
  }
  out += r.OK ? "\"ok\":true" : "\"ok\":false";
  if (r.Result) {
    out += ",\"result\":";
    appendJSON(out, *r.Result, r.ResultInWireOrder ? keyOrder::stored : keyOrder::sorted);
  }
  if (r.Error) {
    out += ",\"error\":{\"code\":";
    appendJSONString(out, r.Error->Code);
    out += ",\"message\":";
    appendJSONString(out, r.Error->Message);
    out += '}';
  }
  out += '}';
}

void appendEvent(std::string& out, const rpcEvent& e) {
  out += "{\"event\":";
  appendJSONString(out, e.Event);
  field(out, "stream_id", e.StreamID);
  field(out, "session_id", e.SessionID);
  field(out, "attachment_id", e.AttachmentID);
  field(out, "attachment_token", e.AttachmentToken);
  if (!e.DataBase64.empty()) {
    field(out, "data_base64", e.DataBase64);
  } else if (!e.DataBytes.empty()) {
    // The base64 alphabet has no character that JSON escapes, so the payload goes in without
    // appendJSONString. DataBytes is a view, and its bytes must stay alive until this point.
    out += ",\"data_base64\":\"";
    base64AppendEncode(out, e.DataBytes);
    out += '"';
  }
  field(out, "message", e.Message);
  field(out, "error", e.Error);
  field(out, "watch_id", e.WatchID);
  field(out, "cwd", e.Cwd);
  field(out, "foreground", e.Foreground);
  out += '}';
}

status stdioFrameWriter::writeJSONFrame(std::string& encoded) {
  // The LF is added to the caller's own string.
  encoded += '\n';
  std::lock_guard lk(mu);
  if (auto st = writer.write(encoded); !st) return st;
  return writer.flush();
}

status stdioFrameWriter::writeEvent(const rpcEvent& e) {
  // Encoded into a buffer that the writing thread keeps, so a stream of output events
  // costs no allocation per event; a large replay frame does not pin its size.
  constexpr size_t keptBytes = 256 * 1024;
  thread_local std::string frame;
  frame.clear();
  appendEvent(frame, e);
  frame += '\n';
  status st;
  {
    // Encoding is done before the lock is taken, so a large event holds up other writers only
    // while it is written.
    std::lock_guard lk(mu);
    st = writer.write(frame);
    if (st) st = writer.flush();
  }
  if (frame.capacity() > keptBytes) std::string().swap(frame);
  return st;
}

status stdioFrameWriter::writeResponse(const rpcResponse& r) {
  std::string out;
  appendResponse(out, r);
  return writeJSONFrame(out);
}

status stdioFrameWriter::flush() {
  std::lock_guard lk(mu);
  return writer.flush();
}

status discardUntilNewline(bufferedReader& r) {
  for (;;) {
    auto p = r.readPiece();
    switch (p.st) {
      case pieceStatus::line:
        return {};
      case pieceStatus::bufferFull:
        continue;
      case pieceStatus::eof:
        // readRPCFrame compares this text to tell end of input from a read failure; change both
        // together.
        return fail("EOF");
      case pieceStatus::error:
        return std::unexpected(p.err);
    }
  }
}

frameRead readRPCFrame(bufferedReader& r, size_t max) {
  frameRead out;
  out.bytes.reserve(1024);
  for (;;) {
    auto p = r.readPiece();
    // Checked before the append, so bytes never grows past max: with max 10 and 8 bytes held, a
    // 3-byte piece would make 11, and the line is dropped.
    if (!p.bytes.empty() && out.bytes.size() + p.bytes.size() > max) {
      out.bytes.clear();
      out.bytes.shrink_to_fit();
      if (p.st == pieceStatus::bufferFull) {
        auto st = discardUntilNewline(r);
        // End of input inside the over-long line still counts as oversize, so the request gets a
        // reply.
        if (!st && st.error().msg != "EOF") {
          out.err = st.error();
          return out;
        }
      } else if (p.st == pieceStatus::error) {
        out.err = p.err;
        return out;
      }
      out.oversize = true;
      return out;
    }
    out.bytes.append(p.bytes);
    switch (p.st) {
      case pieceStatus::bufferFull:
        continue;
      case pieceStatus::line:
        return out;
      case pieceStatus::eof:
        // A last line without LF is returned as a frame; eof is set only when there is nothing to
        // return.
        if (out.bytes.empty()) out.eof = true;
        return out;
      case pieceStatus::error:
        out.bytes.clear();
        out.err = p.err;
        return out;
    }
  }
}

}  // namespace yorbe
