// The WebSocket transport on Boost.Beast. Every socket operation runs on the
// connection's strand of a small shared I/O pool; the endpoints themselves are
// threads (one per connection, owned by the server and joined when it ends) that wait
// for those operations, so that a request handler that blocks (a git run, a TCP
// connect) never holds up another connection, nor the events that its own background
// tasks send.
//
// Until a connection has presented a valid lease it is a stranger's: it gets 5 seconds
// for its whole request and then for its whole auth message, and at most 64 such
// connections are held at once: a new one is always taken, and the oldest stranger is
// cut to make room, so that a client who holds many open cannot lock out health checks
// and the app's own connections. An admitted connection no longer counts against that
// limit.
#include "websocket/ws_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "common/resolver.h"
#include "common/strings.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "pty/output_cork.h"
#include "rpc/rpc_protocol.h"
#include "rpc/rpc_server.h"
#include "websocket/ws_lease.h"

namespace yorbe {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using millis = std::chrono::milliseconds;

namespace {

constexpr size_t terminalMessageMax = 1048576;
constexpr size_t rpcMessageMax = 4194304;
constexpr millis headerLimit{5000};
constexpr millis authLimit{5000};
constexpr millis closeHandshakeLimit{5000};
// A client that let its auth time run out gets this long to answer the close.
constexpr millis authCloseGrace{250};
constexpr int unauthenticatedMax = 64;
constexpr millis terminalWriteLimit{10000};

std::string trimText(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// One pending socket operation that a connection thread waits for.
struct opWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  size_t bytes = 0;

  void finish(beast::error_code e, size_t n) {
    {
      std::lock_guard lk(mu);
      ec = e;
      bytes = n;
      done = true;
    }
    cv.notify_all();
  }
  bool waitFor(millis d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return done; });
  }
};

using opDone = std::function<void(beast::error_code, size_t)>;

struct opOutcome {
  beast::error_code ec;
  size_t bytes = 0;
  bool timedOut = false;
};

struct messageRead {
  beast::error_code ec;
  bool timedOut = false;
  bool text = false;
  std::string data;
};

class wsConnection final : public ptyClientConn, public std::enable_shared_from_this<wsConnection> {
 public:
  wsConnection(net::io_context& ioc, tcp::socket&& sock) : ioc_(ioc), ws_(std::move(sock)) {}

  beast::tcp_stream& tcpStream() { return beast::get_lowest_layer(ws_); }

  // Runs start(done) on the strand and waits for done. On reaching the limit, onTimeout
  // runs (it must make the operation finish) and the wait goes on.
  opOutcome run(std::function<void(opDone)> start, std::optional<millis> limit = std::nullopt,
                std::function<void()> onTimeout = nullptr) {
    auto st = std::make_shared<opWait>();
    net::post(ws_.get_executor(), [self = shared_from_this(), st, start = std::move(start)] {
      start([st](beast::error_code ec, size_t n) { st->finish(ec, n); });
    });
    opOutcome out;
    auto begin = std::chrono::steady_clock::now();
    for (;;) {
      if (st->waitFor(millis(200))) break;
      if (ioc_.stopped()) {
        out.ec = net::error::operation_aborted;
        return out;
      }
      if (limit && !out.timedOut && std::chrono::steady_clock::now() - begin >= *limit) {
        out.timedOut = true;
        if (onTimeout) onTimeout();
      }
    }
    out.ec = st->ec;
    out.bytes = st->bytes;
    return out;
  }

  // Reads one whole request, head and body, within the header limit.
  beast::error_code readRequest(beast::flat_buffer& buf, http::request_parser<http::string_body>& parser) {
    auto deadline = std::chrono::steady_clock::now() + headerLimit;
    auto r = run([this, &buf, &parser, deadline](opDone done) {
      tcpStream().expires_at(deadline);
      http::async_read_header(tcpStream(), buf, parser, [this, done](beast::error_code ec, size_t n) {
        tcpStream().expires_never();
        done(ec, n);
      });
    });
    if (r.ec || parser.is_done()) return r.ec;
    r = run([this, &buf, &parser, deadline](opDone done) {
      tcpStream().expires_at(deadline);
      http::async_read(tcpStream(), buf, parser, [this, done](beast::error_code ec, size_t n) {
        tcpStream().expires_never();
        done(ec, n);
      });
    });
    return r.ec;
  }

