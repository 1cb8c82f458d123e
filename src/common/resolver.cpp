/*
 * Resolves a host name to a list of IP addresses without the system resolver. lookupHost tries the
 * sources in a fixed order: address literal, hosts file, built-in loopback names, then DNS through
 * c-ares, and the first source with an answer ends the search. A DNS lookup blocks the calling
 * thread in a poll loop on a channel of its own, so concurrent lookups share only the one-time
 * c-ares initialisation and the mutex-guarded default hosts path. The address type converts to and
 * from text and fills socket addresses for the caller.
 */
#include "common/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace yorbe {

namespace {

// Guards gHostsPath, which may be replaced while other threads look up names.
std::mutex gHostsMu;
std::string gHostsPath = "/etc/hosts";

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// Removes one trailing dot, so the fully qualified "example.com." matches "example.com".
std::string_view trimDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool isLocalhostName(std::string_view name) {
  name = trimDot(name);
  if (equalFoldASCII(name, "localhost")) return true;
  constexpr std::string_view suffix = ".localhost";
  // The suffix includes its dot and something must precede it: "db.localhost" matches,
  // "mylocalhost" and ".localhost" do not.
  return name.size() > suffix.size() && equalFoldASCII(name.substr(name.size() - suffix.size()), suffix);
}

// c-ares opens its sockets through these so that every descriptor is close-on-exec
// from the start, with no window for a concurrent fork.
ares_socket_t aresSocket(int domain, int type, int protocol, void*) {
  return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}
int aresClose(ares_socket_t fd, void*) { return ::close(fd); }
int aresConnect(ares_socket_t fd, const struct sockaddr* sa, ares_socklen_t len, void*) {
  return ::connect(fd, sa, len);
}
ares_ssize_t aresRecvfrom(ares_socket_t fd, void* buf, size_t n, int flags, struct sockaddr* from,
                          ares_socklen_t* fromLen, void*) {
  return ::recvfrom(fd, buf, n, flags, from, fromLen);
}
ares_ssize_t aresSendv(ares_socket_t fd, const struct iovec* iov, int cnt, void*) { return ::writev(fd, iov, cnt); }
// Initialised by position, so the order must follow the members of ares_socket_functions.
const ares_socket_functions kSocketFunctions = {aresSocket, aresClose, aresConnect, aresRecvfrom, aresSendv};

// Lives on the stack of lookupDNS and is written by the callback, so the channel must be finished
// with it before that function returns.
struct dnsQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<ipAddress> addrs;
};

// Runs on the thread in lookupDNS, from within the c-ares calls made there, so the query needs no
// lock. res may be null when the lookup failed.
void onAddrinfo(void* arg, int status, int, struct ares_addrinfo* res) {
  auto* q = static_cast<dnsQuery*>(arg);
  q->done = true;
  q->status = status;
  if (res) {
    for (auto* n = res->nodes; n; n = n->ai_next) {
      ipAddress a;
      if (n->ai_family == AF_INET && n->ai_addr) {
        a.family = AF_INET;
        std::memcpy(a.bytes, &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr, 4);
      } else if (n->ai_family == AF_INET6 && n->ai_addr) {
        const auto* s6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
        a.family = AF_INET6;
        std::memcpy(a.bytes, &s6->sin6_addr, 16);
        a.scopeID = s6->sin6_scope_id;
      } else {
        continue;
      }
      // Drops repeated addresses and keeps the first position of each.
      if (std::find(q->addrs.begin(), q->addrs.end(), a) == q->addrs.end()) q->addrs.push_back(a);
    }
    // The callback owns res and has to free it; the addresses were copied out above.
    ares_freeaddrinfo(res);
  }
}

