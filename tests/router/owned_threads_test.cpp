// Routers and stdio proxies leave nothing behind: started and closed many times, in
// this process where the code allows, with clients in every state at the moment of
// the close, no thread, descriptor or child process of theirs remains.
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <future>
#include <thread>

#include "common/base64.h"
#include "common/json.h"
#include "common/socket.h"
#include "common/task_group.h"
#include "persistent/daemon_auth.h"
#include "router/router.h"
#include "router/stdio_proxy.h"
#include "support/daemon_env.h"
#include "support/process.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int openFdCount() { return countEntries("/proc/self/fd") - 1; }  // less the listing's own

// What this process holds, to compare before and after.
struct footprint {
  int threads = processThreadCount();
  int fds = openFdCount();
  size_t children = testsupport::childProcesses().size();
};

// Waits until the process is back to at most the given footprint; threads that were
// joined are gone at once, so the wait only covers the kernel's bookkeeping.
void expectBackTo(const footprint& base, const std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  footprint now;
  while ((now.threads > base.threads || now.fds > base.fds || now.children > base.children) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    now = footprint{};
  }
  EXPECT_EQ(now.threads, base.threads) << what;
  EXPECT_EQ(now.fds, base.fds) << what;
  EXPECT_EQ(now.children, base.children) << what;
}

// One line from fd within the limit ("" on time-out or end).
std::string readLine(int fd, std::string& buf, std::chrono::milliseconds limit = 10s) {
  (void)setDeadline(fd, limit);
  while (buf.find('\n') == std::string::npos) {
    char tmp[4096];
    auto n = socketRead(fd, tmp, sizeof tmp);
    if (!n || *n == 0) return "";
    buf.append(tmp, *n);
  }
  auto pos = buf.find('\n');
  std::string l = buf.substr(0, pos);
  buf.erase(0, pos + 1);
  return l;
}

// The response with this id, skipping events.
std::optional<json::object> callOn(int fd, std::string& buf, int id, const std::string& method,
                                   json::object params = {}) {
  json::object req{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!socketWriteAll(fd, encodeJSON(req) + "\n")) return std::nullopt;
  for (;;) {
    std::string l = readLine(fd, buf);
    if (l.empty()) return std::nullopt;
    auto v = parseJSON(l);
    if (!v || !v->is_object()) continue;
    auto& o = v->get_object();
    if (auto it = o.find("id"); it != o.end() && it->value() == json::value(id)) return o;
  }
}

bool peerClosed(int fd) {
  (void)setDeadline(fd, 10s);
  char tmp[4096];
  for (;;) {
    auto n = socketRead(fd, tmp, sizeof tmp);
    if (!n) return false;
    if (*n == 0) return true;
  }
}

}  // namespace

// A router is closed the way its holder watcher does it: the listener is shut down.
// At that moment it has an admitted client with a watch and a subscribed proxy stream
// blocked in its read, a client that has not authenticated yet, and one that is
// connected but has not been accepted. Everything ends at once and nothing remains.
TEST(OwnedThreads, RoutersStartedAndClosedLeaveNothingBehind) {
  testsupport::tempDir dir;
  // A TCP peer for proxy streams that never sends: the stream's reader stays blocked.
  uniqueFd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(tcp.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(tcp.get(), 64), 0);
  socklen_t sl = sizeof sa;
  ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&sa), &sl);
  const int tcpPort = ntohs(sa.sin_port);
  auto verify = [](std::string_view t) { return persistentDaemonTokensEqual(t, "secret"); };

  // The first round warms up what lives for the whole process (the resolver, the
  // method table); every later round must come back to the footprint after it.
  std::optional<footprint> base;
  for (int round = 0; round < 8; ++round) {
    std::string path = dir / ("r" + std::to_string(round) + ".sock");
    auto listener = unixListen(path);
    ASSERT_TRUE(listener);
    persistentDaemonServeConfig cfg;
    cfg.idleTimeout = 0ms;  // only the close ends it
    cfg.pollStep = 50ms;
    auto served = std::async(std::launch::async, [&] {
      return servePersistentDaemonWithVerifierConfig(listener->get(), verify, 2, cfg);
    });

    // Accepted in order: once the second client is admitted, the first one, which never
    // authenticates, has been accepted too.
    auto silent = unixConnect(path, 5s);
    ASSERT_TRUE(silent);
    auto admitted = unixConnect(path, 5s);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(authenticatePersistentDaemonClientWithTimeout(admitted->get(), "secret", 10s));
    std::string buf;
    auto watch = callOn(admitted->get(), buf, 1, "fs.watch.start", {{"path", dir.path()}});
    ASSERT_TRUE(watch && watch->at("ok").as_bool()) << (watch ? encodeJSON(*watch) : "none");
    auto open = callOn(admitted->get(), buf, 2, "proxy.open", {{"host", "127.0.0.1"}, {"port", tcpPort}});
    ASSERT_TRUE(open && open->at("ok").as_bool()) << (open ? encodeJSON(*open) : "none");
    std::string sid(open->at("result").as_object().at("stream_id").as_string());
    auto sub = callOn(admitted->get(), buf, 3, "proxy.stream.subscribe", {{"stream_id", sid}});
    ASSERT_TRUE(sub && sub->at("ok").as_bool());
    auto pending = unixConnect(path, 5s);  // may or may not be accepted before the close
    ASSERT_TRUE(pending);

    ::shutdown(listener->get(), SHUT_RDWR);
    ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(served.get());
    // Open connections were cut, not left to their handlers' time limits (the silent
    // client's is 5 s).
    EXPECT_TRUE(peerClosed(admitted->get()));
    EXPECT_TRUE(peerClosed(silent->get()));
    // The accepted TCP peers of the streams.
    for (;;) {
      auto c = acceptWithTimeout(tcp.get(), 0ms);
      if (!c) break;
    }
    admitted->reset();
    silent->reset();
    pending->reset();
    listener->reset();
    ::unlink(path.c_str());
    if (!base) base.emplace();
    else expectBackTo(*base, "router round " + std::to_string(round));
  }
}