  beast::error_code writeResponse(http::response<http::string_body>& res) {
    res.prepare_payload();
    return run([this, &res](opDone done) { http::async_write(tcpStream(), res, done); }).ec;
  }

  // The upgrade; a failed one is answered by the library.
  bool accept(const http::request<http::string_body>& req, size_t maxMessage) {
    auto r = run([this, &req, maxMessage](opDone done) {
      // The limit is enforced per message by readMessage.
      ws_.read_message_max(0);
      maxMessage_ = maxMessage;
      ws_.auto_fragment(false);
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::response_type& res) { res.set(http::field::server, "yorbed"); }));
      ws_.async_accept(req, [done](beast::error_code ec) { done(ec, 0); });
    });
    return !r.ec;
  }

  // Reads one whole message. With a limit, a client whose whole message (every frame
  // of it) has not arrived in time is sent a close with the given code and reason and
  // cut shortly after. A message above the connection's maximum is answered with a
  // close handshake carrying 1009 (message too big); the rest of its payload is
  // drained by that handshake, so the client reliably sees the status.
  messageRead readMessage(std::optional<millis> limit = std::nullopt, int timeoutCode = 0,
                          std::string timeoutReason = {}) {
    messageRead m;
    beast::flat_buffer buf;
    bool text = false, done = false;
    auto begin = std::chrono::steady_clock::now();
    auto onTimeout = [this, timeoutCode, timeoutReason] { startCloseOnStrand(timeoutCode, timeoutReason, authCloseGrace); };
    while (!done) {
      std::optional<millis> left;
      if (limit) {
        left = *limit - std::chrono::duration_cast<millis>(std::chrono::steady_clock::now() - begin);
        if (left->count() <= 0) {
          onTimeout();
          m.timedOut = true;
          m.ec = beast::error::timeout;
          return m;
        }
      }
      auto r = run(
          [this, &buf, &text, &done](opDone cb) {
            ws_.async_read_some(buf, 65536, [this, &text, &done, cb](beast::error_code ec, size_t n) {
              text = ws_.got_text();
              done = ws_.is_message_done();
              cb(ec, n);
            });
          },
          left, onTimeout);
      m.timedOut = m.timedOut || r.timedOut;
      if (r.ec) {
        m.ec = r.ec;
        return m;
      }
      if (buf.size() > maxMessage_) {
        closeNormal(static_cast<int>(websocket::close_code::too_big), "");
        m.ec = websocket::error::message_too_big;
        return m;
      }
    }
    m.text = text;
    m.data = beast::buffers_to_string(buf.data());
    return m;
  }

  // Queues one message for the strand's writer. The caller waits while more than
  // outgoingMax bytes are still unwritten, at most the limit (then the connection is
  // cut); with waitWritten it also waits until this message is on the socket, so its
  // own write error is the one returned.
  status writeWithin(int messageType, std::string_view payload, std::optional<millis> limit,
                     bool waitWritten = true) {
    std::unique_lock lk(outMu_);
    auto deadline = limit ? std::optional(std::chrono::steady_clock::now() + *limit) : std::nullopt;
    auto waitUntil = [&](auto pred) {
      if (!deadline) {
        while (!pred()) outCv_.wait_for(lk, millis(200));
        return true;
      }
      return outCv_.wait_until(lk, *deadline, pred);
    };
    if (outErr_) return fail("write: " + outErr_.message());
    if (closeStarted_.load()) return fail("write: connection closed");
    if (!waitUntil([&] { return outBytes_ < outgoingMax || outErr_ || ioc_.stopped(); })) {
      lk.unlock();
      closeNow();
      return fail("write: i/o timeout");
    }
    if (outErr_) return fail("write: " + outErr_.message());
    uint64_t seq = ++queuedSeq_;
    out_.push_back(outgoing{messageType, std::string(payload)});
    outBytes_ += payload.size();
    if (!writing_) {
      writing_ = true;
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->writeNext(); });
    }
    if (!waitWritten) return {};
    if (!waitUntil([&] { return writtenSeq_ >= seq || outErr_ || ioc_.stopped(); })) {
      lk.unlock();
      closeNow();
      return fail("write: i/o timeout");
    }
    if (writtenSeq_ >= seq) return {};
    return fail("write: " + (outErr_ ? outErr_.message() : std::string("connection closed")));
  }

  status writeMessage(int messageType, std::string_view payload, std::chrono::milliseconds timeout) {
    return writeWithin(messageType, payload, timeout, false);
  }

  // A normal close handshake after the queued messages; nothing happens once a close
  // has started. A peer that does not answer within the limit loses the connection.
  void closeNormal(int code, std::string_view reason) {
    {
      std::unique_lock lk(outMu_);
      if (!outCv_.wait_for(lk, terminalWriteLimit, [&] { return (!writing_ && out_.empty()) || outErr_; })) {
        lk.unlock();
        closeNow();
        return;
      }
      if (closeStarted_.exchange(true)) return;
    }
    websocket::close_reason cr(static_cast<websocket::close_code>(code), truncateWebSocketCloseReason(reason));
    run([this, cr](opDone done) { ws_.async_close(cr, [done](beast::error_code ec) { done(ec, 0); }); },
        closeHandshakeLimit, [this] { closeNow(); });
  }

  void closeNow() override {
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      auto& s = self->tcpStream().socket();
      s.shutdown(tcp::socket::shutdown_both, ec);
      self->tcpStream().close();
    });
  }

 private:
  struct outgoing {
    int messageType;
    std::string payload;
  };
  static constexpr size_t outgoingMax = 1 << 20;

  // On the strand: writes the queued messages one after another.
  void writeNext() {
    {
      std::lock_guard lk(outMu_);
      if (out_.empty() || outErr_) {
        writing_ = false;
        out_.clear();
        outCv_.notify_all();
        return;
      }
      current_ = std::move(out_.front());
      out_.pop_front();
    }
    ws_.text(current_.messageType == wsPTYMessageText);
    ws_.async_write(net::buffer(current_.payload),
                    [self = shared_from_this()](beast::error_code ec, size_t) {
                      {
                        std::lock_guard lk(self->outMu_);
                        self->outBytes_ -= self->current_.payload.size();
                        if (ec) self->outErr_ = ec;
                        else ++self->writtenSeq_;
                      }
                      self->outCv_.notify_all();
                      self->writeNext();
                    });
  }

  // On the strand, without waiting: a close handshake, and the socket shut after the
  // given time if the peer does not answer.
  void startCloseOnStrand(int code, std::string reason, millis answerLimit) {
    net::post(ws_.get_executor(), [self = shared_from_this(), code, reason, answerLimit] {
      if (self->closeStarted_.exchange(true)) return;
      websocket::close_reason cr(static_cast<websocket::close_code>(code), truncateWebSocketCloseReason(reason));
      auto timer = std::make_shared<net::steady_timer>(self->ws_.get_executor(), answerLimit);
      timer->async_wait([self, timer](beast::error_code ec) {
        if (!ec) self->tcpStream().close();
      });
      self->ws_.async_close(cr, [self, timer](beast::error_code) { timer->cancel(); });
    });
  }

  net::io_context& ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<outgoing> out_;
  outgoing current_{};
  size_t outBytes_ = 0;
  bool writing_ = false;
  uint64_t queuedSeq_ = 0, writtenSeq_ = 0;
  beast::error_code outErr_;
  std::atomic<bool> closeStarted_{false};
  size_t maxMessage_ = 0;
};