result<std::vector<ipAddress>> lookupDNS(const std::string& host, std::chrono::steady_clock::time_point deadline,
                                         const std::string& servers) {
  static std::once_flag once;
  static int initStatus = ARES_SUCCESS;
  // Library initialisation must not run concurrently. Its status is kept, so if it fails, every
  // later DNS lookup fails with the same error.
  std::call_once(once, [] { initStatus = ares_library_init(ARES_LIB_INIT_ALL); });
  auto failWith = [&](std::string_view why) { return fail("lookup " + host + ": " + std::string(why)); };
  if (initStatus != ARES_SUCCESS) return failWith(ares_strerror(initStatus));

  ares_options opts{};
  char lookups[] = "b";  // DNS only: the hosts file was consulted already
  opts.lookups = lookups;
  ares_channel ch = nullptr;
  int st = ares_init_options(&ch, &opts, ARES_OPT_LOOKUPS);
  if (st != ARES_SUCCESS) return failWith(ares_strerror(st));
  // Has to be set before the query starts, since that is when the first socket may be opened.
  ares_set_socket_functions(ch, &kSocketFunctions, nullptr);
  if (!servers.empty()) {
    st = ares_set_servers_ports_csv(ch, servers.c_str());
    if (st != ARES_SUCCESS) {
      // The channel has no owner that frees it, so this early return must destroy it.
      ares_destroy(ch);
      return failWith(ares_strerror(st));
    }
  }

  dnsQuery q;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Keeps the addresses in the order c-ares received them instead of sorting them by preference.
  hints.ai_flags = ARES_AI_NOSORT;
  // The callback may run before this call returns, which is why the loop tests done before it
  // waits at all.
  ares_getaddrinfo(ch, host.c_str(), nullptr, &hints, onAddrinfo, &q);

  bool timedOut = false;
  while (!q.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // The set of sockets can change with every processing step, so it is asked for again on each
    // round.
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    pollfd pfds[ARES_GETSOCK_MAXNUM];
    int n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) pfds[n++] = {socks[i], ev, 0};
    }
    // Waits until the next c-ares retry is due, but no longer than one second.
    timeval maxTv{1, 0}, tv{};
    ares_timeout(ch, &maxTv, &tv);
    long long waitMs = tv.tv_sec * 1000LL + tv.tv_usec / 1000;
    auto now = std::chrono::steady_clock::now();
    if (deadline != std::chrono::steady_clock::time_point::max()) {
      if (now >= deadline) {
        timedOut = true;
        break;
      }
      // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left poll waits 1
      // ms instead of spinning with a timeout of 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      waitMs = std::min<long long>(waitMs, left);
    }
    int r = ::poll(pfds, static_cast<nfds_t>(n), static_cast<int>(std::max<long long>(waitMs, 0)));
    // Any other poll error ends the loop with the query unfinished, and the cancel below then
    // supplies its status.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) {
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (!pfds[i].revents) continue;
      // A hang-up or error is reported as both readable and writable, so that c-ares touches the
      // socket and sees the failure itself.
      bool rd = pfds[i].revents & (POLLIN | POLLHUP | POLLERR);
      bool wr = pfds[i].revents & (POLLOUT | POLLHUP | POLLERR);
      ares_process_fd(ch, rd ? pfds[i].fd : ARES_SOCKET_BAD, wr ? pfds[i].fd : ARES_SOCKET_BAD);
    }
  }
  // Must come before q.status is read, and before q goes out of scope while c-ares still holds its
  // address.
  if (!q.done) ares_cancel(ch);  // runs the callback with ARES_ECANCELLED
  ares_destroy(ch);

  // Tested first, because the cancelled query would otherwise be reported as cancelled rather than
  // as a timeout.
  if (timedOut) return failWith("i/o timeout");
  if (q.status == ARES_SUCCESS && !q.addrs.empty()) return q.addrs;
  // Success without a usable address is reported like an unknown name.
  if (q.status == ARES_SUCCESS || q.status == ARES_ENOTFOUND || q.status == ARES_ENODATA ||
      q.status == ARES_ENONAME)
    return failWith("no such host");
  return failWith(ares_strerror(q.status));
}

}  // namespace

// Takes port in host byte order and returns the length for the family, which is what connect and
// bind expect rather than the size of out. A family other than AF_INET is written as IPv6.
socklen_t ipAddress::toSockaddr(uint16_t port, sockaddr_storage& out) const {
  std::memset(&out, 0, sizeof out);
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, bytes, 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, bytes, 16);
  s->sin6_scope_id = scopeID;
  return sizeof(sockaddr_in6);
}

std::string ipAddress::text() const {
  char buf[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  ::inet_ntop(family, bytes, buf, sizeof buf);
  std::string out(buf);
  if (family == AF_INET6 && scopeID != 0) {
    char name[IF_NAMESIZE] = {};
    out += '%';
    // Falls back to the number when the index has no interface name, giving fe80::1%2 instead of
    // fe80::1%eth0. parseIPLiteral reads both forms.
    out += ::if_indextoname(scopeID, name) ? std::string(name) : std::to_string(scopeID);
  }
  return out;
}

// Compares only the bytes the family uses. The scope counts, so the same link-local address on two
// interfaces is two addresses.
bool ipAddress::operator==(const ipAddress& o) const {
  return family == o.family && scopeID == o.scopeID &&
         std::memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16) == 0;
}

