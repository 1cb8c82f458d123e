// `yorbed serve --ws` against clients that are not ours: a flood of connections that
// stall inside the auth message (from another local user), connections held open to
// fill every place for strangers, requests and auth messages trickled past their
// deadline, and pages that reach the port through DNS rebinding.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "raw_ws.h"
#include "support/stranger.h"

namespace {

using namespace wstest;

// Upgrades and authenticates on /terminal; true when the ready frame arrived.
bool authenticatedTerminal(client& c, int port) {
  if (!c.connectTo(port) || c.upgrade("/terminal", "127.0.0.1:" + std::to_string(port)) != 101) return false;
  if (!c.send(textFrame(authJSON(kToken)))) return false;
  auto f = c.readFrame();
  return f.opcode == 1 && f.payload.find("\"ready\"") != std::string::npos;
}

// Sends input and reads output until marker appears.
bool echoes(client& c, const std::string& marker) {
  if (!c.send(frame(0x82, "echo " + marker.substr(0, 3) + "''" + marker.substr(3) + "\n"))) return false;
  std::string out;
  auto deadline = clock_t_::now() + 20s;
  while (out.find(marker) == std::string::npos && clock_t_::now() < deadline) {
    auto f = c.readFrame(1s);
    if (f.opcode == 2) out += f.payload;
    if (f.opcode == -1 && !f.timedOut) return false;
  }
  return out.find(marker) != std::string::npos;
}

// What the stranger saw of its stalled clients.
struct floodReport {
  int admitted = 0;       // got the upgrade
  int refused = 0;        // closed before the upgrade
  int stillOpen = 0;      // not closed within the wait
  int cutEarly = 0;       // closed well before the auth deadline: to make room for newer ones
  long long minCutMs = 1 << 30, maxCutMs = 0;  // from the stall's start to the end of the connection
};

// Run as the other user: opens n connections, upgrades each and sends only the start
// of an auth message (the first 2 bytes of a frame, or 10 bytes: header, mask and a
// little payload), then waits for each to be closed.
floodReport flood(int port, int n) {
  floodReport r;
  struct open_ {
    wstest::client c;
    clock_t_::time_point since;
    bool done = false;
  };
  std::vector<std::unique_ptr<open_>> conns;
  auto reapClosed = [&](std::chrono::milliseconds wait) {
    std::vector<pollfd> p;
    std::vector<open_*> who;
    for (auto& o : conns)
      if (!o->done) {
        p.push_back({o->c.fd(), POLLIN, 0});
        who.push_back(o.get());
      }
    if (p.empty() || ::poll(p.data(), p.size(), static_cast<int>(wait.count())) <= 0) return;
    for (size_t i = 0; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      // Drains the close frame; the connection's end may already follow it.
      char tmp[4096];
      ssize_t got;
      while ((got = ::recv(p[i].fd, tmp, sizeof tmp, MSG_DONTWAIT)) > 0) {
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      who[i]->done = true;
      long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - who[i]->since).count();
      if (ms < 4500) {
        ++r.cutEarly;
        continue;
      }
      r.minCutMs = std::min(r.minCutMs, ms);
      r.maxCutMs = std::max(r.maxCutMs, ms);
    }
  };
  std::string partial = textFrame(std::string(100, 'x'));
  for (int i = 0; i < n; ++i) {
    reapClosed(0ms);
    auto o = std::make_unique<open_>();
    if (!o->c.connectTo(port) || o->c.upgrade("/terminal", "127.0.0.1:" + std::to_string(port)) != 101) {
      ++r.refused;
      continue;
    }
    o->since = clock_t_::now();
    o->c.send(partial.substr(0, i % 2 ? 2 : 10));
    ++r.admitted;
    conns.push_back(std::move(o));
  }
  auto deadline = clock_t_::now() + 30s;
  while (clock_t_::now() < deadline && std::any_of(conns.begin(), conns.end(), [](auto& o) { return !o->done; }))
    reapClosed(200ms);
  for (auto& o : conns) r.stillOpen += !o->done;
  return r;
}

TEST(wsStranger, stalledHalfAuthFloodIsCappedAndCut) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  server srv;
  ASSERT_GT(srv.port, 0);
  client before;  // authenticated before the flood: never starved by it
  ASSERT_TRUE(authenticatedTerminal(before, srv.port));
  int baseThreads = srv.threads();

  // The stranger floods from a child of its own; it reports through a pipe.
  auto pipe = yorbe::makePipe();
  ASSERT_TRUE(pipe);
  pid_t child = ::fork();
  if (child == 0) {
    pipe->read.reset();
    if (!testsupport::becomeStranger()) ::_exit(1);
    floodReport r = flood(srv.port, 300);
    (void)!::write(pipe->write.get(), &r, sizeof r);
    ::_exit(0);
  }
  pipe->write.reset();

