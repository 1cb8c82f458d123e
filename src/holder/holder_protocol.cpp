/*
 * Converts control records and terminal output to length-prefixed frames and back, and runs the
 * queued output side of a server connection. Decoding checks a frame's length before its payload
 * is used, and a field of the wrong type fails the whole record. On a connection, callers put
 * frames into one bounded queue and writeLoop drains it, packing the ready frames into a single
 * socket write. The count of queued output bytes links the two sides: queuing raises it, writing
 * or dropping lowers it, and waitForRoom holds session readers back while it is high. Once done_
 * has fired, nothing more is queued and both the write loop and the waiting readers go on.
 */
#include "holder/holder_protocol.h"

#include <limits>

#include "common/json.h"
#include "common/socket.h"
#include "pty/output_cork.h"

namespace yorbe {

namespace {

// Most significant byte first, whatever the host's byte order: 258 is stored as the bytes 0, 0, 1,
// 2.
void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  // The step through unsigned char stops sign extension where char is signed: a byte 0x80 must
  // count as 128, not as 0xFFFFFF80, which would overwrite the higher bytes when combined.
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Relies on out holding just "{" before the first key: at size 1 no comma is written, at any
// greater size one is. The name is not escaped, so it must be a plain literal.
void key(std::string& out, std::string_view k) {
  out += out.size() > 1 ? ",\"" : "\"";
  out += k;
  out += "\":";
}

void appendInfo(std::string& out, const holderSessionInfo& i) {
  out += "{\"session_id\":";
  appendJSONString(out, i.SessionID);
  out += ",\"kind\":" + std::to_string(i.Kind);
  out += ",\"anonymous_id\":" + std::to_string(i.Anonymous);
  out += ",\"pid\":" + std::to_string(i.Pid);
  out += ",\"cols\":" + std::to_string(i.Cols);
  out += ",\"rows\":" + std::to_string(i.Rows);
  // The optional keeps "not known" apart from zero: a value of 0 is written as 0, while an unset
  // one leaves the key out. The other fields are written even when zero, unlike in
  // encodeHolderControl.
  if (i.RecordedBytes) out += ",\"recorded_bytes\":" + std::to_string(*i.RecordedBytes);
  out += "}";
}

// A number field: absent is zero; anything but an integral number in range fails.
template <typename T>
bool readNumber(const json::object& o, std::string_view name, T& out) {
  auto it = o.find(name);
  // An absent or null field leaves out as the caller initialised it, so the zero comes from the
  // record's default member values.
  if (it == o.end() || it->value().is_null()) return true;
  const json::value& v = it->value();
  // The parsed value may hold a non-negative number as signed or unsigned, so both forms are
  // accepted. For the 8-bit kind, 255 passes while 256 and -1 fail rather than wrap.
  if constexpr (std::is_unsigned_v<T>) {
    if (v.is_uint64()) {
      if (v.get_uint64() > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v.get_uint64());
      return true;
    }
    if (v.is_int64()) {
      // The sign is tested before the cast: for a 64-bit target, -1 would otherwise become the
      // largest value and pass the range check.
      if (v.get_int64() < 0 || static_cast<uint64_t>(v.get_int64()) > std::numeric_limits<T>::max()) return false;
      out = static_cast<T>(v.get_int64());
      return true;
    }
    return false;
  } else {
    auto n = jsonIntegral(v);
    if (!n || *n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(*n);
    return true;
  }
}

bool readString(const json::object& o, std::string_view name, std::string& out) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

bool readOptionalNumber(const json::object& o, std::string_view name, std::optional<int64_t>& out) {
  auto it = o.find(name);
  if (it == o.end() || it->value().is_null()) return true;
  // Read into a local first, so that out is set only by a valid number and stays empty for an
  // absent, null or bad one.
  int64_t n = 0;
  if (!readNumber(o, name, n)) return false;
  out = n;
  return true;
}

// Stops at the first bad field, which leaves i partly filled; both callers discard it on false.
bool readInfo(const json::value& v, holderSessionInfo& i) {
  if (!v.is_object()) return false;
  const auto& o = v.get_object();
  return readString(o, "session_id", i.SessionID) && readNumber(o, "kind", i.Kind) &&
         readNumber(o, "anonymous_id", i.Anonymous) && readNumber(o, "pid", i.Pid) && readNumber(o, "cols", i.Cols) &&
         readNumber(o, "rows", i.Rows) && readOptionalNumber(o, "recorded_bytes", i.RecordedBytes);
}

}  // namespace

holderControl holderRequest(holderOp op) {
  holderControl c;
  c.Op = holderOpName(op);
  return c;
}

holderControl holderEventRecord(holderEvent ev, uint32_t streamID) {
  holderControl c;
  c.Event = holderEventName(ev);
  c.StreamID = streamID;
  return c;
}

// With a null err the Error field stays empty and is left off the wire, which is how the client
// tells an accepted frame from a dropped one.
holderControl holderInputAnswer(uint32_t streamID, const char* err) {
  holderControl ev = holderEventRecord(holderEvent::input, streamID);
  if (err) ev.Error = err;
  return ev;
}

// The exit event of stream 7 with code 0 becomes {"event":"exit","stream_id":7}: the zero code is
// omitted and the decoder's default restores it. Negative numbers are kept, since only an exact
// zero is skipped.
std::string encodeHolderControl(const holderControl& c) {
  std::string out = "{";
  auto str = [&](std::string_view k, const std::string& v) {
    if (v.empty()) return;
    key(out, k);
    appendJSONString(out, v);
  };
  auto num = [&](std::string_view k, auto v) {
    if (v == 0) return;
    key(out, k);
    out += std::to_string(v);
  };
  num("id", c.ID);
  str("op", c.Op);
  str("event", c.Event);
  if (c.OK) {
    key(out, "ok");
    out += "true";
  }
  str("error", c.Error);
  str("session_id", c.SessionID);
  num("kind", static_cast<unsigned>(c.Kind));
  num("anonymous_id", c.AnonymousID);
  num("stream_id", c.StreamID);
  num("cols", c.Cols);
  num("rows", c.Rows);
  str("command", c.Command);
  str("cwd", c.Cwd);
  num("code", c.Code);
  num("pid", c.Pid);
  if (!c.Sessions.empty()) {
    key(out, "sessions");
    out += "[";
    for (size_t i = 0; i < c.Sessions.size(); ++i) {
      if (i) out += ",";
      appendInfo(out, c.Sessions[i]);
    }
    out += "]";
  }
  num("input_window", c.InputWindow);
  out += "}";
  return out;
}

// Keys that are not looked up here are ignored, so a peer may send additional fields without its
// record being refused.
result<holderControl> decodeHolderControl(std::string_view payload) {
  auto v = parseJSON(payload);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("holder control record is not an object");
  const auto& o = v->get_object();
  holderControl c;
  bool ok = readNumber(o, "id", c.ID) && readString(o, "op", c.Op) && readString(o, "event", c.Event) &&
            readString(o, "error", c.Error) && readString(o, "session_id", c.SessionID) &&
            readNumber(o, "kind", c.Kind) && readNumber(o, "anonymous_id", c.AnonymousID) &&
            readNumber(o, "stream_id", c.StreamID) && readNumber(o, "cols", c.Cols) && readNumber(o, "rows", c.Rows) &&
            readString(o, "command", c.Command) && readString(o, "cwd", c.Cwd) && readNumber(o, "code", c.Code) &&
            readNumber(o, "pid", c.Pid) && readNumber(o, "input_window", c.InputWindow);
  // Testing ok first skips this field and the sessions once an earlier one has failed, so the
  // single error below covers them all.
  if (auto it = o.find("ok"); ok && it != o.end() && !it->value().is_null()) {
    if (!it->value().is_bool()) ok = false;
    else c.OK = it->value().get_bool();
  }
  if (auto it = o.find("sessions"); ok && it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) {
      ok = false;
    } else {
      for (const auto& e : it->value().get_array()) {
        holderSessionInfo i;
        if (!readInfo(e, i)) {
          ok = false;
          break;
        }
        c.Sessions.push_back(std::move(i));
      }
    }
  }
  if (!ok) return fail("holder control record has a field of the wrong type");
  return c;
}

// The anonymous id is forced to zero for a persistent session, so that two records naming the same
// session give equal keys whatever id they carry.
wsPTYSessionKey holderKeyFor(const holderControl& c) {
  if (c.Kind == wsPTYSessionAnonymous) return {wsPTYSessionAnonymous, c.SessionID, c.AnonymousID};
  return {wsPTYSessionPersistent, c.SessionID, 0};
}

std::string encodeHolderSessionInfo(const holderSessionInfo& i) {
  std::string out;
  appendInfo(out, i);
  return out;
}

result<holderSessionInfo> decodeHolderSessionInfo(std::string_view text) {
  auto v = parseJSON(text);
  if (!v) return std::unexpected(v.error());
  holderSessionInfo i;
  if (!readInfo(*v, i)) return fail("session info record has a field of the wrong type");
  return i;
}

status writeHolderFrame(byteSink& w, uint8_t type, std::string_view payload) {
  // Checked before the first write, so a refused frame leaves no stray header that would put the
  // reader out of step. A payload of exactly the maximum is allowed.
  if (payload.size() > holderMaxFramePayload) return fail("holder frame payload too large: " + std::to_string(payload.size()));
  char hdr[5];
  hdr[0] = static_cast<char>(type);
  putU32(hdr + 1, static_cast<uint32_t>(payload.size()));
  if (auto st = w.write(std::string_view(hdr, 5)); !st) return st;
  if (payload.empty()) return {};
  return w.write(payload);
}

status writeHolderControl(byteSink& w, const holderControl& c) {
  return writeHolderFrame(w, holderFrameControl, encodeHolderControl(c));
}

status appendHolderDataFrame(std::string& out, uint32_t streamID, std::string_view bytes) {
  // The length on the wire includes the 4 bytes of the stream id: 3 bytes of output give a length
  // of 7 and a frame of 12 bytes. The terminal bytes may therefore be at most the maximum payload
  // less 4.
  const size_t payload = bytes.size() + 4;
  if (payload > holderMaxFramePayload) return fail("holder frame payload too large: " + std::to_string(payload));
  char hdr[9];
  hdr[0] = static_cast<char>(holderFrameData);
  putU32(hdr + 1, static_cast<uint32_t>(payload));
  putU32(hdr + 5, streamID);
  out.append(hdr, sizeof hdr);
  out.append(bytes);
  return {};
}

status writeHolderData(byteSink& w, uint32_t streamID, std::string_view bytes) {
  std::string frame;
  if (auto st = appendHolderDataFrame(frame, streamID, bytes); !st) return st;
  // Header and payload as two writes, like every frame.
  std::string_view all(frame);
  if (auto st = w.write(all.substr(0, 5)); !st) return st;
  return w.write(all.substr(5));
}

// Unknown types are returned like the others, with their payload consumed, so the caller can skip
// them and the next read still starts at a header.
result<uint8_t> readHolderFrameInto(bufferedReader& r, std::string& payload) {
  char hdr[5];
  if (auto st = r.readFull(hdr, 5); !st) return std::unexpected(st.error());
  uint32_t n = getU32(hdr + 1);
  // The limit also bounds the resize below; without it, a 32-bit length could demand almost 4 GiB.
  if (n > holderMaxFramePayload)
    return fail("holder frame length " + std::to_string(n) + " exceeds max " + std::to_string(holderMaxFramePayload));
  payload.resize(n);
  if (n > 0) {
    if (auto st = r.readFull(payload.data(), n); !st) return std::unexpected(st.error());
  }
  return static_cast<uint8_t>(hdr[0]);
}

result<holderFramePeek> peekHolderFrame(std::string_view buf) {
  holderFramePeek f;
  if (buf.size() < 5) return f;
  f.header = true;
  f.type = static_cast<uint8_t>(buf[0]);
  f.payloadBytes = getU32(buf.data() + 1);
  if (f.payloadBytes > holderMaxFramePayload)
    return fail("holder frame length " + std::to_string(f.payloadBytes) + " exceeds max " +
                std::to_string(holderMaxFramePayload));
  // The subtraction cannot wrap, because fewer than 5 bytes returned above. With a payload length
  // of 7, whole is set once buf holds 12 bytes; until then only the header fields are valid.
  if (buf.size() - 5 < f.payloadBytes) return f;
  f.whole = true;
  f.payload = buf.substr(5, f.payloadBytes);
  return f;
}

// The returned bytes point into payload, so they are valid only while it is unchanged. A payload
// of exactly 4 bytes is valid and carries no output.
result<holderData> decodeHolderData(std::string_view payload) {
  if (payload.size() < 4) return fail("holder data frame too short: " + std::to_string(payload.size()));
  return holderData{getU32(payload.data()), payload.substr(4)};
}

void holderConn::enqueue(holderOutFrame f) {
  if (done_.fired()) return;
  // Only output counts towards the room limit; control frames and hooks add nothing, which matches
  // what writeLoop and dropData later subtract.
  const size_t bytes = f.typ == holderFrameData ? f.data.size() : 0;
  queuedData_.fetch_add(bytes, std::memory_order_relaxed);
  if (!out_.tryOffer(std::move(f))) cut("its queue of " + std::to_string(out_.capacity()) + " frames is full");
}

// Closes before it reports, so the callback already finds the connection closed. After a plain
// close it returns early and reports nothing.
void holderConn::cut(const std::string& why) {
  if (done_.fired()) return;
  close();
  if (onCut_) onCut_(why);
}

bool holderConn::offerData(uint32_t streamID, std::string_view bytes) {
  if (done_.fired()) return true;  // nothing goes out any more; not a lag
  // Counted first: the writer may take the bytes before this returns.
  queuedData_.fetch_add(bytes.size(), std::memory_order_relaxed);
  // Only the last queued frame may grow, so output never moves ahead of a control frame or another
  // stream's output. With 30000 bytes in the tail, 2000 more join it, but 3000 would pass 32768
  // and start a new frame.
  bool queued = out_.tryMergeOrOffer(
      [&](holderOutFrame& tail) {
        if (tail.typ != holderFrameData || tail.streamID != streamID ||
            tail.data.size() + bytes.size() > holderDataFoldBytes)
          return false;
        tail.data.append(bytes);
        return true;
      },
      [&] {
        holderOutFrame f;
        f.typ = holderFrameData;
        f.streamID = streamID;
        f.data.assign(bytes);
        return f;
      });
  // The refused bytes were counted above and must be taken off again, or waitForRoom would see
  // output that is not in the queue.
  if (!queued) tookData(bytes.size());
  return queued;
}

void holderConn::tookData(size_t bytes) {
  if (bytes == 0) return;
  // Sequentially consistent with the waiter's count and look at the queue: either it
  // sees these bytes gone, or this sees it waiting.
  size_t left = queuedData_.fetch_sub(bytes) - bytes;
  // Waiting readers go on once half the mark is free, so that each wake-up is
  // followed by many chunks rather than one.
  if (left >= holderConnRoomBytes / 2) return;
  // Falling below half the mark also ends the stalled state, so later calls of waitForRoom may
  // wait again.
  stalled_.store(false, std::memory_order_relaxed);
  if (roomWaiters_.load() > 0) {
    // A waiter holds this lock from its check of the count until it sleeps, so taking it here
    // keeps the notification from falling between the two and being lost.
    checkedLock lk(roomMu_);
    roomCv_.notifyAll();
  }
}

// Waiting starts at the full mark but ends below half of it: with 3 MiB queued the call returns at
// once, while with 5 MiB it waits until less than 2 MiB is left, the connection closes or the time
// runs out.
bool holderConn::waitForRoom() {
  if (queuedData_.load(std::memory_order_relaxed) < holderConnRoomBytes || done_.fired()) return true;
  // After one wait has run out, further calls do not each spend another full wait on a peer that
  // takes nothing.
  if (stalled_.load(std::memory_order_relaxed)) return false;
  auto room = [&] { return queuedData_.load() < holderConnRoomBytes / 2 || done_.fired(); };
  checkedUniqueLock lk(roomMu_);
  // Announced before the predicate first reads the count. In the other order, tookData could see
  // no waiter while this thread still saw the old count, and the wake-up would be missed.
  roomWaiters_.fetch_add(1);
  bool ok = roomCv_.waitFor(lk, holderConnRoomWait, room);
  roomWaiters_.fetch_sub(1);
  if (!ok) stalled_.store(true, std::memory_order_relaxed);
  return ok;
}

// Reaches only frames still in the queue; those writeLoop has already taken into its batch are
// still sent and are subtracted there.
size_t holderConn::dropData(uint32_t streamID) {
  size_t bytes = 0;
  out_.removeIf([&](const holderOutFrame& f) {
    if (f.typ != holderFrameData || f.streamID != streamID) return false;
    bytes += f.data.size();
    return true;
  });
  // Dropping counts as progress like writing does, so it can wake readers that wait for room.
  tookData(bytes);
  return bytes;
}

bool holderConn::enqueueHook(std::function<void()> fn) {
  if (done_.fired()) return false;
  holderOutFrame f;
  f.typ = holderFrameHook;
  f.hook = std::move(fn);
  return out_.tryOffer(std::move(f));
}

void holderConn::writeControl(holderControl c) {
  holderOutFrame f;
  f.typ = holderFrameControl;
  f.control = std::move(c);
  enqueue(std::move(f));
}

void holderConn::writeData(uint32_t streamID, std::string_view bytes) {
  // Output joins the last queued frame while that is output of the same stream and
  // stays within holderDataFoldBytes: a reader that lags briefly behind a flood of
  // small terminal reads then holds fewer, fuller frames instead of being cut.
  if (!offerData(streamID, bytes)) cut("its queue of " + std::to_string(out_.capacity()) + " frames is full");
}

// Blocks for the first frame, then adds whatever else is ready without waiting. The 256 KiB limit
// is tested after a frame is appended, so a batch may exceed it by part of one frame.
void holderConn::writeLoop(int fd) {
  // Each write has 30 s; the connection's reader keeps waiting as long as it likes.
  (void)setWriteDeadline(fd, std::chrono::seconds(30));
  holderFrameBuffer batch;  // as many queued frames as are ready, in one write
  constexpr size_t batchLimit = 256 * 1024;
  for (;;) {
    holderOutFrame f;
    if (out_.pop(f, &done_) != popStatus::item || done_.fired()) return;
    batch.buf.clear();
    size_t batchData = 0;
    for (;;) {
      if (f.typ == holderFrameHook) {
        // What it queues goes behind every frame taken so far.
        if (f.hook) f.hook();
        // Frees what the hook captured now, rather than keeping it alive until f is next
        // overwritten.
        f.hook = nullptr;
        auto next = out_.tryPop();
        if (!next) break;
        f = std::move(*next);
        continue;
      }
      // Both calls check the size before they append, so a refused frame leaves no partial bytes
      // in the batch.
      status st = f.typ == holderFrameData ? appendHolderDataFrame(batch.buf, f.streamID, f.data)
                                           : writeHolderControl(batch, f.control);
      (void)st;  // an oversized frame is dropped; the connection goes on
      if (f.typ == holderFrameData) batchData += f.data.size();
      if (batch.buf.size() >= batchLimit) break;
      auto next = out_.tryPop();
      if (!next) break;
      f = std::move(*next);
    }
    // A hook or another thread may have closed the connection while the batch was being built; the
    // batch is then discarded.
    if (done_.fired()) return;
    // A batch of hooks alone leaves nothing to send.
    if (batch.buf.empty()) continue;
    if (auto st = socketWriteAll(fd, batch.buf); !st) {
      cut("a write failed: " + st.error().msg);
      return;
    }
    // Subtracted only after the write, so bytes held in the batch still count as queued while the
    // socket is slow.
    tookData(batchData);
    // See outputCorks; a close ends the pause at once.
    if (outputCorks(batchData, queuedData_.load(std::memory_order_relaxed), holderDataFoldBytes))
      (void)done_.waitFor(outputCorkDelay);
  }
}

void holderConn::close() {
  // Fired before the notification, because the waiters' predicate reads it: readers woken earlier
  // would find no room and sleep on. Taking the lock serves the same purpose as in tookData.
  done_.fire();
  out_.close();
  checkedLock lk(roomMu_);
  roomCv_.notifyAll();  // readers waiting for room go on
}

}  // namespace yorbe