// The frame writer of one RPC connection: one JSON object per text message.
class wsRPCFrameWriter final : public rpcFrameWriter {
 public:
  wsRPCFrameWriter(std::shared_ptr<wsConnection> c, ptyContext context) : conn(std::move(c)), ctx(std::move(context)) {}

  status writeEvent(const rpcEvent& e) override {
    std::string out;
    appendEvent(out, e);
    return send(out);
  }
  status writeResponse(const rpcResponse& r) override {
    std::string out;
    appendResponse(out, r);
    return send(out);
  }

  std::shared_ptr<wsConnection> conn;
  std::mutex writeMu;
  ptyContext ctx;

 private:
  status send(const std::string& frame) {
    if (ctx->fired()) return fail("write: connection closed");
    std::lock_guard lk(writeMu);
    return conn->writeWithin(wsPTYMessageText, frame, std::nullopt);
  }
};

status writeWSJSON(const ptyContext& ctx, wsConnection& conn, std::mutex& mu, const json::value& v) {
  if (ctx->fired()) return fail("write: connection closed");
  std::string out = encodeJSON(v, keyOrder::stored);
  std::lock_guard lk(mu);
  return conn.writeWithin(wsPTYMessageText, out, std::nullopt);
}

// Same-origin rule for browser requests: an Origin header must name the host the
// request was sent to.
bool originAllowed(const http::request<http::string_body>& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  std::string origin(it->value());
  auto p = origin.find("://");
  if (p == std::string::npos) return false;
  std::string host = origin.substr(p + 3);
  auto slash = host.find('/');
  if (slash != std::string::npos) host.resize(slash);
  std::string want(req[http::field::host]);
  if (host.size() != want.size()) return false;
  for (size_t i = 0; i < host.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(host[i])) != std::tolower(static_cast<unsigned char>(want[i])))
      return false;
  return true;
}