  // While the stalled clients are held: the admitted client still works and the server
  // has a thread for at most the capped number of strangers.
  EXPECT_TRUE(echoes(before, "during-flood"));
  int peakThreads = 0;
  for (int i = 0; i < 10; ++i) {
    peakThreads = std::max(peakThreads, srv.threads());
    std::this_thread::sleep_for(200ms);
  }

  floodReport r;
  ASSERT_EQ(::read(pipe->read.get(), &r, sizeof r), static_cast<ssize_t>(sizeof r));
  ::waitpid(child, nullptr, 0);

  // Beyond the cap nothing is refused: the oldest stalled clients are cut to make room.
  EXPECT_EQ(r.refused, 0);
  EXPECT_EQ(r.admitted, 300);
  EXPECT_GE(r.cutEarly, 1);
  EXPECT_EQ(r.stillOpen, 0);
  // The others are cut at their auth deadline of 5 s: not at the 10 s (or never) of a
  // deadline that only covered the first bytes.
  EXPECT_LT(r.maxCutMs, 9500);
  EXPECT_LT(peakThreads, baseThreads + 64 + 16) << "threads before the flood: " << baseThreads;
  std::printf("flood: %d admitted, %d cut to make room, the rest cut after %lld..%lld ms, threads %d -> %d\n",
              r.admitted, r.cutEarly, r.minCutMs, r.maxCutMs, baseThreads, peakThreads);

  // Afterwards: health checks and new clients are served as before.
  EXPECT_NE(healthz(srv.port).find("\"ok\":true"), std::string::npos);
  client after;
  EXPECT_TRUE(authenticatedTerminal(after, srv.port));
  EXPECT_TRUE(echoes(after, "after-flood"));
  EXPECT_TRUE(echoes(before, "still-here"));
}

// The stranger holds every place for unauthenticated connections (half of them inside
// an HTTP request, half upgraded and silent). A health check and the app's own
// connection still get in: a newcomer takes the place of her oldest one.
TEST(wsStranger, heldStrangersDoNotLockOutHealthChecksOrTheApp) {
  if (!testsupport::canPlayStranger()) GTEST_SKIP() << "needs root to act as another user";
  server srv;
  ASSERT_GT(srv.port, 0);
  constexpr int held = 64;
  auto ready = yorbe::makePipe();
  auto stop = yorbe::makePipe();
  auto report = yorbe::makePipe();
  ASSERT_TRUE(ready && stop && report);
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    ready->read.reset();
    stop->write.reset();
    report->read.reset();
    if (!testsupport::becomeStranger()) ::_exit(1);
    std::vector<std::unique_ptr<client>> conns;
    for (int i = 0; i < held; ++i) {
      auto c = std::make_unique<client>();
      if (!c->connectTo(srv.port)) ::_exit(2);
      if (i % 2 == 0) {
        c->send("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      } else if (c->upgrade("/terminal", srv.hostPort()) != 101) {
        ::_exit(3);
      }
      conns.push_back(std::move(c));
    }
    (void)!::write(ready->write.get(), "r", 1);
    char c;
    (void)!::read(stop->read.get(), &c, 1);
    // Which of hers were cut by then.
    std::vector<int> cut;
    for (int i = 0; i < held; ++i) {
      pollfd p{conns[i]->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) continue;
      char tmp[4096];
      ssize_t got;
      while ((got = ::recv(p.fd, tmp, sizeof tmp, MSG_DONTWAIT)) > 0) {
      }
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) cut.push_back(i);
    }
    int n = static_cast<int>(cut.size());
    (void)!::write(report->write.get(), &n, sizeof n);
    (void)!::write(report->write.get(), cut.data(), cut.size() * sizeof(int));
    ::_exit(0);
  }
  ready->write.reset();
  stop->read.reset();
  report->write.reset();
  char c;
  ASSERT_EQ(::read(ready->read.get(), &c, 1), 1);
  auto heldSince = clock_t_::now();

  std::string health = healthz(srv.port);
  client app;
  bool appIn = authenticatedTerminal(app, srv.port);
  auto took = clock_t_::now() - heldSince;
  stop->write.reset();
  int n = -1;
  ASSERT_EQ(::read(report->read.get(), &n, sizeof n), static_cast<ssize_t>(sizeof n));
  std::vector<int> cut(static_cast<size_t>(std::max(n, 0)));
  if (n > 0) {
    ASSERT_EQ(::read(report->read.get(), cut.data(), cut.size() * sizeof(int)), static_cast<ssize_t>(n * sizeof(int)));
  }
  ::waitpid(child, nullptr, 0);

  // Only meaningful while her connections were still within their 5 s.
  ASSERT_LT(took, 4s) << "too slow to tell";
  EXPECT_NE(health.find("\"ok\":true"), std::string::npos) << health;
  EXPECT_TRUE(appIn);
  EXPECT_TRUE(echoes(app, "app-works"));
  // Her oldest made room for the health check; the app took the place the health
  // check gave back, or, when that was not given back yet, her next oldest one. The
  // rest were still held.
  EXPECT_TRUE(cut == std::vector<int>{0} || cut == (std::vector<int>{0, 1})) << ::testing::PrintToString(cut);
}