// The proxy's copy threads end with it, whichever side ends first, also when standard
// input stays open and silent.
TEST(OwnedThreads, StdioProxiesStartedAndClosedLeaveNothingBehind) {
  const footprint base;
  for (int round = 0; round < 20; ++round) {
    auto inR = makePipe();
    auto outR = makePipe();
    ASSERT_TRUE(inR && outR);
    fdPair in = std::move(*inR), out = std::move(*outR);
    int sp[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    uniqueFd proxySide(sp[0]), routerSide(sp[1]);
    bool routerEndsFirst = round % 2 == 0;
    auto done = std::async(std::launch::async, [&] {
      return proxyPersistentDaemonConn(in.read.get(), out.write.get(), proxySide.get());
    });
    // Bytes pass both ways.
    ASSERT_TRUE(writeAll(in.write.get(), "up\n"));
    std::string got;
    ASSERT_EQ(readLine(routerSide.get(), got), "up");
    ASSERT_TRUE(socketWriteAll(routerSide.get(), "down\n"));
    char tmp[5] = {};
    ASSERT_EQ(::read(out.read.get(), tmp, 5), 5);
    EXPECT_EQ(std::string(tmp, 5), "down\n");
    if (routerEndsFirst) {
      // The router goes away while standard input stays open and says nothing.
      routerSide.reset();
    } else {
      // Standard input ends; the router sees the end and closes in turn.
      in.write.reset();
      EXPECT_TRUE(peerClosed(routerSide.get()));
      routerSide.reset();
    }
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(done.get());
    in = fdPair{};
    out = fdPair{};
    proxySide.reset();
    expectBackTo(base, "proxy round " + std::to_string(round));
  }
}

// The real executable: proxies that start a router and end, many times, leave no
// child process of this one behind (the router is nobody's child here), and the
// router's own thread count comes back once its clients are gone.
TEST(OwnedThreads, ProxyProcessesLeaveNoChildAndRouterThreadsComeBack) {
  const footprint base;
  testsupport::daemonEnv d;
  std::vector<std::string> args = {"serve", "--stdio", "--persistent", "--slot", d.slot};
  auto routerThreads = [&]() -> int {
    auto r = d.routers();
    return r.size() == 1 ? countEntries("/proc/" + std::to_string(r[0]) + "/task") : -1;
  };
  // The router's thread count once it has stopped changing.
  auto settledRouterThreads = [&] {
    int last = routerThreads();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    auto stableSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline && std::chrono::steady_clock::now() - stableSince < 300ms) {
      std::this_thread::sleep_for(20ms);
      int n = routerThreads();
      if (n != last) stableSince = std::chrono::steady_clock::now();
      last = n;
    }
    return last;
  };
  int idleThreads = -1;
  for (int round = 0; round < 6; ++round) {
    {
      testsupport::rpcClient c(YORBED_BIN, args, d.env);
      auto pong = c.call(1, "ping");
      ASSERT_TRUE(pong) << "round " << round;
      auto w = c.call(2, "fs.watch.start", {{"path", d.home()}});
      ASSERT_TRUE(w && w->at("ok").as_bool());
      c.closeInput();
      EXPECT_EQ(c.wait(), 0);
    }
    ASSERT_EQ(d.routers().size(), 1u);
    if (idleThreads < 0) {
      idleThreads = settledRouterThreads();
      continue;
    }
    // The router has ended the connection's handler and its watch task.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    int n = routerThreads();
    while (n > idleThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      n = routerThreads();
    }
    EXPECT_EQ(n, idleThreads) << "round " << round;
  }
  d.killDaemons();
  expectBackTo(base, "proxy processes");
}
