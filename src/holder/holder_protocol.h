// The framed protocol between router and holder, and between holder and keepers.
//
// A frame is a type byte (1 control, 2 data; others are skipped), a big-endian
// 32-bit payload length (at most 8 MiB) and the payload. A control payload is one
// JSON record; a data payload is a big-endian 32-bit stream id and terminal bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/queue.h"
#include "common/result.h"
#include "common/stream.h"
#include "common/thread_annotations.h"
#include "pty/session_endpoint.h"

namespace yorbe {

inline constexpr uint8_t holderFrameControl = 1;
inline constexpr uint8_t holderFrameData = 2;
inline constexpr uint32_t holderMaxFramePayload = 8u << 20;
inline constexpr size_t holderConnQueueFrames = 4096;
// Queued output of one stream is joined up to this size (see holderConn::writeData).
inline constexpr size_t holderDataFoldBytes = 32768;
// Output queued on a connection beyond which the session's reader waits for the
// writer (holderConn::waitForRoom) before it queues more, so that a program writes
// no faster than the far end of the chain takes its output in.
inline constexpr size_t holderConnRoomBytes = 4 << 20;
// The longest one such wait lasts: a peer that takes nothing for this long no longer
// holds the program back; its output is queued (and cut as before once full).
inline constexpr std::chrono::milliseconds holderConnRoomWait{1000};
// Input frames of one stream that a server queues (and a client may have
// unanswered): the "input_window" of an attach reply. Each input frame of such a
// stream is answered by one "input" event once it has left the queue, or at once
// with the error holderInputQueueFull when the queue was full and it was dropped.
inline constexpr int holderInputWindow = 64;
inline constexpr const char* holderInputQueueFull = "input queue full";

// The operations a client asks of a holder or a keeper, and the events a server
// sends back on its own. The table below is the one place their names are written:
// they are what travels in "op" and "event", and builds old and new talk to each
// other (a running holder adopts keepers and serves routers of a newer build), so a
// name never changes once it has shipped. A record keeps the name as it came, so an
// op this build does not know can be quoted back in the refusal.
enum class holderOp : uint8_t {
  unknown,  // a name not in the table (or none)
  create,   // holder only: make the session unless it runs
  attach,   // a stream of the session's output: replay, reply, "attached"
  detach,
  resize,
  close,  // end the session's program
  list,   // holder only: the sessions it has
  // holder only: hold a stream's output back while the router's client drains
  // (bounded; no reply is waited for), and let it flow again
  hold,
  release,
};

enum class holderEvent : uint8_t {
  none,      // a reply to a request
  attached,  // after a successful attach reply
  exit,      // the session's program has ended
  input,     // one input frame of a stream has left the server's queue (or was refused)
  unknown,   // a name not in the table: ignored
};

struct holderOpEntry {
  holderOp op;
  std::string_view name;
};
inline constexpr holderOpEntry holderOps[] = {
    {holderOp::create, "create"}, {holderOp::attach, "attach"}, {holderOp::detach, "detach"},
    {holderOp::resize, "resize"}, {holderOp::close, "close"},   {holderOp::list, "list"},
    {holderOp::hold, "hold"},     {holderOp::release, "release"},
};

struct holderEventEntry {
  holderEvent event;
  std::string_view name;
};
inline constexpr holderEventEntry holderEvents[] = {
    {holderEvent::attached, "attached"},
    {holderEvent::exit, "exit"},
    {holderEvent::input, "input"},
};

// The name on the wire ("" for unknown).
constexpr std::string_view holderOpName(holderOp op) {
  for (const auto& e : holderOps)
    if (e.op == op) return e.name;
  return {};
}
constexpr holderOp holderOpNamed(std::string_view name) {
  for (const auto& e : holderOps)
    if (e.name == name) return e.op;
  return holderOp::unknown;
}
// The name on the wire ("" for none, which makes a record a reply, and for unknown).
constexpr std::string_view holderEventName(holderEvent ev) {
  for (const auto& e : holderEvents)
    if (e.event == ev) return e.name;
  return {};
}
constexpr holderEvent holderEventNamed(std::string_view name) {
  if (name.empty()) return holderEvent::none;
  for (const auto& e : holderEvents)
    if (e.name == name) return e.event;
  return holderEvent::unknown;
}

// Every op and event between the sentinels has exactly one name.
static_assert([] {
  for (int i = static_cast<int>(holderOp::create); i <= static_cast<int>(holderOp::release); ++i)
    if (holderOpNamed(holderOpName(static_cast<holderOp>(i))) != static_cast<holderOp>(i)) return false;
  for (int i = static_cast<int>(holderEvent::attached); i < static_cast<int>(holderEvent::unknown); ++i)
    if (holderEventNamed(holderEventName(static_cast<holderEvent>(i))) != static_cast<holderEvent>(i)) return false;
  return std::size(holderOps) == static_cast<size_t>(holderOp::release) &&
         std::size(holderEvents) + 1 == static_cast<size_t>(holderEvent::unknown);
}());

// Requests, responses and events. Zero and empty fields are left out on the wire,
// so an absent key reads as zero, false or empty.
struct holderControl {
  uint64_t ID = 0;
  std::string Op;     // a name of holderOps; parse it with holderOpNamed
  std::string Event;  // a name of holderEvents, empty in a reply; holderEventNamed
  bool OK = false;
  std::string Error;
  std::string SessionID;
  uint8_t Kind = 0;
  uint64_t AnonymousID = 0;
  uint32_t StreamID = 0;
  int Cols = 0;
  int Rows = 0;
  std::string Command;
  std::string Cwd;
  int Code = 0;
  int Pid = 0;
  std::vector<holderSessionInfo> Sessions;
  // In an attach reply: input frames of the stream that may be unanswered at once
  // (zero: the server answers no input, as older builds do).
  int InputWindow = 0;
};

std::string encodeHolderControl(const holderControl& c);
// A request for op, or an event, with every other field zero.
holderControl holderRequest(holderOp op);
holderControl holderEventRecord(holderEvent ev, uint32_t streamID);
// The "input" event that answers one input frame of a stream (err: why it was dropped).
holderControl holderInputAnswer(uint32_t streamID, const char* err = nullptr);
result<holderControl> decodeHolderControl(std::string_view payload);
// The session key a record names: kind 1 is anonymous, every other kind persistent.
wsPTYSessionKey holderKeyFor(const holderControl& c);
std::string encodeHolderSessionInfo(const holderSessionInfo& i);
result<holderSessionInfo> decodeHolderSessionInfo(std::string_view text);

// Collects whole frames in memory, to be sent in one write.
class holderFrameBuffer : public byteSink {
 public:
  status write(std::string_view data) override {
    buf.append(data);
    return {};
  }
  std::string buf;
};

// Writers: header and payload as two writes; callers serialise whole frames.
status writeHolderFrame(byteSink& w, uint8_t type, std::string_view payload);
status writeHolderControl(byteSink& w, const holderControl& c);
status writeHolderData(byteSink& w, uint32_t streamID, std::string_view bytes);
// Appends a whole data frame to out, copying the bytes once (the write paths that
// send many frames in one write use it).
status appendHolderDataFrame(std::string& out, uint32_t streamID, std::string_view bytes);

// Reads one frame into payload (its capacity is reused; pass a fresh string to get
// one per frame). Returns the frame type. A header announcing more than the maximum
// fails before any payload byte is read.
result<uint8_t> readHolderFrameInto(bufferedReader& r, std::string& payload);
struct holderData {
  uint32_t streamID = 0;
  std::string_view bytes;
};
result<holderData> decodeHolderData(std::string_view payload);
// The frame at the start of buf, bytes that a reader has buffered but not yet taken,
// without copying: once buf holds its 5 header bytes, its type and payload length
// (a length over the maximum fails); once it holds the whole frame, its payload
// (pointing into buf).
struct holderFramePeek {
  bool header = false;
  bool whole = false;
  uint8_t type = 0;
  uint32_t payloadBytes = 0;
  std::string_view payload;
  size_t frameBytes() const { return size_t{5} + payloadBytes; }
};
result<holderFramePeek> peekHolderFrame(std::string_view buf);

// Not a frame on the wire: the write loop runs the hook when it reaches it.
inline constexpr uint8_t holderFrameHook = 0;

struct holderOutFrame {
  uint8_t typ = holderFrameControl;
  holderControl control;
  uint32_t streamID = 0;
  std::string data;
  std::function<void()> hook;  // typ holderFrameHook
};

// The server side of one connection: frames are queued without waiting and written
// by one write loop. A full queue (for writeData and control frames) or a failed
// write closes the connection for output; after that every frame is dropped. With
// offerData a caller may instead handle a full queue for one stream itself.
class holderConn {
 public:
  explicit holderConn(size_t capacity = holderConnQueueFrames) : out_(capacity) {}

