// Hubs own their threads and processes: closing or destroying one leaves nothing.
#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <sstream>

#include "common/task_group.h"
#include "hub_fixture.h"

using namespace yorbe;
using namespace hubtest;

namespace {

// The connection of a client that has one of its own (a WebSocket terminal client).
class discardConn : public ptyClientConn {
 public:
  void closeNow() override {}
};

void exerciseHub(bool closeFirst) {
  hubOptions o;
  o.raw = false;  // a model task per session
  o.idle = 1h;    // an idle timer for the detached session
  auto hub = makeHub(o);
  auto a = mustAttach(hub, "shell", "a");
  reader r(a.attachment);
  ASSERT_TRUE(hub->writeInput(a.attachment, "echo up-$((2+3))\n") == inputOutcome::accepted);
  ASSERT_TRUE(r.waitData("up-5"));
  auto b = mustAttach(hub, "sleeper", "b", 80, 24, "exec sleep 30");
  EXPECT_TRUE(hub->detach(b.attachment));  // schedules an idle reap
  attachRequest wsReq;
  wsReq.sessionID = "ws";
  wsReq.attachmentID = "w";
  wsReq.conn = std::make_shared<discardConn>();
  auto ws = hub->attach(wsReq);
  ASSERT_TRUE(ws.has_value());
  wsPTYSessionKey key{wsPTYSessionPersistent, "held", 0};
  auto held = hub->openSession(key, sessionSpec{"held", 80, 24, "trap '' HUP; exec sleep 30", "", false});
  ASSERT_TRUE(held);
  auto sub = hub->subscribeRaw(*held, [](std::string_view) {});
  r.stop();
  if (closeFirst) {
    hub->closeAll();
    EXPECT_TRUE(hub->waitTasksIdle(10s));
  }
  hub.reset();  // the last reference: sessions end and every task is joined
}

}  // namespace

TEST(HubLifecycle, ClosedAndDestroyedHubsLeaveNoThreadDescriptorOrChild) {
  exerciseHub(true);  // first use installs the URL-open shim and the like
  int threads = processThreadCount(), fds = openFdCount();
  size_t children = testsupport::childProcesses().size();
  ASSERT_GT(threads, 0);
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    exerciseHub(i % 2 == 0);
    // Joined threads and reaped children are gone by the time the hub is.
    EXPECT_EQ(processThreadCount(), threads);
    EXPECT_EQ(openFdCount(), fds);
    EXPECT_EQ(testsupport::childProcesses().size(), children);
  }
}
