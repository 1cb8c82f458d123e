// The input path: a per-session queue of chunks drained by one writer task.
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "pty/ws_pty.h"

namespace yorbe {

namespace {

// Writes every byte to the non-blocking master, waiting for room together with the
// session's hang-up event. False when abandoned.
bool writeAllToPTY(wsPTYSession& s, std::string_view data) {
  int fd = s.ptyFile.get();
  while (!data.empty()) {
    if (s.ptyHungUp()) return false;
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return false;
    struct pollfd p[2] = {{fd, POLLOUT, 0}, {s.wakeFd.get(), POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return false;
    if (r > 0 && (p[1].revents & POLLIN)) return false;
    if (r > 0 && (p[0].revents & (POLLERR | POLLNVAL))) return false;
  }
  return true;
}

}  // namespace

int wsPTYHub::writeInput(const std::shared_ptr<wsPTYAttachment>& a, std::string_view bytes) {
  auto s = sessionForAttachment(a->sessionKey);
  if (!s) return writeInputNotFound;
  if (bytes.empty()) return writeInputAccepted;
  auto stillCurrent = [&] {
    std::lock_guard lk(mu);
    std::shared_ptr<wsPTYSession> cur;
    return attachmentCurrentLocked(*a, &cur) && cur == s && !s->closed;
  };
  if (!stillCurrent()) return writeInputNotFound;
  size_t nChunks = (bytes.size() + wsPTYInputChunkBytes - 1) / wsPTYInputChunkBytes;
  std::vector<wsPTYInputChunk> chunks;
  chunks.reserve(nChunks);
  for (size_t off = 0; off < bytes.size(); off += wsPTYInputChunkBytes)
    chunks.push_back(wsPTYInputChunk{a->id, a, std::string(bytes.substr(off, wsPTYInputChunkBytes))});

  std::lock_guard el(s->inputEnqueueMu);
  if (!stillCurrent()) return writeInputNotFound;
  size_t waiting = s->input.size();
  size_t room = s->input.capacity() > waiting ? s->input.capacity() - waiting : 0;
  if (chunks.size() > room) {
    logf("ws pty input queue full session=%s attachment=%s\n", s->id.c_str(), a->id.c_str());
    return writeInputQueueFull;
  }
  for (auto& c : chunks) {
    if (s->done->fired()) return writeInputNotFound;
    // Only the input task removes chunks, so the room checked above stays free.
    if (!s->input.tryOffer(std::move(c))) return writeInputNotFound;
  }
  return writeInputAccepted;
}

int wsPTYHub::writeInputByID(const std::string& sessionID, const std::string& attachmentID,
                             const std::string& clientToken, std::string_view bytes) {
  auto a = attachmentByID(sessionID, attachmentID, clientToken);
  if (!a) return writeInputNotFound;
  return writeInput(a, bytes);
}

void wsPTYHub::writeInputLoop(const std::shared_ptr<wsPTYSession>& s) {
  for (;;) {
    wsPTYInputChunk c;
    auto st = s->input.pop(c, s->done.get());
    if (st != popStatus::item) return;
    if (s->done->fired()) return;
    writeInputChunk(s, c.attachmentID, c.attachment, c.payload);
  }
}

bool wsPTYHub::writeInputChunk(const std::shared_ptr<wsPTYSession>& s, const std::string& attachmentID,
                               const std::shared_ptr<wsPTYAttachment>& a, std::string_view payload) {
  std::lock_guard wl(s->ptyWriteMu);
  bool remote;
  uint32_t stream;
  {
    std::lock_guard lk(mu);
    auto it = sessions.find(s->key);
    if (it == sessions.end() || it->second != s || s->closed) return false;
    auto at = s->attachments.find(attachmentID);
    if (at == s->attachments.end() || at->second != a) return false;
    remote = s->remote;
    stream = s->streamID;
  }
  if (remote) return backend && backend->input(stream, payload).has_value();
  return writeAllToPTY(*s, payload);
}

void wsPTYHub::writeInputRaw(const wsPTYSessionKey& key, std::string_view bytes) {
  auto s = lookupSession(key);
  if (!s) return;
  if (s->remote && backend) {
    (void)backend->input(s->streamID, bytes);
    return;
  }
  std::lock_guard wl(s->ptyWriteMu);
  {
    std::lock_guard lk(mu);
    if (s->closed || !s->ptyFile) return;
  }
  (void)writeAllToPTY(*s, bytes);
}

}  // namespace yorbe
