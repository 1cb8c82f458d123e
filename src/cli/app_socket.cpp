/*
 * Sends requests to the app's control socket, over a Unix socket or TCP, and gathers the replies.
 * dialSocket picks the transport by the address, redials once with a fresh address when TCP is
 * refused, and answers the relay's challenge when credentials for a TCP address are found. A v1
 * command is a plain line whose reply ends by silence or end of stream; a v2 request is one JSON
 * line answered by one line. Connected descriptors are non-blocking, so reads and writes wait in
 * poll until the deadline last set on the connection.
 */
#include "cli/app_socket.h"
#include "common/strings.h"
#include "common/home_dir.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

#include "common/resolver.h"

namespace yorbe {

namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 4096;
constexpr auto kDialTimeout = 2s;
constexpr auto kAuthTimeout = 5s;
constexpr auto kReplyTimeout = 15s;
// How long a v1 reply may pause after a newline before it counts as complete; a smaller value
// could cut off a slow reply of several lines.
constexpr auto kV1Silence = 120ms;

std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The codes steer the callers: socketRoundTrip ends a reply on kErrEOF, and on kErrTimeout once a
// newline came; dialTCP tries no further address after kErrTimeout.
error timeoutError() { return error("i/o timeout", kErrTimeout); }
error eofError() { return error("EOF", kErrEOF); }

// Milliseconds left until the deadline for poll; -1 waits without limit, 0 means passed.
int pollTimeout(const std::optional<appConn::clock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = *deadline - appConn::clock::now();
  if (left <= 0s) return 0;
  // Rounded up, because 0 would mean the deadline has passed: 0.3 ms left becomes 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

// Waits for the events on fd until the deadline; false when it passed.
result<bool> waitFor(int fd, short events, const std::optional<appConn::clock::time_point>& deadline) {
  for (;;) {
    // A passed deadline still gets one non-waiting look, so a ready descriptor is not late.
    int t = pollTimeout(deadline);
    struct pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, t);
    // Error and hang-up events count as ready too; the caller's next read, send or SO_ERROR query
    // reports them.
    if (n > 0) return true;
    if (n == 0) {
      // The wait may have been cut to INT32_MAX milliseconds, so an expired poll means a timeout
      // only when the deadline itself has passed.
      if (t == 0 || pollTimeout(deadline) == 0) return false;
      continue;
    }
    if (errno == EINTR) continue;
    return std::unexpected(sysError("poll", errno));
  }
}

result<appConn> connectOne(const sockaddr_storage& ss, appConn::clock::time_point deadline) {
  int family = ss.ss_family;
  socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  uniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(sysError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // After either of these errors the connection attempt goes on in the background, so its end is
    // awaited instead of calling connect again.
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(sysError("connect", errno));
    auto ready = waitFor(fd.get(), POLLOUT, deadline);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeoutError());
    // A socket turns writable when the attempt fails as well; SO_ERROR tells which of the two
    // happened.
    int soErr = 0;
    socklen_t sl = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &sl) != 0) return std::unexpected(sysError("getsockopt", errno));
    if (soErr != 0) return std::unexpected(sysError("connect", soErr));
  }
  // Without Nagle's delay a short request line leaves at once. A failure here costs only latency,
  // so the result is ignored.
  int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return appConn(std::move(fd));
}

result<appConn> dialUnix(std::string_view path) {
  auto wrap = [&](const error& e) { return failWrap("dial unix " + std::string(path), e); };
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for its terminating NUL: with the 108 bytes of sun_path on Linux, 107
  // is the longest accepted.
  if (path.empty() || path.size() >= sizeof(sa.sun_path)) return wrap(sysError("connect", EINVAL));
  std::memcpy(sa.sun_path, path.data(), path.size());
  socklen_t len = sizeof(sa.sun_family) + path.size() + 1;
  if (path[0] == '@') {  // abstract namespace
    // The '@' becomes the leading NUL that marks an abstract name. Every byte within the length
    // belongs to such a name, so the terminator must not be counted: "@ab" adds 3 bytes to the
    // family field, the path "/ab" adds 4.
    sa.sun_path[0] = '\0';
    len = static_cast<socklen_t>(sizeof(sa.sun_family) + path.size());
  }
  uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return wrap(sysError("socket", errno));
  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return wrap(sysError("connect", errno));
  // The connect above blocks; from here on fill and writeAll need EAGAIN instead of blocking, or
  // their deadlines would have no effect.
  if (auto st = setNonblocking(fd.get(), true); !st) return wrap(st.error());
  return appConn(std::move(fd));
}

