/*
 * Carries out both sides of the one-frame token exchange that precedes ordinary RPC on a daemon
 * socket. A client dials, checks the uid of the listener, and only then sends the token and waits
 * for the reply; that order keeps the token from a listener of another user. The server reads one
 * frame, passes its token to the verifier and answers. Distinct error codes let callers tell a
 * refused token, a refused peer and a failed connect apart.
 */
#include "persistent/daemon_auth.h"
#include "common/strings.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/socket.h"
#include "rpc/rpc_server.h"

namespace yorbe {

bool isDaemonAuthError(const error& e) { return e.code == kDaemonAuthFailedCode; }
bool isDaemonPeerRefused(const error& e) { return e.code == kDaemonPeerRefusedCode; }

// Polls for what is left of the absolute deadline before reading, so a reply that trickles in
// cannot stretch the total: with 5 s set and 3 s gone, the next wait is at most 2000 ms.
result<size_t> deadlineSocketSource::read(char* buf, size_t n) {
  if (deadline_ != std::chrono::steady_clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      // A deadline already past gives a negative remainder, which poll would take as wait forever;
      // clamping to 0 makes it a plain check for data.
      r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::unexpected(error("read: i/o timeout", kTimeoutCode));
  }
  return socketRead(fd_, buf, n);
}

status sendPersistentDaemonAuth(int fd, const std::string& token) {
  std::string line = "{\"id\":\"auth\",\"method\":\"daemon.auth\",\"params\":{\"token\":";
  // The token is escaped as a JSON string, so a quote or newline in it cannot end the string or
  // the one-line frame early.
  appendJSONString(line, token);
  line += "}}\n";
  return socketWriteAll(fd, line);
}

status readPersistentDaemonAuthReply(bufferedReader& reader) {
  frameRead fr = readRPCFrame(reader, maxRPCFrameBytes);
  if (fr.err) return std::unexpected(*fr.err);
  if (fr.eof) return fail("EOF");
  if (fr.oversize) return fail("persistent daemon auth response exceeded maximum size");
  auto v = parseJSON(trimSpace(fr.bytes));
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("json: cannot unmarshal response");
  const auto& obj = v->get_object();
  auto ok = obj.find("ok");
  // Success needs a boolean true; an absent ok, or one of another type, falls through to the
  // refusal below.
  if (ok != obj.end() && ok->value().is_bool() && ok->value().get_bool()) return {};
  std::string detail;
  if (auto e = obj.find("error"); e != obj.end() && e->value().is_object()) {
    const auto& eo = e->value().get_object();
    if (auto m = eo.find("message"); m != eo.end() && m->value().is_string())
      detail = trimSpace(std::string_view(m->value().get_string()));
  }
  // Without a usable message the fixed text doubles as the detail. A message of "bad token" gives
  // "persistent daemon authentication failed: bad token".
  if (detail.empty()) detail = kDaemonAuthFailedText;
  return std::unexpected(error(std::string(kDaemonAuthFailedText) + ": " + detail, kDaemonAuthFailedCode));
}

status authenticatePersistentDaemonClientWithTimeout(int fd, const std::string& token,
                                                     std::chrono::milliseconds timeout) {
  deadlineSocketSource src(fd);
  if (timeout.count() > 0) {
    // Two limits work together: the one on the descriptor also covers the send, which does not go
    // through src, while the one in src bounds the reads as a whole.
    if (auto st = setDeadline(fd, timeout); !st) return st;
    src.setDeadline(std::chrono::steady_clock::now() + timeout);
  }
  // Lifts the descriptor's limit on every way out, so later traffic on the connection does not
  // inherit the handshake's timeout.
  struct clearOnExit {
    int fd;
    bool on;
    ~clearOnExit() {
      if (on) (void)setDeadline(fd, std::chrono::milliseconds(0));
    }
  } clear{fd, timeout.count() > 0};
  if (auto st = sendPersistentDaemonAuth(fd, token); !st) return st;
  // A reader of its own: the server sends nothing after the reply until our next request.
  bufferedReader reader(src, 65536);
  return readPersistentDaemonAuthReply(reader);
}

status verifyPersistentDaemonPeer(int fd, const std::string& socketPath) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // For a connected client the kernel reports the credentials the listener had when it called
  // listen. If they cannot be read, the peer counts as refused, the same as a foreign uid.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(error("persistent daemon socket " + socketPath + ": peer credentials: " + errnoText(errno),
                                 kDaemonPeerRefusedCode));
  if (cred.uid != ::geteuid())
    return std::unexpected(error("persistent daemon socket " + socketPath + " is served by uid " +
                                     std::to_string(cred.uid) + ", not uid " + std::to_string(::geteuid()) +
                                     "; refusing to send the token",
                                 kDaemonPeerRefusedCode));
  return {};
}

result<uniqueFd> connectPersistentDaemon(const std::string& socketPath) {
  auto fd = unixConnect(socketPath, std::chrono::seconds(2));
  if (!fd) return fd;
  // Whoever listens there gets the token next: it must be one of our own processes.
  if (auto st = verifyPersistentDaemonPeer(fd->get(), socketPath); !st) return std::unexpected(st.error());
  return fd;
}

result<uniqueFd> dialPersistentDaemon(const std::string& socketPath, const std::string& token) {
  auto fd = connectPersistentDaemon(socketPath);
  if (!fd) return fd;
  if (auto st = authenticatePersistentDaemonClientWithTimeout(fd->get(), token, std::chrono::seconds(5)); !st)
    return std::unexpected(st.error());
  return fd;
}

// True when the socket file is absent or nobody listens behind it. Other failures, such as a
// timeout or a refused token, may come from a live daemon, whose socket must stay.
bool shouldRemovePersistentSocketAfterDialError(const error& e) {
  return e.code == ENOENT || e.code == ECONNREFUSED;
}

bool authenticatePersistentDaemonConn(bufferedReader& reader, rpcFrameWriter& writer,
                                      const persistentDaemonTokenVerifier& verify) {
  // Returns false whether or not the answer could be written, so a failed write never admits the
  // client.
  auto refuse = [&](const json::value* id, const char* code, const char* msg) {
    (void)writer.writeResponse(rpcFail(id, code, msg));
    return false;
  };
  frameRead fr = readRPCFrame(reader, maxRPCFrameBytes);
  if (fr.err || fr.eof || fr.oversize)
    return refuse(nullptr, "unauthorized", "persistent daemon authentication required");
  std::string_view line = fr.bytes;
  // Strips one line ending, either LF or CRLF, before decoding.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto req = decodeRPCRequest(line);
  if (!req) return refuse(nullptr, "invalid_request", "invalid JSON request");
  // Later answers echo the request's id, so the client can match them; the refusals above have no
  // decoded request and pass none.
  const json::value* id = req->ID ? &*req->ID : nullptr;
  if (req->Method != "daemon.auth") return refuse(id, "unauthorized", "persistent daemon authentication required");
  const json::object* params = req->Params ? &*req->Params : nullptr;
  std::string token = getStringParam(params, "token").value_or("");
  if (!verify(token)) return refuse(id, "unauthorized", "invalid persistent daemon token");
  // The client is admitted only if the success reply was written.
  return static_cast<bool>(writer.writeResponse(rpcOK(id, json::object{{"authenticated", true}})));
}

}  // namespace yorbe
