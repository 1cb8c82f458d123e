// Name resolution without glibc's NSS: a hosts file the test writes, and DNS answered by
// a small server on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/fd.h"
#include "common/resolver.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Text forms let the cases compare addresses together with their order.
std::vector<std::string> texts(const std::vector<yorbe::ipAddress>& v) {
  std::vector<std::string> out;
  for (auto& a : v) out.push_back(a.text());
  return out;
}

TEST(Resolver, HostsFileLookup) {
  testsupport::tempDir dir;
  std::string hosts = dir / "hosts";
  {
    // The enclosing block closes the stream, so the whole text is written out before a lookup
    // reads the file.
    std::ofstream f(hosts);
    f << "# comment line 10.9.9.9 commented\n"
         "127.0.0.1\tlocalhost\n"
         "10.1.2.3  Build-Box.example.  build   # the build machine\n"
         "not-an-ip bogus-entry\n"
         "fd00::7 build\n"
         "10.1.2.3 build\n"  // duplicate address: listed once
         "10.4.4.4\n";
  }
  struct tc {
    const char* name;
    std::vector<std::string> want;
  };
  // Results follow file order, and names match without regard to case or a trailing dot. The empty
  // results come from a name on a line whose address does not parse, a word behind a # and an
  // address that has no name beside it.
  const tc cases[] = {
      {"build", {"10.1.2.3", "fd00::7"}},
      {"BUILD-box.example", {"10.1.2.3"}},
      {"build-box.example.", {"10.1.2.3"}},
      {"localhost", {"127.0.0.1"}},
      {"bogus-entry", {}},
      {"commented", {}},
      {"10.4.4.4", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(yorbe::lookupHostsFile(hosts, c.name)), c.want) << c.name;

  yorbe::resolverOptions opts;
  opts.hostsPath = hosts;
  auto r = yorbe::lookupHost("build", std::chrono::steady_clock::now() + 2s, opts);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"10.1.2.3", "fd00::7"}));
}

TEST(Resolver, LiteralsAndLoopbackNames) {
  testsupport::tempDir dir;
  yorbe::resolverOptions opts;
  // With an empty hosts file, the loopback answers below have to come from the resolver itself.
  opts.hostsPath = dir / "empty-hosts";
  { std::ofstream(opts.hostsPath) << ""; }
  // A blackhole DNS server: nothing here may go to DNS.
  opts.dnsServers = "127.0.0.1:9";
  auto deadline = std::chrono::steady_clock::now() + 2s;
  struct tc {
    const char* host;
    std::vector<std::string> want;
  };
  const tc cases[] = {
      {"192.0.2.1", {"192.0.2.1"}},
      {"::1", {"::1"}},
      {"localhost", {"127.0.0.1", "::1"}},
      {"LocalHost.", {"127.0.0.1", "::1"}},
      {"api.localhost", {"127.0.0.1", "::1"}},
  };
  for (const auto& c : cases) {
    auto r = yorbe::lookupHost(c.host, deadline, opts);
    ASSERT_TRUE(r) << c.host << ": " << r.error().msg;
    EXPECT_EQ(texts(*r), c.want) << c.host;
  }
  // A numeric zone is an interface index.
  auto scoped = yorbe::parseIPLiteral("fe80::1%1");
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->scopeID, 1u);
  // Refused are a bad digit, a zone mark with no zone, brackets, a fifth part and empty text.
  for (const char* bad : {"::g", "fe80::1%", "[::1]", "1.2.3.4.5", ""}) EXPECT_FALSE(yorbe::parseIPLiteral(bad)) << bad;
}