std::optional<ipAddress> parseIPLiteral(std::string_view s) {
  // inet_pton would stop at an embedded NUL and accept just the part before it.
  if (s.empty() || s.size() > 255 || s.find('\0') != std::string_view::npos) return std::nullopt;
  ipAddress a;
  std::string str(s);
  if (::inet_pton(AF_INET, str.c_str(), a.bytes) == 1) {
    a.family = AF_INET;
    return a;
  }
  std::string zone;
  if (auto pct = str.find('%'); pct != std::string::npos) {
    zone = str.substr(pct + 1);
    // The zone is cut off first because inet_pton does not accept one. An IPv4 address with a zone
    // is refused, since the rest is then parsed as IPv6 only.
    str.resize(pct);
    if (zone.empty()) return std::nullopt;
  }
  if (::inet_pton(AF_INET6, str.c_str(), a.bytes) != 1) return std::nullopt;
  a.family = AF_INET6;
  if (!zone.empty()) {
    // A name wins over a number: an interface called "7" is found by name before 7 is tried as an
    // index.
    unsigned idx = ::if_nametoindex(zone.c_str());
    if (idx == 0) {
      // A numeric zone is an interface index.
      char* end = nullptr;
      unsigned long v = std::strtoul(zone.c_str(), &end, 10);
      // Index 0 means no scope, so it is refused along with trailing characters such as in "12x".
      if (!end || *end != '\0' || v == 0 || v > UINT32_MAX) return std::nullopt;
      idx = static_cast<unsigned>(v);
    }
    a.scopeID = idx;
  }
  return a;
}

void setDefaultHostsPath(std::string path) {
  std::lock_guard lk(gHostsMu);
  gHostsPath = std::move(path);
}

std::string defaultHostsPath() {
  std::lock_guard lk(gHostsMu);
  return gHostsPath;
}

std::vector<ipAddress> lookupHostsFile(const std::string& path, std::string_view name) {
  std::vector<ipAddress> out;
  name = trimDot(name);
  if (name.empty()) return out;
  std::ifstream in(path);
  // An unreadable file counts as one without entries, and lookupHost then goes on to the next
  // source.
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    // The fields are views into line, so they hold only until the next getline.
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    while (!rest.empty()) {
      // Carriage return counts as white space, so files with CRLF line ends work too.
      size_t b = rest.find_first_not_of(" \t\r\f\v");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      size_t e = rest.find_first_of(" \t\r\f\v");
      fields.push_back(rest.substr(0, e));
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e);
    }
    if (fields.size() < 2) continue;
    auto addr = parseIPLiteral(fields[0]);
    if (!addr) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      if (equalFoldASCII(trimDot(fields[i]), name)) {
        if (std::find(out.begin(), out.end(), *addr) == out.end()) out.push_back(*addr);
        break;
      }
    }
  }
  return out;
}

result<std::vector<ipAddress>> lookupHost(std::string_view host, std::chrono::steady_clock::time_point deadline,
                                          const resolverOptions& opts) {
  std::string name(host);
  // A NUL would cut the name short in every C interface below.
  if (name.empty() || name.find('\0') != std::string::npos) return fail("lookup " + name + ": no such host");
  if (auto lit = parseIPLiteral(host)) return std::vector<ipAddress>{*lit};
  // The file is read on every call, so edits take effect at once. Any entry for the name hides
  // what DNS would say, in both address families.
  auto fromFile = lookupHostsFile(opts.hostsPath.empty() ? defaultHostsPath() : opts.hostsPath, name);
  if (!fromFile.empty()) return fromFile;
  if (isLocalhostName(name)) {
    // Loopback names never go to DNS, even on a host whose hosts file lacks them.
    ipAddress v4, v6;
    v4.family = AF_INET;
    v4.bytes[0] = 127;
    v4.bytes[3] = 1;
    v6.family = AF_INET6;
    v6.bytes[15] = 1;
    return std::vector<ipAddress>{v4, v6};
  }
  // Only this step is bounded by deadline; time_point::max() means no limit of the caller's.
  return lookupDNS(name, deadline, opts.dnsServers);
}

}  // namespace yorbe