// Host names that only reach this machine. A page of another site that had its name
// resolve to 127.0.0.1 (DNS rebinding) still sends its own name in Host, so a loopback
// listener admits upgrades only for these; the port is not compared, so that a
// forwarded port (ssh -L) works.
bool loopbackHost(std::string_view host) {
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.starts_with("[")) {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    std::string rest = h.substr(close + 1);
    h = h.substr(1, close - 1);
    if (!rest.empty() && rest.front() != ':') return false;
    return h == "::1";
  }
  if (auto colon = h.find(':'); colon != std::string::npos) h.resize(colon);
  if (h == "localhost" || h == "localhost.") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

bool loopbackAddress(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET)
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr.s_addr) >> 24) == 127;
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------

struct wsServerState : std::enable_shared_from_this<wsServerState> {
  logFn log;
  std::shared_ptr<wsPTYHub> hub;
  std::string ptyLeaseFile;
  std::string rpcLeaseFile;
  net::io_context ioc{2};
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> ioThreads;
  int family = AF_INET;
  bool loopbackOnly = false;  // listening on a loopback address

  checkedMutex mu;
  checkedCondition cv;
  int httpActive GUARDED_BY(mu) = 0;       // connections not (yet) upgraded
  // A connection that has not presented a valid lease yet, in order of arrival.
  struct stranger {
    std::weak_ptr<wsConnection> conn;  // once its thread has made it
    bool evicted = false;
  };
  std::map<uint64_t, std::shared_ptr<stranger>> strangers GUARDED_BY(mu);
  uint64_t strangerSeq GUARDED_BY(mu) = 0;
  std::set<std::shared_ptr<wsConnection>> live GUARDED_BY(mu);

  void logLine(const std::string& line) {
    if (log) log(line);
  }

  // Gives a new connection a place among the unauthenticated ones; when all are
  // taken, the oldest holder loses its place and its connection.
  std::pair<uint64_t, std::shared_ptr<stranger>> admitStranger() {
    std::shared_ptr<wsConnection> cut;
    std::pair<uint64_t, std::shared_ptr<stranger>> out;
    {
      checkedLock lk(mu);
      if (strangers.size() >= static_cast<size_t>(unauthenticatedMax)) {
        auto oldest = strangers.begin();
        oldest->second->evicted = true;
        cut = oldest->second->conn.lock();
        strangers.erase(oldest);
      }
      out = {++strangerSeq, std::make_shared<stranger>()};
      strangers.emplace(out.first, out.second);
    }
    if (cut) cut->closeNow();  // a connection not made yet sees its mark instead
    return out;
  }

  // A connection's place among the unauthenticated ones, given back once it has
  // authenticated or when it ends.
  class strangerSlot {
   public:
    strangerSlot(wsServerState& s, std::pair<uint64_t, std::shared_ptr<stranger>> place)
        : s_(s), seq_(place.first), place_(std::move(place.second)) {}
    ~strangerSlot() { release(); }
    strangerSlot(const strangerSlot&) = delete;
    strangerSlot& operator=(const strangerSlot&) = delete;
    // Ties the place to its connection; false when it was taken away meanwhile.
    bool bind(const std::shared_ptr<wsConnection>& c) {
      checkedLock lk(s_.mu);
      place_->conn = c;
      return !place_->evicted;
    }
    void release() {
      if (released_) return;
      released_ = true;
      checkedLock lk(s_.mu);
      if (auto it = s_.strangers.find(seq_); it != s_.strangers.end() && it->second == place_) s_.strangers.erase(it);
    }

