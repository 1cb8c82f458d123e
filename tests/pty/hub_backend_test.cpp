// Sessions behind a backend: the hub runs no shells itself and reaches each
// session by stream. The backend here is a second hub in this process, used the
// way a holder process uses its own: real shells on real PTYs behind it.
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "hub_fixture.h"

using namespace yorbe;
using namespace hubtest;

namespace {

class hubBackend : public ptyBackend {
 public:
  explicit hubBackend(std::shared_ptr<wsPTYHub> inner) : inner_(std::move(inner)) {}

  result<attachResult> attachOrCreate(const wsPTYSessionKey& key, uint32_t streamID, bool requireExisting, int cols,
                                      int rows, const std::string& command, const std::string& cwd,
                                      std::function<void(std::string_view)> onData,
                                      std::function<void(int)> onExit) override {
    if (requireExisting && !inner_->findSession(key))
      return fail("session " + key.sessionID + " not found in backend");
    auto s = inner_->openSession(key, sessionSpec{key.sessionID, cols, rows, command, cwd, false});
    if (!s) return std::unexpected(s.error());
    auto sub = inner_->subscribeRaw(*s, std::move(onData));
    inner_->onSessionExit(*s, std::move(onExit));
    std::lock_guard lk(mu_);
    streams_[streamID] = {*s, sub};
    ++attaches;
    auto info = inner_->sessionAttachInfo(*s);
    return attachResult{info.pid, reportCols >= 0 ? reportCols : info.cols, info.rows};
  }
  status close() override { return {}; }
  status closeSession(const wsPTYSessionKey& key) override {
    return inner_->closeSessionByID(key.sessionID) ? status{} : fail("no session " + key.sessionID);
  }
  status detach(uint32_t streamID) override {
    std::lock_guard lk(mu_);
    auto it = streams_.find(streamID);
    if (it == streams_.end()) return fail("no stream");
    inner_->unsubscribeRaw(it->second.first, it->second.second);
    streams_.erase(it);
    ++detaches;
    return {};
  }
  status input(uint32_t streamID, std::string_view data) override {
    wsPTYSessionKey key;
    {
      std::lock_guard lk(mu_);
      auto it = streams_.find(streamID);
      if (it == streams_.end()) return fail("no stream");
      key = it->second.first->key;
    }
    return inner_->writeInputRaw(key, data);
  }
  result<std::vector<holderSessionInfo>> list() override { return inner_->holderSessionInfos(); }
  status resize(const wsPTYSessionKey& key, int cols, int rows) override {
    return inner_->resizeSessionByKey(key, cols, rows);
  }

  std::atomic<int> attaches{0}, detaches{0};
  int reportCols = -1;  // what attachOrCreate reports as the columns (-1: the real ones)

 private:
  std::shared_ptr<wsPTYHub> inner_;
  std::mutex mu_;
  std::map<uint32_t, std::pair<wsPTYHub::sessionPtr, std::shared_ptr<rawSubscriber>>> streams_;
};

struct backedHubs {
  std::shared_ptr<wsPTYHub> inner = makeHub();
  std::shared_ptr<hubBackend> backend = std::make_shared<hubBackend>(inner);
  std::shared_ptr<wsPTYHub> outer;
  explicit backedHubs(bool raw = true) {
    wsPTYServerConfig c;
    c.Backend = backend;
    c.RawReplay = raw;
    outer = newWebSocketPTYHub(nullptr, c);
  }
  ~backedHubs() {
    outer.reset();
    shutdown(inner);
  }
};

}  // namespace

