// The input path: a per-session queue of chunks drained by one writer task.
#include "pty/ws_pty.h"
#include "pty/ws_pty_session.h"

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

  checkedLock el(s->inputEnqueueMu);
  if (!stillCurrent()) return inputOutcome::notFound;
  size_t waiting = s->input.size();
  size_t room = s->input.capacity() > waiting ? s->input.capacity() - waiting : 0;
  if (chunks.size() > room) {
    logf("ws pty input queue full session=%s attachment=%s\n", s->id.c_str(), a->id.c_str());
    return inputOutcome::queueFull;
  }
  for (auto& c : chunks) {
    if (s->done->fired()) return inputOutcome::notFound;
    // Only the input task removes chunks, so the room checked above stays free.
    if (!s->input.tryOffer(std::move(c))) return inputOutcome::notFound;
  }
  return inputOutcome::accepted;
}

inputOutcome wsPTYHub::writeInputByID(const std::string& sessionID, const std::string& attachmentID,
                                      const std::string& clientToken, std::string_view bytes) {
  auto a = attachmentByID(sessionID, attachmentID, clientToken);
  if (!a) return inputOutcome::notFound;
  return writeInput(a, bytes);
}

void wsPTYHub::writeInputLoop(const sessionPtr& s) {
  for (;;) {
    wsPTYInputChunk c;
    auto st = s->input.pop(c, s->done.get());
    if (st != popStatus::item) return;
    if (s->done->fired()) return;
    writeInputChunk(s, c);
  }
}

bool wsPTYHub::writeInputChunk(const sessionPtr& s, const wsPTYInputChunk& c) {
  checkedLock wl(s->ptyWriteMu);
  {
    checkedLock lk(mu_);
    auto it = sessions_.find(s->key);
    auto& st = locked(*s);
    if (it == sessions_.end() || it->second != s || st.closed) return false;
    auto at = st.attachments.find(c.attachmentID);
    if (at == st.attachments.end() || at->second != c.attachment) return false;
  }
  auto r = s->endpoint->write(c.payload);
  // A terminal that has gone away is the session ending, not a fault worth a line.
  if (!r && s->endpoint->usable())
    logf("ws pty input not delivered session=%s attachment=%s: %s\n", s->id.c_str(), c.attachmentID.c_str(),
         r.error().msg.c_str());
  return r.has_value();
}

status wsPTYHub::writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes) {
  auto s = registeredSession(key);
  if (!s) return fail("session " + quoteForError(key.sessionID) + " not found");
  checkedLock wl(s->ptyWriteMu);
  {
    checkedLock lk(mu_);
    if (locked(*s).closed) return fail("session " + quoteForError(key.sessionID) + " has ended");
  }
  return s->endpoint->write(bytes);
}

}  // namespace yorbe