// A deadline on the whole request and on the whole auth message: trickling bytes, each
// well within any per-read limit, does not keep a connection.
TEST(wsStranger, trickledRequestsAndAuthMessagesMeetTheDeadline) {
  server srv;
  ASSERT_GT(srv.port, 0);
  std::string host = "127.0.0.1:" + std::to_string(srv.port);
  std::string auth = authJSON(kToken);
  struct row {
    const char* name;
    const char* path;         // upgraded first when not empty
    std::string start;        // sent at once (after the upgrade)
    std::string trickle;      // then one byte every 300 ms
    int wantCode;             // close code expected, 0: just the end of the connection
  };
  const std::vector<row> rows = {
      {"request body", "", "POST /healthz HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 60\r\n\r\n",
       std::string(60, 'b'), 0},
      {"auth frame", "/terminal", "", textFrame(auth), 1008},
      {"auth in fragments", "/rpc", frame(0x01, auth.substr(0, 5)),
       frame(0x00, auth.substr(5, 10)) + frame(0x80, auth.substr(15)), 1008},
  };
  std::vector<std::thread> threads;
  std::vector<std::string> failures(rows.size());
  std::vector<long long> tookMs(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    threads.emplace_back([&, i] {
      const auto& c = rows[i];
      client cl;
      if (!cl.connectTo(srv.port)) return void(failures[i] = "connect");
      auto start = clock_t_::now();
      if (*c.path && cl.upgrade(c.path, host) != 101) return void(failures[i] = "upgrade");
      cl.send(c.start);
      serverFrame closing;
      bool ended = false;
      for (char b : c.trickle) {
        pollfd p{cl.fd(), POLLIN, 0};
        if (::poll(&p, 1, 300) > 0) {
          ended = true;
          break;
        }
        if (!cl.send(std::string(1, b))) {
          ended = true;
          break;
        }
      }
      if (!ended) return void(failures[i] = "the whole message went through");
      if (c.wantCode) {
        closing = cl.readUntilClose();
        if (closing.closeCode() != c.wantCode || closing.closeReason() != "auth required")
          failures[i] = "close " + std::to_string(closing.closeCode()) + " " + closing.closeReason();
      }
      cl.waitEnd();
      tookMs[i] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_t_::now() - start).count();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(failures[i], "");
    EXPECT_GE(tookMs[i], 4500);
    EXPECT_LT(tookMs[i], 11000);
  }
}

// DNS rebinding: a page of another site whose name resolves to 127.0.0.1 sends its
// own name as Host (and as Origin, so the same-origin rule passes). Only loopback
// names are admitted; the port is not compared, so forwarded ports keep working.
TEST(wsStranger, rebindingHostIsRefused) {
  server srv;
  ASSERT_GT(srv.port, 0);
  std::string port = std::to_string(srv.port);
  struct row {
    std::string host;
    int status;
  };
  const std::vector<row> rows = {
      {"evil.example:" + port, 403},
      {"evil.example", 403},
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost.evil.example:" + port, 403},
      {"[::1].evil.example:" + port, 403},
      {"127.0.0.1:" + port, 101},
      {"LOCALHOST:" + port, 101},
      {"localhost:8022", 101},
      {"[::1]:" + port, 101},
      {"127.0.0.1", 101},
  };
  for (const auto& c : rows) {
    for (const char* path : {"/terminal", "/rpc"}) {
      SCOPED_TRACE(c.host + " " + path);
      client cl;
      ASSERT_TRUE(cl.connectTo(srv.port));
      EXPECT_EQ(cl.upgrade(path, c.host, "Origin: http://" + c.host + "\r\n"), c.status) << cl.head();
    }
  }
  // The health check is not an upgrade and answers whatever the Host.
  auto h = httpExchange(srv.port, "GET /healthz HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n");
  EXPECT_NE(h.find("\"ok\":true"), std::string::npos) << h;
}

}  // namespace