  void enqueue(holderOutFrame f);
  void writeControl(holderControl c);
  // Copies the bytes; joins them to the last queued frame when that is output of
  // the same stream with room left.
  void writeData(uint32_t streamID, std::string_view bytes);
  // Like writeData, but a full queue refuses the bytes (false) and leaves the
  // connection open, so that the caller can deal with one stream that lags.
  bool offerData(uint32_t streamID, std::string_view bytes);
  // Takes the stream's queued output out of the queue; returns its length.
  size_t dropData(uint32_t streamID);
  // With more than holderConnRoomBytes of output in the queue, waits (up to
  // holderConnRoomWait) until the writer has brought it under half of that; true at
  // once when there is room. Once a wait has run out the
  // connection counts as stalled and later calls return false at once, until the
  // writer has brought the queue under the mark again.
  bool waitForRoom();
  // Queues fn to run on the write loop once every frame queued before it is
  // written out. False when the queue is closed or full.
  bool enqueueHook(std::function<void()> fn);
  // Called once, on whichever thread cuts the connection, when a full queue or a
  // failed write closes it (not for a plain close). Set before the write loop starts.
  void onCut(std::function<void(const std::string& why)> fn) { onCut_ = std::move(fn); }
  // Writes queued frames to fd until the connection closes; each write has 30 s.
  void writeLoop(int fd);
  // Closes for output, once. The socket stays open for its reader.
  void close();
  bool closed() const { return done_.fired(); }
  oneShot& done() { return done_; }

 private:
  void cut(const std::string& why);

  void tookData(size_t bytes);

  boundedQueue<holderOutFrame> out_;
  oneShot done_;
  // Output bytes queued; readers waiting for room; whether a wait ran out.
  std::atomic<size_t> queuedData_{0};
  std::atomic<int> roomWaiters_{0};
  std::atomic<bool> stalled_{false};
  checkedMutex roomMu_;
  checkedCondition roomCv_;
  std::function<void(const std::string&)> onCut_;
};

}  // namespace yorbe