// 2n lowercase hexadecimal digits from n bytes of the kernel's cryptographic random source.
std::string randomHex(size_t n) {
  std::vector<unsigned char> b(n);
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, so got counts on, and the fallback below
  // fills only what is still lacking.
  while (got < n) {
    ssize_t r = ::getrandom(b.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // No getrandom (very old kernels): the kernel's random device.
    uniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    while (fd && got < n) {
      auto r = readSome(fd.get(), reinterpret_cast<char*>(b.data() + got), n - got);
      if (!r || *r == 0) break;
      got += *r;
    }
  }
  return hexEncode(b.data(), n);
}

// Reads an optional member of a given kind: absent and null count as missing, another
// kind is a decoding failure.
enum class memberState { missing, present, wrongKind };

// Writes out only when it returns present, so the caller's initial value stands for a missing or
// null member.
memberState stringMember(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return memberState::missing;
  if (!it->value().is_string()) return memberState::wrongKind;
  out = std::string(it->value().get_string());
  return memberState::present;
}

}  // namespace

// A colon anywhere means TCP unless the address starts with a slash: "localhost:7000" is TCP,
// "/tmp/a:b" is a socket path.
bool isTCPAddress(std::string_view addr) { return addr.find(':') != std::string_view::npos && !addr.starts_with('/'); }

std::string homeDirectory() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  return passwdHomeDir();
}

// An empty string stands alike for no home directory, an unreadable file and a blank one.
std::string readSocketAddrFile() {
  std::string home = homeDirectory();
  if (home.empty()) return {};
  auto content = readFile(home + "/.yorbe/socket_addr");
  if (!content) return {};
  return trimSpace(*content);
}

// Splits at the last colon, without checking that the port is a number or present: "host:" gives
// an empty port. An IPv6 host needs brackets: "[::1]:80" gives "::1" and "80", while "::1" fails
// because the part before its last colon still holds a colon.
result<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  auto missingPort = [&] { return fail("address " + std::string(addr) + ": missing port in address"); };
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    if (close == std::string_view::npos) return fail("address " + std::string(addr) + ": missing ']' in address");
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return missingPort();
    return std::pair{std::string(addr.substr(1, close - 1)), std::string(addr.substr(close + 2))};
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return missingPort();
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("address " + std::string(addr) + ": too many colons in address");
  return std::pair{std::string(host), std::string(addr.substr(colon + 1))};
}

std::optional<relayAuthState> readRelayAuthFile(std::string_view addr) {
  if (!isTCPAddress(addr)) return std::nullopt;
  auto hp = splitHostPort(addr);
  if (!hp || hp->second.empty()) return std::nullopt;
  std::string home = homeDirectory();
  if (home.empty()) return std::nullopt;
  auto content = readFile(home + "/.yorbe/relay/" + hp->second + ".auth");
  if (!content) return std::nullopt;
  auto v = parseJSON(*content);
  if (!v || !v->is_object()) return std::nullopt;
  relayAuthState st;
  if (stringMember(v->get_object(), "relay_id", st.RelayID) == memberState::wrongKind) return std::nullopt;
  if (stringMember(v->get_object(), "relay_token", st.RelayToken) == memberState::wrongKind) return std::nullopt;
  if (st.RelayID.empty() || st.RelayToken.empty()) return std::nullopt;
  return st;
}

// The environment counts only when it gives both values; with one of them blank, both come from
// the file, so an id is never paired with a token from the other source.
std::optional<relayAuthState> currentRelayAuth(std::string_view addr) {
  const char* id = std::getenv("YORBE_RELAY_ID");
  const char* token = std::getenv("YORBE_RELAY_TOKEN");
  relayAuthState st{trimSpace(id ? id : ""), trimSpace(token ? token : "")};
  if (!st.RelayID.empty() && !st.RelayToken.empty()) return st;
  return readRelayAuthFile(addr);
}

