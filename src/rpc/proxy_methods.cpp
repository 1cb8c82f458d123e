// TCP proxy streams: the app opens raw TCP connections from this host, writes to them,
// and receives what the peer sends as events once it subscribes.
//
// A stream's socket stays blocking for its reader task; writes use MSG_DONTWAIT with
// poll() so that each one can carry its own deadline. Closing a stream shuts the socket
// down (waking a blocked reader) and the descriptor itself is released only when the
// last holder lets go, so a reader never reads from a reused descriptor number.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <stop_token>

#include "common/base64.h"
#include "common/fault.h"
#include "common/fd.h"
#include "common/queue.h"
#include "common/resolver.h"
#include "rpc/rpc_server.h"

namespace yorbe {

namespace {

using clock = std::chrono::steady_clock;
constexpr size_t kStreamReadBytes = 32768;

std::string joinHostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

std::string sockaddrText(const sockaddr_storage& ss) {
  ipAddress a;
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    a.family = AF_INET;
    std::memcpy(a.bytes, &s->sin_addr, 4);
    port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    a.family = AF_INET6;
    std::memcpy(a.bytes, &s->sin6_addr, 16);
    a.scopeID = s->sin6_scope_id;
    port = ntohs(s->sin6_port);
  } else {
    return "?";
  }
  return joinHostPort(a.text(), port);
}

int msUntil(clock::time_point deadline) {
  if (deadline == clock::time_point::max()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left + 1, INT32_MAX));
}

// One connect attempt to one address, bounded by deadline.
result<uniqueFd> connectOne(const sockaddr_storage& sa, socklen_t len, clock::time_point deadline) {
  std::string addr = sockaddrText(sa);
  uniqueFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(sysError("dial tcp " + addr + ": socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(sysError("dial tcp " + addr + ": connect", errno));
    for (;;) {
      pollfd p{fd.get(), POLLOUT, 0};
      int wait = msUntil(deadline);
      if (wait == 0) return fail("dial tcp " + addr + ": i/o timeout", ETIMEDOUT);
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(sysError("dial tcp " + addr + ": poll", errno));
      if (r == 0) continue;  // the deadline check above ends it
      break;
    }
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) soErr = errno;
    if (soErr != 0) return std::unexpected(sysError("dial tcp " + addr + ": connect", soErr));
  }
  if (auto st = setNonblocking(fd.get(), false); !st) return std::unexpected(st.error());
  return fd;
}

// Resolves host and connects to its addresses in turn; each attempt gets an equal share
// of the time left (at least two seconds when there is that much). The first error is
// reported when every attempt fails.
result<uniqueFd> dialTCP(const std::string& host, uint16_t port, clock::time_point deadline) {
  std::vector<ipAddress> addrs;
  if (host.find(':') != std::string::npos) {
    auto lit = parseIPLiteral(host);
    if (!lit) return fail("dial tcp: address " + joinHostPort(host, port) + ": invalid IPv6 address");
    addrs.push_back(*lit);
  } else {
    auto r = lookupHost(host, deadline);
    if (!r) return failWrap("dial tcp", r.error());
    addrs = std::move(*r);
  }
  std::optional<error> first;
  for (size_t i = 0; i < addrs.size(); ++i) {
    clock::time_point attemptDeadline = deadline;
    if (deadline != clock::time_point::max()) {
      auto now = clock::now();
      if (now >= deadline) {
        if (!first) first = error("dial tcp " + joinHostPort(addrs[i].text(), port) + ": i/o timeout", ETIMEDOUT);
        break;
      }
      auto share = (deadline - now) / static_cast<long>(addrs.size() - i);
      share = std::max<clock::duration>(share, std::chrono::seconds(2));
      attemptDeadline = std::min(deadline, now + share);
    }
    sockaddr_storage sa;
    socklen_t len = addrs[i].toSockaddr(port, sa);
    auto fd = connectOne(sa, len, attemptDeadline);
    if (fd) return fd;
    if (!first) first = fd.error();
  }
  return std::unexpected(first ? *first : error("dial tcp " + joinHostPort(host, port) + ": no address"));
}

}  // namespace

struct streamState {
  std::string id;
  uniqueFd fd;
  std::string localAddr, remoteAddr;
  std::atomic<bool> closed{false};
  bool readerStarted = false;  // guarded by the connection lock
  // Set by the reader just before it reports the end: from then on the stream is not
  // found, although it stays in the table until the report is written. Guarded by
  // the connection lock.
  bool ended = false;
  oneShot readerDone;          // fired when the reader task can no longer touch the connection