   private:
    wsServerState& s_;
    uint64_t seq_;
    std::shared_ptr<stranger> place_;
    bool released_ = false;
  };

  void serveConnection(int fd, std::pair<uint64_t, std::shared_ptr<stranger>> place);
  bool handleUpgrade(const std::shared_ptr<wsConnection>& conn, const http::request<http::string_body>& req,
                     bool terminal, strangerSlot& slot);
  std::optional<wsAuthFrame> authenticate(wsConnection& conn, const std::string& leaseFile, bool terminal,
                                          strangerSlot& slot);
  void handleWebSocketPTY(const std::shared_ptr<wsConnection>& conn, const ptyContext& ctx, strangerSlot& slot);
  void handleWebSocketRPC(const std::shared_ptr<wsConnection>& conn, const ptyContext& ctx, strangerSlot& slot);
  void pumpWebSocketToPTY(const ptyContext& ctx, const std::shared_ptr<wsPTYAttachment>& a, wsConnection& conn);
  void writeLoop(const std::shared_ptr<wsPTYAttachment>& a, wsConnection& conn, const std::shared_ptr<oneShot>& done);
  bool writeFrame(const std::shared_ptr<wsPTYAttachment>& a, wsConnection& conn, int messageType,
                  std::string_view payload);
};

namespace {

http::response<http::string_body> plainResponse(const http::request<http::string_body>& req, http::status code,
                                                std::string_view contentType, std::string body) {
  http::response<http::string_body> res{code, req.version()};
  res.set(http::field::content_type, contentType);
  if (code == http::status::not_found) res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  return res;
}

}  // namespace

void wsServerState::serveConnection(int fd, std::pair<uint64_t, std::shared_ptr<stranger>> place) {
  strangerSlot slot(*this, std::move(place));  // taken by the accept loop
  tcp::socket sock(net::make_strand(ioc));
  beast::error_code ec;
  sock.assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto conn = std::make_shared<wsConnection>(ioc, std::move(sock));
  if (!slot.bind(conn)) {
    conn->closeNow();  // cut for a newer stranger before it began
    return;
  }
  {
    checkedLock lk(mu);
    live.insert(conn);
    ++httpActive;
  }
  bool upgraded = false;
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    if (conn->readRequest(buf, parser)) break;
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::string_view path = target.substr(0, target.find('?'));
    bool rpcOn = !rpcLeaseFile.empty();
    if (path == "/terminal" || (path == "/rpc" && rpcOn)) {
      {
        checkedLock lk(mu);
        --httpActive;
        upgraded = true;
      }
      cv.notifyAll();
      handleUpgrade(conn, req, path == "/terminal", slot);
      break;
    }
    http::response<http::string_body> res;
    if (path == "/healthz") {
      struct stat st;
      bool locked = ::stat(ptyLeaseFile.c_str(), &st) != 0;
      res = plainResponse(req, http::status::ok, "application/json",
                          std::string("{\"locked\":") + (locked ? "true" : "false") + ",\"ok\":true}\n");
    } else {
      res = plainResponse(req, http::status::not_found, "text/plain; charset=utf-8", "404 page not found");
    }
    if (conn->writeResponse(res) || !res.keep_alive()) break;
  }
  conn->closeNow();
  {
    checkedLock lk(mu);
    live.erase(conn);
    if (!upgraded) --httpActive;
  }
  cv.notifyAll();
}

bool wsServerState::handleUpgrade(const std::shared_ptr<wsConnection>& conn,
                                  const http::request<http::string_body>& req, bool terminal, strangerSlot& slot) {
  if (loopbackOnly && !loopbackHost(req[http::field::host])) {
    auto res = plainResponse(req, http::status::forbidden, "text/plain; charset=utf-8",
                             "request Host is not authorized");
    res.keep_alive(false);
    (void)conn->writeResponse(res);
    return false;
  }
  if (!originAllowed(req)) {
    auto res = plainResponse(req, http::status::forbidden, "text/plain; charset=utf-8",
                             "request Origin is not authorized");
    res.keep_alive(false);
    (void)conn->writeResponse(res);
    return false;
  }
  if (!conn->accept(req, terminal ? terminalMessageMax : rpcMessageMax)) return false;
  auto ctx = std::make_shared<oneShot>();
  runGuarded(
      terminal ? "ws terminal connection" : "ws rpc connection",
      [&] {
        if (terminal)
          handleWebSocketPTY(conn, ctx, slot);
        else
          handleWebSocketRPC(conn, ctx, slot);
      },
      log);
  // Every other way out of an endpoint.
  conn->closeNormal(1011, "closed");
  ctx->fire();
  return true;
}