status appConn::fill() {
  if (!fd_) return fail("use of closed connection");
  char chunk[kReadChunk];
  for (;;) {
    // Reading comes before waiting, so bytes that have already arrived are taken even when the
    // deadline has passed.
    ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return std::unexpected(eofError());
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError("read", errno));
    auto ready = waitFor(fd_.get(), POLLIN, deadline_);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeoutError());
  }
}

// Returns one line with its newline and keeps what follows for the next call: with "OK\nab"
// buffered it returns "OK\n" and sets begin_ to 3, and the next call drops those 3 bytes and goes
// on from "ab".
appConn::lineResult appConn::readLine() {
  lineResult r;
  if (begin_ > 0) {
    buf_.erase(0, begin_);
    begin_ = 0;
  }
  size_t scanned = 0;
  for (;;) {
    auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      r.bytes.assign(buf_, begin_, nl + 1 - begin_);
      begin_ = nl + 1;
      return r;
    }
    // The bytes searched so far hold no newline; the next search starts behind them, which keeps a
    // long line from being scanned again after every chunk.
    scanned = buf_.size();
    if (buf_.size() - begin_ > kMaxReplyLine) {
      // Far above any real reply: a peer that never ends its line is not read further.
      buf_.clear();
      r.err = error("reply line exceeds " + std::to_string(kMaxReplyLine >> 20) + " MiB", kErrTooLong);
      return r;
    }
    if (auto st = fill(); !st) {
      // The unfinished line is handed over together with the error and leaves the buffer, so a
      // caller that wants those bytes must take them now.
      r.bytes.assign(buf_, begin_);
      buf_.clear();
      begin_ = 0;
      r.err = st.error();
      return r;
    }
  }
}

status appConn::writeAll(std::string_view data) {
  if (!fd_) return fail("use of closed connection");
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
    // process. A partial send only shortens data, and the loop sends the rest.
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sysError("write", errno));
    auto ready = waitFor(fd_.get(), POLLOUT, deadline_);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return std::unexpected(timeoutError());
  }
  return {};
}

result<appConn> dialTCP(std::string_view addr) {
  std::string where = "dial tcp " + std::string(addr);
  // One deadline covers the lookup and all the connection attempts together, not each address.
  auto deadline = appConn::clock::now() + kDialTimeout;
  auto hp = splitHostPort(addr);
  if (!hp) return failWrap(where, hp.error());
  const std::string& portText = hp->second;
  unsigned long port = 0;
  bool portOK = !portText.empty() && portText.size() <= 5 &&
                portText.find_first_not_of("0123456789") == std::string::npos;
  // At most five digits cannot overflow; a value such as 99999 gets this far and is refused by the
  // range check, before the cast to 16 bits.
  if (portOK) port = std::strtoul(portText.c_str(), nullptr, 10);
  if (!portOK || port > 65535) return failWrap(where, error("unknown port " + portText));
  // An empty host means this machine.
  auto ips = lookupHost(hp->first.empty() ? std::string_view("localhost") : std::string_view(hp->first), deadline);
  if (!ips) return failWrap(where, ips.error());
  if (ips->empty()) return failWrap(where, error("lookup " + hp->first + ": no such host"));
  std::optional<error> first;
  for (const auto& ip : *ips) {
    sockaddr_storage ss{};
    ip.toSockaddr(static_cast<uint16_t>(port), ss);
    auto c = connectOne(ss, deadline);
    if (c) return c;
    // The first address's error is the one reported. A timeout ends the loop because the shared
    // deadline leaves later addresses no time.
    if (!first) first = c.error();
    if (c.error().code == kErrTimeout) break;
  }
  return failWrap(where, *first);
}

// Goes by the message text, so rewording or dropping the system error's text would disable the
// redial in dialSocket.
bool isConnectionRefused(const error& err) { return err.msg.find("connection refused") != std::string::npos; }

