// A holder served in this process (so sanitizers see both ends), with real PTYs and
// real sockets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <thread>

#include "common/socket.h"
#include "holder/holder_client.h"
#include "holder/holder_server.h"
#include "pty/ws_pty_testing.h"
#include "persistent/daemon_auth.h"
#include "support/eventually.h"
#include "support/process.h"
#include "terminal/pty_model.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 20s) {
  return testsupport::eventually(f, limit, 10ms);
}

struct inProcessHolder {
  explicit inProcessHolder(std::chrono::milliseconds idle = 1h, int errFd = 2,
                           size_t queueFrames = holderConnQueueFrames) {
    path = dir / "holder.sock";
    listener = std::move(*unixListen(path));
    hub = newWebSocketPTYHub([](std::string_view) {}, wsPTYServerConfig{});
    server = std::make_unique<holderServer>(hub, errFd, queueFrames);
    served = std::async(std::launch::async, [this, idle] {
      auto verify = [](std::string_view t) { return persistentDaemonTokensEqual(t, "secret"); };
      return acceptHolderConns(listener.get(), verify, *server, idle, 50ms);
    });
  }
  ~inProcessHolder() { stop(); }
  void stop() {
    if (!served.valid()) return;
    ::shutdown(listener.get(), SHUT_RDWR);
    served.wait();
    (void)served.get();
    hub->closeAll();
  }
  uniqueFd dial() {
    auto c = unixConnect(path, 5s);
    EXPECT_TRUE(c);
    EXPECT_TRUE(authenticatePersistentDaemonClientWithTimeout(c->get(), "secret", 10s));
    return std::move(*c);
  }

  testsupport::tempDir dir;
  std::string path;
  uniqueFd listener;
  std::shared_ptr<wsPTYHub> hub;
  std::unique_ptr<holderServer> server;
  std::future<status> served;
};

}  // namespace

TEST(HolderInProcess, RoutersJoiningAFloodEachRedrawTheWholeScreen) {
  // Without keepers the holder's hub renders each replay from its model while the
  // flood goes on; every router's replay plus what followed must redraw what a
  // router that saw every byte live has.
  inProcessHolder h;
  struct router {
    std::mutex mu;
    std::string data;
    std::unique_ptr<holderClient> client;
    bool sawEnd() {
      std::lock_guard lk(mu);
      return data.find("END") != std::string::npos;
    }
  };
  std::vector<std::unique_ptr<router>> routers;
  auto join = [&](bool create) {
    auto r = std::make_unique<router>();
    auto* p = r.get();
    p->client = std::make_unique<holderClient>(
        h.dial(),
        [p](uint32_t, std::string_view b) {
          std::lock_guard lk(p->mu);
          p->data.append(b);
        },
        nullptr);
    if (create) {
      auto c = p->client->Create("flood", 0, 0, 80, 24,
                                 "sleep 0.3; seq 1 300000; printf '\\033[7mEND\\033[0m'; sleep 30", "");
      ASSERT_TRUE(c) << c.error().msg;
    }
    auto a = p->client->Attach("flood", 0, 0, static_cast<uint32_t>(routers.size() + 1));
    ASSERT_TRUE(a) << a.error().msg;
    routers.push_back(std::move(r));
  };
  join(true);  // attached before the program prints anything
  if (HasFatalFailure()) return;
  for (int i = 0; i < 40 && !routers[0]->sawEnd(); ++i) {
    join(false);
    if (HasFatalFailure()) return;
    std::this_thread::sleep_for(15ms);
  }
  ASSERT_GT(routers.size(), 4u);
  ASSERT_TRUE(waitFor([&] { return std::all_of(routers.begin(), routers.end(), [](auto& r) { return r->sawEnd(); }); }));
  auto screenOf = [&](router& r) {
    std::lock_guard lk(r.mu);
    ptyModel m(80, 24);
    m.setScrollbackCap(wsPTYHubTesting::modelScrollbackCap(*h.hub));
    m.write(r.data);
    std::string out = std::to_string(m.cursorRow()) + "," + std::to_string(m.cursorCol()) + "\n";
    for (int row = 0; row < m.rows(); ++row) out += m.screenLineText(row) + "\n";
    if (m.scrollbackLines() > 0) out += "last scrolled: " + m.scrollbackLineText(m.scrollbackLines() - 1) + "\n";
    return out;
  };
  std::string want = screenOf(*routers[0]);
  ASSERT_NE(want.find("300000\nEND\n"), std::string::npos) << want;
  for (size_t i = 1; i < routers.size(); ++i) EXPECT_EQ(screenOf(*routers[i]), want) << "router " << i;
  EXPECT_TRUE(routers[0]->client->CloseSession("flood"));
  routers.clear();
  h.stop();
}

