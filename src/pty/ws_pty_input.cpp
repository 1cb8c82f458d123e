// The input path: a per-session queue of chunks drained by one writer task.
#include "pty/ws_pty.h"
#include "pty/ws_pty_session.h"
#include "common/strings.h"

namespace yorbe {

inputOutcome wsPTYHub::writeInput(const std::shared_ptr<wsPTYAttachment>& a, std::string_view bytes) {
  auto s = liveSession(a->sessionKey);
  if (!s) return inputOutcome::notFound;
  if (bytes.empty()) return inputOutcome::accepted;
  auto stillCurrent = [&] {
    checkedLock lk(mu_);
    sessionPtr cur;
    return attachmentCurrentLocked(*a, &cur) && cur == s && !locked(*s).closed;
  };
  if (!stillCurrent()) return inputOutcome::notFound;
  size_t nChunks = (bytes.size() + wsPTYInputChunkBytes - 1) / wsPTYInputChunkBytes;
  std::vector<wsPTYInputChunk> chunks;
  chunks.reserve(nChunks);
  for (size_t off = 0; off < bytes.size(); off += wsPTYInputChunkBytes)
    chunks.push_back(wsPTYInputChunk{a->id, a, std::string(bytes.substr(off, wsPTYInputChunkBytes))});

  {
    checkedLock el(s->inputEnqueueMu);
    if (!stillCurrent()) return inputOutcome::notFound;
    size_t waiting = s->input.size();
    size_t room = s->input.capacity() > waiting ? s->input.capacity() - waiting : 0;
    if (chunks.size() > room) {
      if (s->inputRefused++ == 0) {
        s->inputRefusing.store(true, std::memory_order_relaxed);
        logf("ws pty input queue full session=%s attachment=%s\n", s->id.c_str(), a->id.c_str());
      }
      return inputOutcome::queueFull;
    }
    for (auto& c : chunks) {
      if (s->done->fired()) return inputOutcome::notFound;
      // Only the input task removes chunks, so the room checked above stays free.
      if (!s->input.tryOffer(std::move(c))) return inputOutcome::notFound;
    }
  }
  endInputRefusal(*s);
  return inputOutcome::accepted;
}

// The episode ends once the queue has drained to half, so a program that reads
// slowly does not start a new one with every chunk it takes. Looked at by writers
// and by the input task, so the end is logged even when nobody writes again.
void wsPTYHub::endInputRefusal(wsPTYSession& s) {
  if (!s.inputRefusing.load(std::memory_order_relaxed)) return;
  checkedLock el(s.inputEnqueueMu);
  if (s.inputRefused == 0 || s.input.size() > s.input.capacity() / 2) return;
  logf("ws pty input queue accepts again session=%s after %llu refused write(s)\n", s.id.c_str(),
       static_cast<unsigned long long>(s.inputRefused));
  s.inputRefused = 0;
  s.inputRefusing.store(false, std::memory_order_relaxed);
}

void wsPTYHub::writeInputLoop(const sessionPtr& s) {
  for (;;) {
    wsPTYInputChunk c;
    auto st = s->input.pop(c, s->done.get());
    if (st != popStatus::item) return;
    if (s->done->fired()) return;
    writeInputChunk(s, c);
    endInputRefusal(*s);
  }
}

bool wsPTYHub::writeInputChunk(const sessionPtr& s, const wsPTYInputChunk& c) {
  auto deliverable = [&] {
    checkedLock lk(mu_);
    auto it = sessions_.find(s->key);
    auto& st = locked(*s);
    if (it == sessions_.end() || it->second != s || st.closed) return false;
    auto at = st.attachments.find(c.attachmentID);
    return at != st.attachments.end() && at->second == c.attachment;
  };
  status r;
  if (s->endpoint->inputOrderedWithResize()) {
    checkedLock wl(s->ptyWriteMu);
    if (!deliverable()) return false;
    r = s->endpoint->write(c.payload);
  } else {
    // A backend stream takes the chunk when the session behind it has room; until
    // then it is offered again, as long as it is still deliverable. Only this
    // session's input task waits; its size changes do not.
    for (;;) {
      if (s->done->fired() || !deliverable()) return false;
      r = s->endpoint->write(c.payload);
      if (r || r.error().code != backendInputBusy) break;
    }
  }
  // A terminal that has gone away is the session ending, not a fault worth a line.
  if (!r && s->endpoint->usable())
    logf("ws pty input not delivered session=%s attachment=%s: %s\n", s->id.c_str(), c.attachmentID.c_str(),
         r.error().msg.c_str());
  return r.has_value();
}

status wsPTYHub::writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes) {
  auto s = findSession(key);
  if (!s) return fail("session " + quoteString(key.sessionID) + " not found");
  auto ended = [&] {
    checkedLock lk(mu_);
    return locked(*s).closed;
  };
  if (!s->endpoint->inputOrderedWithResize()) {
    // A backend stream: straight through, without the write lock, so that a stream
    // waiting for room (code backendInputBusy goes back to the caller) holds up no
    // size change.
    if (ended()) return fail("session " + quoteString(key.sessionID) + " has ended");
    return s->endpoint->write(bytes);
  }
  checkedLock wl(s->ptyWriteMu);
  if (ended()) return fail("session " + quoteString(key.sessionID) + " has ended");
  return s->endpoint->write(bytes);
}

}  // namespace yorbe