result<appConn> dialSocket(std::string_view addr, const addrRefresher& refresh) {
  if (!isTCPAddress(addr)) return dialUnix(addr);
  std::string used(addr);
  auto c = dialTCP(used);
  // Only a refused connection asks for a new address, and only once; an unchanged or empty answer
  // keeps the first error.
  if (!c && isConnectionRefused(c.error()) && refresh) {
    std::string fresh = trimSpace(refresh());
    if (!fresh.empty() && fresh != used) {
      used = fresh;
      c = dialTCP(used);
    }
  }
  if (!c) return c;
  // Looked up for the address that was finally reached, since a redial may have changed the port
  // that names the credentials file.
  if (auto auth = currentRelayAuth(used)) {
    if (auto st = authenticateRelayConn(*c, *auth); !st) {
      c->close();
      return std::unexpected(st.error());
    }
  }
  return c;
}

std::array<unsigned char, 32> computeRelayMAC(std::string_view key, std::string_view relayID, std::string_view nonce,
                                              long long version) {
  // The relay must build the same bytes, with no newline at the end: id "r1", nonce "n1" and
  // version 1 give "relay_id=r1\nnonce=n1\nversion=1". Any change of order or spelling changes the
  // MAC.
  std::string msg = "relay_id=";
  msg += relayID;
  msg += "\nnonce=";
  msg += nonce;
  msg += "\nversion=";
  msg += std::to_string(version);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  return out;
}

status authenticateRelayConn(appConn& conn, const relayAuthState& auth) {
  // One limit for the whole exchange: challenge, response and result share these 5 seconds.
  conn.setDeadline(appConn::clock::now() + kAuthTimeout);

  auto line = conn.readLine();
  if (line.err) return failWrap("failed to read relay auth challenge", *line.err);
  auto parsed = parseJSON(line.bytes);
  // A JSON null passes here but leaves all the fields empty, so it fails as a mismatch below.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return fail("invalid relay auth challenge");
  std::string protocol, relayID, nonce;
  long long version = 0;
  if (parsed->is_object()) {
    const auto& o = parsed->get_object();
    if (stringMember(o, "protocol", protocol) == memberState::wrongKind ||
        stringMember(o, "relay_id", relayID) == memberState::wrongKind ||
        stringMember(o, "nonce", nonce) == memberState::wrongKind)
      return fail("invalid relay auth challenge");
    if (auto it = o.find("version"); it != o.end() && !it->value().is_null()) {
      if (it->value().is_int64())
        version = it->value().get_int64();
      else
        return fail("invalid relay auth challenge");
    }
  }
  // Checked before the token is used, so a MAC is computed only for this protocol, version 1, the
  // expected relay and a nonce that is not empty.
  if (protocol != "yorbe-relay-auth" || version != 1 || relayID != auth.RelayID || nonce.empty())
    return fail("relay auth challenge mismatch");

  // The token is hexadecimal text; the HMAC key is the bytes it decodes to, not its characters.
  auto key = hexDecode(auth.RelayToken);
  if (!key) return fail("invalid relay auth token");
  auto mac = computeRelayMAC(*key, auth.RelayID, nonce, version);

  json::object resp;
  resp["mac"] = hexEncode(mac.data(), mac.size());
  resp["relay_id"] = auth.RelayID;
  std::string out = encodeJSON(resp);
  out += '\n';
  if (auto st = conn.writeAll(out); !st) return failWrap("failed to send relay auth response", st.error());

  auto res = conn.readLine();
  if (res.err) return failWrap("failed to read relay auth result", *res.err);
  auto rv = parseJSON(res.bytes);
  if (!rv || !(rv->is_object() || rv->is_null())) return fail("invalid relay auth result");
  // A missing or null "ok" counts as a rejection; a member of another kind makes the result
  // invalid.
  bool ok = false;
  if (rv->is_object()) {
    auto it = rv->get_object().find("ok");
    if (it != rv->get_object().end() && !it->value().is_null()) {
      if (!it->value().is_bool()) return fail("invalid relay auth result");
      ok = it->value().get_bool();
    }
  }
  if (!ok) return fail("relay auth rejected");
  // Lifts the 5-second limit, which would otherwise still apply to the request that follows.
  conn.setDeadline(std::nullopt);
  return {};
}