  // Shuts the socket down once; a blocked read returns and the descriptor is released
  // with the last reference.
  void closeConn() {
    if (!closed.exchange(true)) ::shutdown(fd.get(), SHUT_RDWR);
  }
  std::string opText(std::string_view op) const { return std::string(op) + " tcp " + localAddr + "->" + remoteAddr; }
};

namespace {

std::shared_ptr<streamState> getStream(rpcServer& srv, const std::string& id) {
  std::lock_guard lk(srv.mu);
  auto it = srv.streams.find(id);
  return it == srv.streams.end() || it->second->ended ? nullptr : it->second;
}

// Hides the stream from lookups before its end is reported, so that a client which has
// seen "proxy.stream.eof" or "proxy.stream.error" finds the stream gone.
void markEnded(rpcServer& srv, streamState& s) {
  std::lock_guard lk(srv.mu);
  s.ended = true;
}

// Removes this very stream from the table (if still there) and closes it.
void dropStream(rpcServer& srv, const std::shared_ptr<streamState>& s) {
  {
    std::lock_guard lk(srv.mu);
    auto it = srv.streams.find(s->id);
    if (it != srv.streams.end() && it->second == s) srv.streams.erase(it);
  }
  s->closeConn();
}

void writeStreamEvent(rpcServer& srv, const std::string& id, std::string_view error) {
  rpcEvent e;
  e.Event = error.empty() ? "proxy.stream.eof" : "proxy.stream.error";
  e.StreamID = id;
  e.Error = std::string(error);
  (void)srv.frameWriter.writeEvent(e);
}

void streamPumpLoop(rpcServer& srv, const std::shared_ptr<streamState>& s) {
  std::string buf(kStreamReadBytes, '\0');
  rpcEvent data;
  data.Event = "proxy.stream.data";
  data.StreamID = s->id;
  for (;;) {
    ssize_t n = ::recv(s->fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    int err = n < 0 ? errno : 0;
    if (n > 0) {
      if (s->closed.load()) break;  // closed here: what was still buffered is not wanted
      data.DataBytes = std::string_view(buf.data(), static_cast<size_t>(n));
      (void)srv.frameWriter.writeEvent(data);  // write failures are the writer's concern
      continue;
    }
    // End of stream or an error. A locally closed stream (proxy.close or teardown)
    // reports nothing.
    if (!s->closed.load()) {
      markEnded(srv, *s);
      if (n == 0) writeStreamEvent(srv, s->id, "");
      else writeStreamEvent(srv, s->id, s->opText("read") + ": " + errnoText(err));
    }
    break;
  }
  dropStream(srv, s);
}

void streamPump(rpcServer& srv, const std::shared_ptr<streamState>& s, const std::stop_token& stop) {
  // Teardown closes every stream it finds; a stop request of the connection's tasks
  // closes this one too, whatever table it is in.
  std::stop_callback onStop(stop, [&s] { s->closeConn(); });
  std::string faultLine;
  bool ok = runGuarded(
      "stream panic", [&] { streamPumpLoop(srv, s); },
      [&](std::string_view line) {
        faultLine = std::string(line.substr(0, line.find('\n')));
        logToStderr(line);
      });
  if (!ok) {
    if (!s->closed.load()) {
      markEnded(srv, *s);
      writeStreamEvent(srv, s->id, faultLine);
    }
    dropStream(srv, s);
  }
  s->readerDone.fire();
}

rpcResponse handleProxyOpen(rpcServer& srv, const json::value* id, const json::object* params) {
  auto host = getStringParam(params, "host");
  if (!host || host->empty()) return rpcFail(id, "invalid_params", "proxy.open requires host");
  auto port = getIntParam(params, "port");
  if (!port || *port < 1 || *port > 65535)
    return rpcFail(id, "invalid_params", "proxy.open requires port in range 1-65535");
  long long timeoutMs = 10000;
  if (auto t = getIntParam(params, "timeout_ms"); t && *t >= 0) timeoutMs = *t;
  clock::time_point deadline = clock::time_point::max();
  if (timeoutMs > 0) deadline = clock::now() + std::chrono::milliseconds(std::min<long long>(timeoutMs, INT32_MAX));

  auto fd = dialTCP(*host, static_cast<uint16_t>(*port), deadline);
  if (!fd) return rpcFail(id, "open_failed", fd.error().msg);
  int one = 1;
  (void)::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  auto s = std::make_shared<streamState>();
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) s->localAddr = sockaddrText(ss);
  sl = sizeof ss;
  if (::getpeername(fd->get(), reinterpret_cast<sockaddr*>(&ss), &sl) == 0) s->remoteAddr = sockaddrText(ss);
  s->fd = std::move(*fd);
  std::string sid;
  {
    std::lock_guard lk(srv.mu);
    sid = "s-" + std::to_string(srv.nextStreamID++);
    s->id = sid;
    srv.streams[sid] = s;
  }
  return rpcOK(id, json::object{{"stream_id", sid}});
}

// Writes all of data before the deadline; the error text on failure.
status writeStream(streamState& s, std::string_view data, clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    if (s.closed.load()) return fail(s.opText("write") + ": use of closed network connection");
    ssize_t n = ::send(s.fd.get(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return fail("write made no progress");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError(s.opText("write"), errno));
    for (;;) {
      int wait = msUntil(deadline);
      if (wait == 0) return fail(s.opText("write") + ": i/o timeout", ETIMEDOUT);
      pollfd p{s.fd.get(), POLLOUT, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno != EINTR) return std::unexpected(sysError(s.opText("write") + ": poll", errno));
      if (r > 0) break;
    }
  }
  return {};
}

rpcResponse handleProxyWrite(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = getStringParam(params, "stream_id");
  if (!sid || sid->empty()) return rpcFail(id, "invalid_params", "proxy.write requires stream_id");
  auto b64 = getStringParam(params, "data_base64");
  if (!b64) return rpcFail(id, "invalid_params", "proxy.write requires data_base64");
  auto data = base64Decode(*b64);
  if (!data) return rpcFail(id, "invalid_params", "data_base64 must be valid base64");
  auto s = getStream(srv, *sid);
  if (!s) return rpcFail(id, "not_found", "stream not found");
  long long timeoutMs = getIntParam(params, "timeout_ms").value_or(8000);
  clock::time_point deadline = clock::time_point::max();
  if (timeoutMs > 0) deadline = clock::now() + std::chrono::milliseconds(std::min<long long>(timeoutMs, INT32_MAX));
  // The deadline belongs to this call only; the next write starts without one.
  auto st = writeStream(*s, *data, deadline);
  if (!st) return rpcFail(id, "stream_error", st.error().msg);
  return rpcOK(id, json::object{{"written", data->size()}});
}

rpcResponse handleProxySubscribe(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = getStringParam(params, "stream_id");
  if (!sid || sid->empty()) return rpcFail(id, "invalid_params", "proxy.stream.subscribe requires stream_id");
  std::shared_ptr<streamState> s;
  bool already = false;
  {
    std::lock_guard lk(srv.mu);
    auto it = srv.streams.find(*sid);
    if (it == srv.streams.end() || it->second->ended) return rpcFail(id, "not_found", "stream not found");
    s = it->second;
    already = s->readerStarted;
    s->readerStarted = true;
  }
  if (!already &&
      !srv.tasks.spawn("proxy stream reader", [&srv, s](std::stop_token stop) { streamPump(srv, s, stop); })) {
    // No reader could be started: the stream cannot deliver anything, so end it.
    markEnded(srv, *s);
    writeStreamEvent(srv, s->id, "stream panic: cannot start the stream reader");
    dropStream(srv, s);
    s->readerDone.fire();
  }
  return rpcOK(id, json::object{{"already_subscribed", already}, {"subscribed", true}});
}

rpcResponse handleProxyClose(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = getStringParam(params, "stream_id");
  if (!sid || sid->empty()) return rpcFail(id, "invalid_params", "proxy.close requires stream_id");
  std::shared_ptr<streamState> s;
  {
    std::lock_guard lk(srv.mu);
    auto it = srv.streams.find(*sid);
    if (it != srv.streams.end()) {
      s = std::move(it->second);
      srv.streams.erase(it);
    }
  }
  if (s) closeProxyStream(s);
  return rpcOK(id, json::object{{"closed", true}});
}

}  // namespace

void closeProxyStream(const std::shared_ptr<streamState>& s) {
  if (!s) return;
  s->closeConn();
  // The reader may still be delivering its last event; it must be finished with the
  // connection's writer before the connection can go away.
  if (s->readerStarted) s->readerDone.wait();
}

void registerProxyMethods(rpcMethodTable& t) {
  t["proxy.open"] = handleProxyOpen;
  t["proxy.write"] = handleProxyWrite;
  t["proxy.stream.subscribe"] = handleProxySubscribe;
  t["proxy.close"] = handleProxyClose;
}

}  // namespace yorbe