TEST(HubBackend, SessionsRunBehindTheBackendWithInputOutputSizeAndClose) {
  backedHubs h;
  auto a = mustAttach(h.outer, "s", "a", 90, 30);
  reader r(a.attachment);
  EXPECT_EQ(h.inner->activeSessionCount(), 1);  // the shell runs behind the backend
  ASSERT_TRUE(h.outer->writeInput(a.attachment, "echo via-$((40+2)) $(stty size)\n") == inputOutcome::accepted);
  ASSERT_TRUE(r.waitData("via-42 30 90"));
  // Size changes reach the backend's terminal.
  h.outer->resize(a.attachment, 100, 40);
  ASSERT_TRUE(h.outer->writeInput(a.attachment, "echo now $(stty size)\n") == inputOutcome::accepted);
  ASSERT_TRUE(r.waitData("now 40 100"));
  // The pid is the backend's; a second client gets a replay of what was said.
  EXPECT_EQ(h.outer->sessionPid({wsPTYSessionPersistent, "s", 0}), h.inner->sessionPid({wsPTYSessionPersistent, "s", 0}));
  auto b = mustAttach(h.outer, "s", "b", 100, 40);
  std::deque<wsPTYOutgoingFrame> q;
  ASSERT_TRUE(waitFor([&] {
    b.attachment->send.drain(q);
    std::string all;
    for (auto& f : q) all += f.payload;
    return all.find("via-42") != std::string::npos;
  }));
  // Close by id ends the backend's session and the stream.
  EXPECT_TRUE(h.outer->closeSessionByID("s"));
  ASSERT_TRUE(a.done->waitFor(10s));
  ASSERT_TRUE(waitFor([&] { return h.inner->activeSessionCount() == 0; }));
  EXPECT_EQ(h.backend->detaches.load(), 1);
  EXPECT_EQ(h.outer->activeSessionCount(), 0);
}

TEST(HubBackend, ExitInTheBackendFinishesTheSessionWithItsCode) {
  backedHubs h;
  auto a = mustAttach(h.outer, "e", "a", 80, 24, "sleep 0.2; exit 5");
  std::promise<int> got;
  h.outer->onSessionExit(h.outer->findSession(a.attachment->sessionKey), [&](int c) { got.set_value(c); });
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 5);
  ASSERT_TRUE(a.done->waitFor(10s));
  EXPECT_TRUE(h.outer->sessionSnapshots().empty());
}

TEST(HubBackend, AttachRulesStreamIdsAndReportedSizes) {
  backedHubs h;
  // requireExisting fails with the backend's own text and leaves nothing behind.
  auto missing = attachTo(h.outer, "ghost", "", 80, 24, "", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "session ghost not found in backend");
  EXPECT_EQ(h.outer->activeSessionCount(), 0);
  // A backend that reports no columns leaves the requested ones.
  h.backend->reportCols = 0;
  auto a = mustAttach(h.outer, "z", "a", 70, 20);
  auto info = h.outer->sessionAttachInfo(h.outer->findSession({wsPTYSessionPersistent, "z", 0}));
  EXPECT_EQ(info.cols, 70);
  EXPECT_EQ(info.rows, 20);
  // Concurrent attaches to one new id make one backend session.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      if (attachTo(h.outer, "race", "c" + std::to_string(i))) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 6);
  EXPECT_EQ(h.inner->activeSessionCount(), 2);
  EXPECT_EQ(h.backend->attaches.load(), 2);  // one stream per session
  EXPECT_EQ(h.outer->sessionSnapshots().size(), 2u);
}

TEST(HubBackend, RouterShutdownLeavesTheSessionsRunningBehindTheBackend) {
  backedHubs h;
  auto a = mustAttach(h.outer, "keep", "a");
  reader r(a.attachment);
  ASSERT_TRUE(h.outer->writeInput(a.attachment, "echo before-$((1+1))\n") == inputOutcome::accepted);
  ASSERT_TRUE(r.waitData("before-2"));
  h.outer->closeRouterSide();
  ASSERT_TRUE(a.done->waitFor(10s));
  EXPECT_EQ(h.inner->activeSessionCount(), 1);
  EXPECT_EQ(h.backend->detaches.load(), 1);
  // A new hub over the same backend picks the session up again, replay included.
  wsPTYServerConfig c;
  c.Backend = h.backend;
  c.RawReplay = true;
  auto next = newWebSocketPTYHub(nullptr, c);
  auto again = attachTo(next, "keep", "b", 80, 24, "", true);
  ASSERT_TRUE(again.has_value()) << again.error().msg;
  reader rb(again->attachment);
  ASSERT_TRUE(rb.waitData("before-2"));
  ASSERT_TRUE(next->writeInput(again->attachment, "echo after-$((1+2))\n") == inputOutcome::accepted);
  ASSERT_TRUE(rb.waitData("after-3"));
  rb.stop();
  next.reset();
}