// Answers A queries for the names it knows; NXDOMAIN for the rest; AAAA gets no records.
class fakeDNS {
 public:
  explicit fakeDNS(bool silent = false) : silent_(silent) {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // The port stays 0, so the kernel picks a free one and parallel test runs do not collide;
    // getsockname then tells which.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, since serve uses the bound socket at once.
    thread_ = std::thread([this] { serve(); });
  }
  // The poll in serve wakes at least every 50 ms to look at the flag, so the join is short. It
  // must come before the members go, as the thread still uses the socket.
  ~fakeDNS() {
    stop_ = true;
    thread_.join();
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

 private:
  void serve() {
    unsigned char buf[512];
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_storage from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      // A DNS header takes 12 bytes, so anything shorter holds no question.
      if (n < 12) continue;
      // Counted before the silent check, so a test can tell that a query arrived even when no
      // answer is sent.
      ++queries_;
      if (silent_) continue;
      // Question name.
      std::string name;
      // The name follows the header as labels, each a length byte and that many characters, ended
      // by a zero byte. For peer.yorbe.test the labels take 5, 6 and 5 bytes, so the zero is at
      // 28, the type at 29 and the question ends at 33.
      size_t off = 12;
      while (off < static_cast<size_t>(n) && buf[off] != 0) {
        size_t l = buf[off];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + off + 1), l);
        off += l + 1;
      }
      off += 1;
      if (off + 4 > static_cast<size_t>(n)) continue;
      int qtype = (buf[off] << 8) | buf[off + 1];
      size_t qend = off + 4;
      // Copying the header and question keeps the query's ID, by which a client matches the reply.
      // Whatever followed the question is dropped.
      std::string resp(reinterpret_cast<char*>(buf), qend);
      bool known = name == "peer.yorbe.test";
      // 0x81 marks a response with recursion desired. In the next byte 0x80 says recursion is
      // available with no error, and 0x83 adds code 3, no such name.
      resp[2] = static_cast<char>(0x81);
      resp[3] = static_cast<char>(known ? 0x80 : 0x83);
      // Clears the answer, authority and additional counts, since none of those records were
      // copied; the question count in bytes 4 and 5 stays.
      resp[6] = resp[7] = resp[8] = resp[9] = resp[10] = resp[11] = 0;
      if (known && qtype == 1) {
        resp[7] = 1;
        // 0xC0 0x0C points back to the name at offset 12. Then come type A, class IN, a lifetime
        // of 60 seconds, the length 4 and the address 127.0.0.42.
        const unsigned char ans[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 42};
        resp.append(reinterpret_cast<const char*>(ans), sizeof ans);
      }
      ::sendto(fd_.get(), resp.data(), resp.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  }

  yorbe::uniqueFd fd_;
  int port_ = 0;
  bool silent_;
  std::atomic<bool> stop_{false};
  // Atomic because the test reads it while the server thread counts.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(Resolver, DNSThroughConfiguredServer) {
  testsupport::tempDir dir;
  fakeDNS dns;
  yorbe::resolverOptions opts;
  opts.hostsPath = dir / "hosts";
  { std::ofstream(opts.hostsPath) << "10.0.0.1 other\n"; }
  opts.dnsServers = dns.server();
  auto r = yorbe::lookupHost("peer.yorbe.test", std::chrono::steady_clock::now() + 5s, opts);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(texts(*r), std::vector<std::string>{"127.0.0.42"});

  auto missing = yorbe::lookupHost("absent.yorbe.test", std::chrono::steady_clock::now() + 5s, opts);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "lookup absent.yorbe.test: no such host");
  // The hosts file wins without a query.
  int before = dns.queries();
  ASSERT_TRUE(yorbe::lookupHost("other", std::chrono::steady_clock::now() + 5s, opts));
  EXPECT_EQ(dns.queries(), before);
}

TEST(Resolver, DNSGivesUpAtTheDeadline) {
  testsupport::tempDir dir;
  fakeDNS silent(true);
  yorbe::resolverOptions opts;
  // No hosts file is written here; its absence must not keep the lookup from asking DNS.
  opts.hostsPath = dir / "hosts";
  opts.dnsServers = silent.server();
  auto start = std::chrono::steady_clock::now();
  auto r = yorbe::lookupHost("peer.yorbe.test", start + 300ms, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "lookup peer.yorbe.test: i/o timeout");
  // At least one query shows that the time-out came from waiting for an answer. The 3 s bound is
  // loose, to allow for a slow machine, yet catches a lookup that ignores its 300 ms deadline.
  EXPECT_GE(silent.queries(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