TEST(HolderInProcess, ARouterThatFallsBehindGetsTheReplayInsteadOfLosingItsHolder) {
  // A router connection whose queue holds only a few frames stops reading while its
  // session floods: the stream's queued output is dropped, the connection stays, and
  // once it drains the router gets the session's replay and then live output again.
  int logPipe[2];
  ASSERT_EQ(::pipe2(logPipe, O_CLOEXEC | O_NONBLOCK), 0);
  uniqueFd logRead(logPipe[0]), logWrite(logPipe[1]);
  inProcessHolder h(1h, logWrite.get(), 8);
  std::mutex mu;
  std::string data;
  std::promise<void> resume;
  std::shared_future<void> resumed = resume.get_future().share();
  std::atomic<bool> armed{false}, blocked{false};
  holderClient client(
      h.dial(),
      [&](uint32_t, std::string_view b) {
        // The first output after the attach holds the router's read thread until told
        // to go on.
        if (armed && !blocked.exchange(true)) resumed.wait();
        std::lock_guard lk(mu);
        data.append(b);
      },
      nullptr);
  auto c = client.Create("lag", 0, 0, 80, 24,
                         "sleep 0.3; seq 1 300000; sleep 1; printf '\033[7mEND\033[0m'; sleep 30", "");
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE(client.Attach("lag", 0, 0, 1));
  armed = true;
  std::string log;
  auto readLog = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(logRead.get(), buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
    return log;
  };
  EXPECT_TRUE(waitFor([&] { return readLog().find("holder: router stream fell behind session=\"lag\" stream=1: skipped ") !=
                                   std::string::npos; }))
      << log;
  resume.set_value();
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(mu);
    return data.find("END") != std::string::npos;
  }));
  EXPECT_FALSE(client.down().fired());
  EXPECT_NE(readLog().find("holder: router stream caught up session=\"lag\" stream=1: "), std::string::npos) << log;
  EXPECT_EQ(log.find("output cut"), std::string::npos) << log;
  // What the router recorded redraws the session's screen: the replay came in the
  // middle, so its clear prefix is there, and the end of the flood follows it.
  std::string got;
  {
    std::lock_guard lk(mu);
    got = data;
  }
  EXPECT_NE(got.find("\x1b[H\x1b[2J\x1b[3J"), std::string::npos);
  ptyModel m(80, 24);
  m.write(got);
  EXPECT_EQ(m.screenLineText(22), "300000");
  EXPECT_EQ(m.screenLineText(23), "END");
  EXPECT_TRUE(client.CloseSession("lag"));
  h.stop();
}

TEST(HolderInProcess, ActiveExactlyWhileItHasSessions) {
  // A connection alone does not keep the holder; a session does, with nobody attached.
  inProcessHolder h(400ms);
  holderClient c(h.dial(), nullptr, nullptr);
  ASSERT_TRUE(c.Create("keep", 0, 0, 80, 24, "sleep 30", ""));
  EXPECT_EQ(h.served.wait_for(1500ms), std::future_status::timeout) << "left while it had a session";
  ASSERT_TRUE(c.CloseSession("keep"));
  auto closedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return h.hub->activeSessionCount() == 0; }));
  ASSERT_EQ(h.served.wait_for(10s), std::future_status::ready) << "stayed without sessions, held by a connection";
  EXPECT_GE(std::chrono::steady_clock::now() - closedAt, 350ms);
  EXPECT_TRUE(h.served.get());
  // Its connection was cut on the way out.
  EXPECT_TRUE(c.down().waitFor(10s));
}

TEST(HolderStallWatchdog, OneDumpPerStall) {
  auto p = makePipe();
  ASSERT_TRUE(p);
  std::atomic<bool> free{false};
  std::atomic<int> probes{0};
  std::jthread dog([&](std::stop_token stop) {
    holderStallWatchdog(
        [&] {
          ++probes;
          return free.load();
        },
        p->write.get(), stop, 10ms);
  });
  auto readSome = [&] {
    std::string out;
    char buf[65536];
    (void)setNonblocking(p->read.get(), true);
    for (;;) {
      ssize_t n = ::read(p->read.get(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, n);
    }
    return out;
  };
  // A stall of many probes: one dump, which names this very thread.
  ASSERT_TRUE(waitFor([&] { return probes > 20; }));
  std::string first = readSome();
  EXPECT_EQ(first.rfind("holder: hub.mu stalled >=15s \u2014 all thread stacks:\n", 0), 0u) << first;
  size_t dumps = 0;
  for (size_t pos = 0; (pos = first.find("holder: hub.mu stalled", pos)) != std::string::npos; ++pos) ++dumps;
  EXPECT_EQ(dumps, 1u);
  EXPECT_NE(first.find("thread " + std::to_string(::gettid())), std::string::npos) << first.substr(0, 2000);
  // The lock comes free, then stalls again: a second dump.
  free = true;
  int at = probes;
  ASSERT_TRUE(waitFor([&] { return probes > at + 3; }));
  free = false;
  at = probes;
  ASSERT_TRUE(waitFor([&] { return probes > at + 10; }));
  std::string second = readSome();
  EXPECT_EQ(second.rfind("holder: hub.mu stalled", 0), 0u);
  dog.request_stop();
}