std::optional<wsAuthFrame> wsServerState::authenticate(wsConnection& conn, const std::string& leaseFile,
                                                       bool terminal, strangerSlot& slot) {
  auto m = conn.readMessage(authLimit, 1008, "auth required");
  if (m.timedOut || m.ec) {
    conn.closeNormal(1008, "auth required");
    return std::nullopt;
  }
  if (!m.text) {
    conn.closeNormal(1003, "auth must be text JSON");
    return std::nullopt;
  }
  auto f = decodeWSAuthFrame(m.data);
  if (!f) {
    conn.closeNormal(1008, "invalid auth");
    return std::nullopt;
  }
  if (terminal)
    normalizeTerminalAuth(*f);
  else
    normalizeRPCAuth(*f);
  if (auto st = consumeWebSocketLease(leaseFile, *f); !st) {
    conn.closeNormal(1008, leaseCloseReason(st.error()));
    return std::nullopt;
  }
  slot.release();
  return f;
}

void wsServerState::handleWebSocketPTY(const std::shared_ptr<wsConnection>& conn, const ptyContext& ctx,
                                       strangerSlot& slot) {
  auto f = authenticate(*conn, ptyLeaseFile, true, slot);
  if (!f) return;
  // The session id named explicitly and an attachment id: the shared session of that
  // id; anything else: a private session for this connection alone.
  attachRequest req;
  req.sessionID = f->SessionID;
  req.attachmentID = trimSpace(f->AttachmentID);
  req.persistent = f->SessionIDExplicit && !req.attachmentID.empty();
  req.cols = f->Cols;
  req.rows = f->Rows;
  req.parent = ctx;
  req.conn = conn;
  auto a = hub->attach(req);
  if (!a) {
    logLine("ws pty attach failed: " + a.error().msg + "\n");
    conn->closeNormal(1011, truncateWebSocketCloseReason(a.error().msg));
    return;
  }
  auto att = a->attachment;
  // The attachment's writer sends what the hub queues; this thread reads the client.
  std::jthread writer([this, att, conn, done = a->done] { writeLoop(att, *conn, done); });
  pumpWebSocketToPTY(ctx, att, *conn);
  conn->closeNormal(1000, "closed");
  if (att->persistent)
    hub->detach(att);
  else
    hub->closeSessionForAttachment(att);
  att->cancel();  // the writer ends (it has, if the session's end closed the connection)
}

bool wsServerState::writeFrame(const std::shared_ptr<wsPTYAttachment>& a, wsConnection& conn, int messageType,
                               std::string_view payload) {
  if (a->cancelled()) {
    conn.closeNow();
    return false;
  }
  if (!conn.writeMessage(messageType, payload, std::chrono::seconds(10))) {
    a->cancel();
    conn.closeNow();
    return false;
  }
  return true;
}

void wsServerState::writeLoop(const std::shared_ptr<wsPTYAttachment>& a, wsConnection& conn,
                              const std::shared_ptr<oneShot>& done) {
  // One signal for both ends: the session finishing and the attachment's cancellation.
  auto wake = std::make_shared<oneShot>();
  oneShot::token t1, t2;
  bool l1 = done->listen([wake] { wake->fire(); }, &t1);
  bool l2 = a->ctx->listen([wake] { wake->fire(); }, &t2);
  for (;;) {
    wsPTYOutgoingFrame f;
    auto st = a->send.pop(f, wake.get());
    if (st == popStatus::item) {
      if (a->cancelled()) break;
      auto act = a->taken(f);
      if (act == wsPTYAttachment::take::skip) continue;
      if (act == wsPTYAttachment::take::catchUp) {
        hub->lagging(a, f);
        continue;
      }
      if (f.messageType == wsPTYMessageCatchUp) {
        hub->catchUp(a);
        continue;
      }
      if (!writeFrame(a, conn, f.messageType, f.payload)) break;
      // See outputCorks; the session's end or the attachment's ends the pause at once.
      if (f.live && outputCorks(f.payload.size(), a->queuedBytes(), wsPTYReadBytes))
        (void)wake->waitFor(outputCorkDelay);
      continue;
    }
    if (a->cancelled()) break;
    if (done->fired()) {
      // The session's last state is queued already (the hub catches a lagging
      // client up as the session finishes).
      std::deque<wsPTYOutgoingFrame> rest;
      a->send.drain(rest);
      bool ok = true;
      for (auto& r : rest) {
        if (r.messageType == wsPTYMessageCatchUp) continue;
        if (!(ok = writeFrame(a, conn, r.messageType, r.payload))) break;
      }
      if (ok) conn.closeNormal(1000, "pty closed");
      break;
    }
  }
  if (l1) done->unlisten(t1);
  if (l2) a->ctx->unlisten(t2);
}