result<std::string> socketRoundTrip(std::string_view addr, std::string_view line, const addrRefresher& refresh) {
  auto conn = dialSocket(addr, refresh);
  if (!conn) return failWrap("failed to connect to " + std::string(addr), conn.error());
  std::string msg(line);
  msg += '\n';
  if (auto st = conn->writeAll(msg); !st) return failWrap("failed to send command", st.error());

  std::string reply;
  bool sawNewline = false;
  for (;;) {
    // A v1 reply carries no end mark. Until the first newline each readLine gets 15 seconds,
    // afterwards 120 ms: "a\nb\n" followed by silence returns "a\nb" about 120 ms after the last
    // line.
    conn->setDeadline(appConn::clock::now() + (sawNewline ? std::chrono::nanoseconds(kV1Silence)
                                                          : std::chrono::nanoseconds(kReplyTimeout)));
    auto r = conn->readLine();
    // Added before the error is looked at, because a last line without a newline arrives together
    // with the end of stream or the timeout.
    reply += r.bytes;
    if (reply.size() > kMaxReplyLine)
      return fail("failed to read response: reply exceeds " + std::to_string(kMaxReplyLine >> 20) + " MiB");
    if (!r.bytes.empty() && r.bytes.back() == '\n') sawNewline = true;
    if (!r.err) continue;
    if (r.err->code == kErrEOF) break;
    if (r.err->code == kErrTimeout) {
      if (sawNewline) break;
      return fail("failed to read response: timeout waiting for response");
    }
    return failWrap("failed to read response", *r.err);
  }
  return trimTrailingNewlines(std::move(reply));
}

// Rewrites every integer in the tree, at any depth, as a double, so readers have one numeric kind
// to expect. Integers beyond 2^53 can lose their last digits: 9007199254740993 becomes
// 9007199254740992.
void numbersToDouble(json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case json::kind::array:
      for (auto& e : v.get_array()) numbersToDouble(e);
      break;
    case json::kind::object:
      for (auto& kv : v.get_object()) numbersToDouble(kv.value());
      break;
    default:
      break;
  }
}

result<std::string> socketRoundTripV2(std::string_view addr, std::string_view method, const json::object* params,
                                      const addrRefresher& refresh) {
  auto conn = dialSocket(addr, refresh);
  if (!conn) return failWrap("failed to connect to " + std::string(addr), conn.error());

  json::object req;
  // Sixteen hexadecimal digits. The reply's id is not compared: the connection carries this one
  // request, so the next line is taken as its answer.
  req["id"] = randomHex(8);
  req["method"] = method;
  req["params"] = params ? *params : json::object();
  std::string msg = encodeJSON(req);
  msg += '\n';
  if (auto st = conn->writeAll(msg); !st) return failWrap("failed to send request", st.error());

  conn->setDeadline(appConn::clock::now() + kReplyTimeout);
  auto line = conn->readLine();
  conn->close();
  if (line.err) return failWrap("failed to read response", *line.err);

  auto parsed = parseJSON(line.bytes);
  // An answer that is not a JSON object is passed on as plain text and counts as success.
  if (!parsed || !parsed->is_object()) return trimTrailingNewlines(std::move(line.bytes));
  auto& resp = parsed->get_object();

  auto okIt = resp.find("ok");
  if (okIt != resp.end() && okIt->value().is_bool() && okIt->value().get_bool()) {
    auto resIt = resp.find("result");
    // Success without a result still gives valid JSON, so callers can parse the text in the same
    // way.
    if (resIt == resp.end()) return std::string("{}");
    numbersToDouble(resIt->value());
    return encodeJSON(resIt->value());
  }
  if (auto errIt = resp.find("error"); errIt != resp.end() && errIt->value().is_object()) {
    const auto& eo = errIt->value().get_object();
    std::string code, message;
    (void)stringMember(eo, "code", code);
    (void)stringMember(eo, "message", message);
    return fail("server error [" + code + "]: " + message);
  }
  return fail("server returned error response");
}

// Has three outcomes: an error when the request failed, an empty optional when it succeeded but
// its result is not an object, and otherwise the object.
result<std::optional<json::object>> rpcContext::call(std::string_view method, const json::object& params) const {
  auto text = socketRoundTripV2(socketPath, method, &params, refreshAddr);
  if (!text) return std::unexpected(text.error());
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return std::optional<json::object>();
  // The result went through text and was parsed anew, so its numbers are converted again, whatever
  // kind the parser gave them.
  numbersToDouble(*v);
  return std::optional<json::object>(std::move(v->get_object()));
}

}  // namespace yorbe