void wsServerState::pumpWebSocketToPTY(const ptyContext& ctx, const std::shared_ptr<wsPTYAttachment>& a,
                                       wsConnection& conn) {
  for (;;) {
    if (ctx->fired()) return;
    auto m = conn.readMessage();
    if (m.ec) return;
    if (m.text) {
      auto v = parseJSON(m.data);
      if (!v || !v->is_object()) continue;
      const auto& o = v->as_object();
      auto type = getStringParam(&o, "type");
      if (!type) continue;
      if (*type == "close") {
        hub->closeSessionForAttachment(a);
        return;
      }
      if (*type == "resize") {
        auto cols = getIntParam(&o, "cols");
        auto rows = getIntParam(&o, "rows");
        auto fit = [](std::optional<long long> v) {
          if (!v) return 0;
          return static_cast<int>(std::clamp<long long>(*v, -1, 65536));
        };
        hub->resize(a, fit(cols), fit(rows));
      }
      continue;
    }
    if (hub->writeInput(a, m.data) != inputOutcome::accepted) return;
  }
}

void wsServerState::handleWebSocketRPC(const std::shared_ptr<wsConnection>& conn, const ptyContext& ctx,
                                       strangerSlot& slot) {
  auto f = authenticate(*conn, rpcLeaseFile, false, slot);
  if (!f) return;
  wsRPCFrameWriter writer(conn, ctx);
  json::object ready;
  ready["type"] = "ready";
  ready["session_id"] = f->SessionID;
  if (!writeWSJSON(ctx, *conn, writer.writeMu, ready)) return;
  rpcServer srv(hub, false, writer);
  for (;;) {
    auto m = conn->readMessage();
    if (m.ec) {
      conn->closeNormal(1000, "closed");
      break;
    }
    if (!m.text) {
      conn->closeNormal(1003, "rpc frames must be text JSON");
      break;
    }
    std::string line = trimText(m.data);
    if (line.empty()) continue;
    rpcResponse resp;
    if (auto req = decodeRPCRequest(line)) {
      resp = srv.handleRequest(req->ID ? &*req->ID : nullptr, req->Method, req->Params ? &*req->Params : nullptr);
    } else {
      resp = rpcFail(nullptr, "invalid_request", "invalid JSON request");
    }
    if (!writer.writeResponse(resp)) {
      conn->closeNormal(1011, "write failed");
      break;
    }
  }
  ctx->fire();
  srv.closeAll();
}

// ---------------------------------------------------------------------------------

namespace {

struct listenTarget {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};

result<listenTarget> parseListenAddr(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + text + ": address " + text + ": missing port in address");
  std::string host = text.substr(0, colon);
  std::string portText = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  errno = 0;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
    return fail("listen tcp " + text + ": unknown port");
  ipAddress ip;
  if (host.empty()) {
    ip = *parseIPLiteral("0.0.0.0");
  } else if (auto lit = parseIPLiteral(host)) {
    ip = *lit;
  } else {
    auto addrs = lookupHost(host, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (!addrs) return failWrap("listen tcp " + text, addrs.error());
    if (addrs->empty()) return fail("listen tcp " + text + ": no addresses for " + host);
    ip = addrs->front();
  }
  listenTarget t;
  t.len = ip.toSockaddr(static_cast<uint16_t>(port), t.addr);
  t.family = ip.family;
  return t;
}

std::string sockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

bool temporaryAcceptError(int e) {
  return e == EINTR || e == EAGAIN || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS ||
         e == ENOMEM || e == EPROTO || e == EPERM;
}

}  // namespace

status runWebSocketPTYServer(std::shared_ptr<oneShot> ctx, logFn errSink, const wsPTYServerConfig& config) {
  auto st = std::make_shared<wsServerState>();
  st->log = errSink;
  st->ptyLeaseFile = trimText(config.PTYAuthLeaseFile);
  st->rpcLeaseFile = trimText(config.RPCAuthLeaseFile);
  if (st->ptyLeaseFile.empty()) return fail("auth lease file is required");
  st->hub = config.PTYHub ? config.PTYHub : newWebSocketPTYHub(errSink, config);

  std::string addr = trimText(config.ListenAddr);
  if (addr.empty()) addr = "127.0.0.1:7777";
  auto target = parseListenAddr(addr);
  if (!target) {
    st->hub->closeAll();
    return std::unexpected(target.error());
  }
  uniqueFd lfd(::socket(target->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!lfd) {
    st->hub->closeAll();
    return std::unexpected(sysError("listen tcp " + addr + ": socket", errno));
  }
  int one = 1;
  ::setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&target->addr), target->len) != 0 ||
      ::listen(lfd.get(), 512) != 0) {
    int e = errno;
    st->hub->closeAll();
    return std::unexpected(sysError("listen tcp " + addr + ": bind", e));
  }
  st->family = target->family;
  st->loopbackOnly = loopbackAddress(target->addr);
  sockaddr_storage actual{};
  socklen_t alen = sizeof actual;
  ::getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&actual), &alen);

  uniqueFd stopFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  oneShot::token tok{};
  bool listening = false;
  if (ctx && stopFd) {
    int sfd = stopFd.get();
    listening = ctx->listen(
        [sfd] {
          uint64_t one = 1;
          (void)!::write(sfd, &one, sizeof one);
        },
        &tok);
  }

  // Connection threads; declared after the state they use, so that every way out
  // joins them.
  taskGroup conns;
  conns.setFaultLog(st->log);
  st->work.emplace(net::make_work_guard(st->ioc));
  for (int i = 0; i < 2; ++i)
    st->ioThreads.emplace_back([st] { runGuarded("ws io", [&] { st->ioc.run(); }, st->log); });

  st->logLine("yorbed ws listening on " + sockaddrText(actual) + "\n");

  status result{};
  int backoffMs = 0;
  for (;;) {
    pollfd fds[2] = {{lfd.get(), POLLIN, 0}, {stopFd ? stopFd.get() : -1, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(sysError("poll", errno));
      break;
    }
    if (fds[1].revents & POLLIN) break;  // shutdown
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EAGAIN || e == EINTR) continue;
      if (temporaryAcceptError(e)) {
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        std::this_thread::sleep_for(millis(backoffMs));
        continue;
      }
      result = std::unexpected(sysError("accept", e));
      break;
    }
    backoffMs = 0;
    auto place = st->admitStranger();
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool started = conns.spawn("ws connection", [st, fd, place](std::stop_token) { st->serveConnection(fd, place); });
    if (!started) {
      ::close(fd);
      checkedLock lk(st->mu);
      if (auto it = st->strangers.find(place.first); it != st->strangers.end() && it->second == place.second)
        st->strangers.erase(it);
    }
  }
  if (listening) ctx->unlisten(tok);
  lfd.reset();

  // Graceful end: plain HTTP exchanges get up to 2 seconds; then the hub and its
  // sessions close, and every remaining connection is cut.
  {
    checkedUniqueLock lk(st->mu);
    // Runs with the lock held (the condition takes it back before each test).
    st->cv.waitFor(lk, std::chrono::seconds(2), [&]() NO_THREAD_SAFETY_ANALYSIS { return st->httpActive == 0; });
  }
  st->hub->closeAll();
  std::vector<std::shared_ptr<wsConnection>> rest;
  {
    checkedLock lk(st->mu);
    rest.assign(st->live.begin(), st->live.end());
  }
  for (auto& c : rest) c->closeNow();
  (void)conns.waitIdle(std::chrono::seconds(2));
  // A connection thread still waiting on the I/O pool sees it stopped and returns.
  st->work.reset();
  st->ioc.stop();
  conns.stopAndJoin();
  for (auto& t : st->ioThreads) t.join();
  return result;
}

}  // namespace yorbe
