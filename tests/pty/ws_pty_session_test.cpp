// The hub with real shells on real PTYs: session start, replay ordering, fan-out,
// sizing, exit, reaping and listings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include "hub_fixture.h"
#include "pty/open_shim.h"
#include "terminal/pty_model.h"

using namespace yorbe;
using namespace hubtest;

namespace {

// Output of `seq 1 n` as the PTY delivers it (ONLCR).
std::string seqOutput(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

std::string stripClear(const std::string& s) { return s.starts_with(kClear) ? s.substr(kClear.size()) : s; }

}  // namespace

TEST(HubSession, AttachQueuesReadyThenTheWholeReplay) {
  auto hub = makeHub();
  // A session that printed before anyone watched it.
  auto first = mustAttach(hub, "s", "first", 80, 24, "seq 1 3000; sleep 30");
  reader r1(first.attachment);
  ASSERT_TRUE(r1.waitData("3000\r\n"));
  // The first attach of this test got ready + nothing (the ring was empty).
  auto f1 = r1.frames();
  ASSERT_FALSE(f1.empty());
  EXPECT_EQ(f1[0].messageType, wsPTYMessageText);
  EXPECT_EQ(f1[0].payload, R"({"type":"ready","session_id":"s","attachment_id":"first"})");

  auto second = mustAttach(hub, "s", "");
  EXPECT_EQ(second.attachment->id, "att-0");
  // Everything queued for the new attachment right after attach: ready, then replay.
  std::deque<wsPTYOutgoingFrame> q;
  second.attachment->send.drain(q);
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[0].messageType, wsPTYMessageText);
  EXPECT_EQ(q[0].payload, R"({"type":"ready","session_id":"s","attachment_id":"att-0"})");
  std::string replay;
  for (size_t i = 1; i < q.size(); ++i) {
    EXPECT_EQ(q[i].messageType, wsPTYMessageBinary);
    replay += q[i].payload;
  }
  EXPECT_EQ(replay, kClear + seqOutput(1, 3000));
  shutdown(hub);
}

TEST(HubSession, RenderedReplayDuringFastOutputHoldsEveryRecordedByte) {
  // The model is fed beside the output path; an attach in the middle of a burst must
  // render exactly what a model fed with everything recorded before it would. Several
  // attaches at different points, as the model may happen to be caught up at one.
  hubOptions o;
  o.raw = false;
  auto hub = makeHub(o);
  auto a = mustAttach(hub, "s", "a", 80, 24, "sleep 0.2; seq 1 400000; printf '\\033[1mEND\\033[0m'; sleep 30");
  reader ra(a.attachment);
  std::vector<std::pair<attachOutcome, std::unique_ptr<reader>>> late;
  for (int at : {20000, 80000, 140000, 200000, 260000, 320000}) {
    ASSERT_TRUE(ra.waitData("\r\n" + std::to_string(at) + "\r\n", 30s));
    auto b = mustAttach(hub, "s", "late" + std::to_string(at), 80, 24);
    auto rb = std::make_unique<reader>(b.attachment);
    late.emplace_back(std::move(b), std::move(rb));
  }
  ASSERT_TRUE(ra.waitData("END\x1b[0m", 60s));
  std::string all = stripClear(ra.data());
  for (auto& [b, rb] : late) {
    SCOPED_TRACE(b.attachment->id);
    // A client that attached after the program printed END holds it only inside its
    // rendered replay; wait until replay and live output together show it.
    std::string replay, live;
    ASSERT_TRUE(waitFor(
        [&] {
          replay.clear();
          live.clear();
          auto frames = rb->frames();
          for (size_t i = 1; i < frames.size(); ++i) (frames[i].live ? live : replay) += frames[i].payload;
          ptyModel seen(80, 24);
          seen.write(replay);
          seen.write(live);
          return seen.screenLineText(seen.cursorRow()) == "END";
        },
        30s));
    ASSERT_TRUE(all.ends_with(live));
    ptyModel ref(80, 24);
    ref.setScrollbackCap(wsPTYHubTesting::modelScrollbackCap(*hub));
    ref.write(std::string_view(all).substr(0, all.size() - live.size()));
    auto want = renderSessionReplay(ref);
    ASSERT_TRUE(want);
    EXPECT_TRUE(replay == *want) << "replay of " << replay.size() << " bytes, want " << want->size();
  }
  shutdown(hub);
}

TEST(HubSession, RawReplayOfATruncatedRingStartsAtALineBoundary) {
  hubOptions o;
  o.scrollback = 1000;
  auto hub = makeHub(o);
  auto a = mustAttach(hub, "s", "a", 80, 24, "seq 1 2000; sleep 30");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("2000\r\n"));
  auto b = mustAttach(hub, "s", "b");
  std::deque<wsPTYOutgoingFrame> q;
  b.attachment->send.drain(q);
  ASSERT_EQ(q.size(), 2u);
  std::string body = stripClear(q[1].payload);
  ASSERT_TRUE(q[1].payload.starts_with(kClear));
  std::string all = seqOutput(1, 2000);
  EXPECT_TRUE(all.ends_with(body));
  EXPECT_LT(body.size(), 1000u);
  EXPECT_GT(body.size(), 990u - 8);
  EXPECT_TRUE(body.starts_with(std::to_string(std::stoi(body)) + "\r\n"));  // a whole line first
  EXPECT_EQ(all[all.size() - body.size() - 1], '\n');
  auto snaps = hub->sessionSnapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(snaps[0].scrollbackBytes, 1000);
  shutdown(hub);
}

TEST(HubSession, RenderedReplayRedrawsTheScreen) {
  hubOptions o;
  o.raw = false;
  auto hub = makeHub(o);
  auto a = mustAttach(hub, "s", "a", 60, 10, "printf 'plain\\n\\033[31mred\\033[0m\\n'; sleep 30");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("red"));
  int modelCols = 0;
  size_t modelCap = 0;
  ASSERT_TRUE(wsPTYHubTesting::inspectSessionModel(*hub, {wsPTYSessionPersistent, "s", 0}, [&](const ptyModel& m) {
    modelCols = m.cols();
    modelCap = m.scrollbackCap();
  }));
  EXPECT_EQ(modelCols, 60);
  EXPECT_EQ(modelCap, 16384u);
  auto b = mustAttach(hub, "s", "b", 60, 10);
  std::deque<wsPTYOutgoingFrame> q;
  b.attachment->send.drain(q);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_TRUE(q[1].payload.starts_with(kClear));
  EXPECT_NE(q[1].payload.find("plain\r\n"), std::string::npos);
  EXPECT_NE(q[1].payload.find("\x1b[31mred"), std::string::npos);
  EXPECT_TRUE(q[1].payload.ends_with("\x1b[0m\x1b[?2026l"));
  shutdown(hub);
}

TEST(HubSession, EveryAttachmentSeesTheStreamOnceWithoutGapsOrRepeats) {
  // Attachments join while output flows; replay plus live output must be exactly the
  // session's output from the start: no chunk lost, none delivered twice.
  auto hub = makeHub();
  auto first = mustAttach(hub, "s", "a0", 80, 24, "seq 1 60000");
  std::vector<std::unique_ptr<reader>> readers;
  readers.push_back(std::make_unique<reader>(first.attachment));
  for (int i = 1; i < 40; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto x = attachTo(hub, "s", "a" + std::to_string(i), 80, 24, "", true);
    if (!x) break;  // the session has ended
    readers.push_back(std::make_unique<reader>(x->attachment));
  }
  ASSERT_TRUE(first.done->waitFor(20s));
  std::string want = seqOutput(1, 60000);
  ASSERT_TRUE(waitFor([&] { return readers[0]->data() == want; }));
  EXPECT_GT(readers.size(), 3u);
  for (size_t i = 1; i < readers.size(); ++i) {
    ASSERT_TRUE(waitFor([&] { return stripClear(readers[i]->data()).size() >= want.size(); }, 5s)) << i;
    EXPECT_EQ(stripClear(readers[i]->data()), want) << "attachment " << i;
  }
  shutdown(hub);
}

TEST(HubSession, SmallestAttachmentSizesThePTY) {
  auto hub = makeHub();
  auto a = mustAttach(hub, "s", "big", 100, 40);
  reader ra(a.attachment);
  auto b = mustAttach(hub, "s", "small", 80, 50);
  reader rb(b.attachment);
  // The echoed command line holds "$(stty"; only the output holds digits there.
  auto sizeSeen = [&](const std::string& mark) {
    EXPECT_EQ(hub->writeInput(a.attachment, "echo " + mark + "-$(stty size | tr ' ' x)-END\n"), inputOutcome::accepted);
    std::regex re(mark + "-([0-9]+x[0-9]+)-END");
    std::smatch m;
    std::string out;
    EXPECT_TRUE(waitFor([&] {
      out = ra.data();
      return std::regex_search(out, m, re);
    }));
    return m.size() > 1 ? m[1].str() : std::string("?");
  };
  EXPECT_EQ(sizeSeen("Q1"), "40x80");
  auto snap = hub->sessionSnapshots();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].effectiveCols, 80);
  EXPECT_EQ(snap[0].effectiveRows, 40);
  ASSERT_EQ(snap[0].attachments.size(), 2u);
  EXPECT_EQ(snap[0].attachments[0].attachmentID, "big");

  EXPECT_TRUE(hub->detach(b.attachment));
  EXPECT_TRUE(b.ctx->fired());
  EXPECT_EQ(sizeSeen("Q2"), "40x100");
  EXPECT_FALSE(hub->detach(b.attachment));  // once only

  // Resizes: a zero dimension is ignored, oversize values are capped.
  hub->resize(a.attachment, 0, 10);
  EXPECT_EQ(hub->sessionSnapshots()[0].attachments[0].cols, 100);
  hub->resize(a.attachment, 70000, 70000);
  EXPECT_EQ(hub->sessionSnapshots()[0].attachments[0].cols, 65535);
  EXPECT_EQ(hub->sessionSnapshots()[0].attachments[0].rows, 65535);
  hub->resize(a.attachment, 90, 30);
  hub->resize(b.attachment, 10, 10);  // detached: no longer counts
  EXPECT_EQ(hub->sessionSnapshots()[0].effectiveCols, 90);
  EXPECT_EQ(sizeSeen("Q3"), "30x90");

  // The last detach keeps the size and starts the idle clock.
  EXPECT_TRUE(hub->detach(a.attachment));
  snap = hub->sessionSnapshots();
  EXPECT_EQ(snap[0].effectiveCols, 90);
  EXPECT_EQ(snap[0].attachmentCount, 0);
  std::this_thread::sleep_for(30ms);
  EXPECT_GE(hub->sessionSnapshots()[0].unattachedForMs, 20);
  shutdown(hub);
}

TEST(HubSession, SizeIsReassertedAfterTheNextFourOutputChunks) {
  auto hub = makeHub();
  // A program that prints nothing on its own: only the lines written below.
  auto a = mustAttach(hub, "s", "a", 80, 24, "stty -echo; echo ready; exec cat");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("ready\r\n"));
  auto confirms = [&] { return wsPTYHubTesting::probeSession(*hub, {wsPTYSessionPersistent, "s", 0}).resizeConfirms; };
  hub->resize(a.attachment, 70, 20);
  EXPECT_EQ(confirms(), 4);
  for (int i = 0; i < 6; ++i) {
    hub->writeInput(a.attachment, "echo x" + std::to_string(i) + "\n");
    r.waitData("x" + std::to_string(i) + "\r\n");
  }
  EXPECT_EQ(confirms(), 0);
  shutdown(hub);
}

static bool logHas(std::vector<std::string>& log, std::mutex& mu, const std::string& needle) {
  std::lock_guard lk(mu);
  return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

TEST(HubSession, ClientThatStopsReadingIsKeptAndCaughtUpWhileOthersGetEverything) {
  std::vector<std::string> log;
  std::mutex logMu;
  auto hub = makeHub({}, &log, &logMu);
  // Well beyond what 256 frames of at most one read each can hold, in paced bursts
  // that a reading client keeps up with even on a loaded machine.
  auto slow = mustAttach(hub, "s", "slow", 80, 24,
                         "sleep 0.3; i=0; while [ $i -lt 100 ]; do seq $((i*20000+1)) $((i*20000+20000)); "
                         "sleep 0.01; i=$((i+1)); done; sleep 30");
  auto fast = mustAttach(hub, "s", "fast");
  reader rf(fast.attachment);
  ASSERT_TRUE(waitFor(
      [&] { return logHas(log, logMu, "pty: client fell behind session=s attachment=slow (its queue is full): skipped "); },
      30s));
  ASSERT_TRUE(rf.waitData("\r\n2000000\r\n", 60s));
  EXPECT_TRUE(stripClear(rf.data()) == seqOutput(1, 2000000));
  // The slow client was not told anything ended: what it had queued is gone, and one
  // marker waits in its place however much output followed.
  EXPECT_FALSE(slow.ctx->fired());
  std::deque<wsPTYOutgoingFrame> q;
  slow.attachment->send.drain(q);
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].messageType, wsPTYMessageCatchUp);
  // Its writer takes the marker and asks for the catch-up: in raw mode the ring's
  // tail from a line boundary, ending with the newest output.
  EXPECT_EQ(slow.attachment->taken(q[0]), wsPTYAttachment::take::deliver);
  hub->catchUp(slow.attachment);
  q.clear();
  slow.attachment->send.drain(q);
  ASSERT_FALSE(q.empty());
  std::string caught;
  for (auto& f : q) {
    EXPECT_EQ(f.messageType, wsPTYMessageBinary);
    caught += f.payload;
  }
  EXPECT_TRUE(caught.starts_with(kClear));
  EXPECT_TRUE(caught.ends_with("\r\n1999999\r\n2000000\r\n"));
  EXPECT_TRUE(logHas(log, logMu, "pty: client caught up session=s attachment=slow: "));
  // Output fanned out from a snapshot older than the catch-up reaches the queue after
  // it: the writer drops it, since the catch-up holds it.
  ASSERT_TRUE(slow.attachment->enqueueLive("stale", 1));
  auto stale = slow.attachment->send.tryPop();
  ASSERT_TRUE(stale);
  EXPECT_EQ(slow.attachment->taken(*stale), wsPTYAttachment::take::skip);
  // A second request finds nothing to do; both stay attached and live output flows.
  hub->catchUp(slow.attachment);
  EXPECT_EQ(slow.attachment->send.size(), 0u);
  auto snap = hub->sessionSnapshots();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].attachments.size(), 2u);
  EXPECT_FALSE(fast.ctx->fired());
  shutdown(hub);
}

// A client reading at about 2 MB/s behind a session that prints far faster: it is
// caught up again and again, and ends with the session's screen and scrollback.
TEST(HubSession, SlowClientEndsWithTheSessionsScreenAndScrollback) {
  struct tc {
    const char* name;
    std::string command;
  };
  // Written first, so the program prints it at the speed of the terminal even on a
  // loaded machine (the client must fall behind for the test to mean anything).
  testsupport::tempDir dir;
  const std::string coloured = dir / "coloured.txt";
  {
    std::ofstream f(coloured);
    for (int i = 0; i < 1000000; ++i)
      f << "\033[3" << i % 8 << ";4" << (i + 3) % 8 << "m" << i << "\033[m\n";
  }
  const std::vector<tc> cases = {
      {"plain lines", "seq 1 1500000"},
      {"coloured lines", "cat " + coloured},
      {"ending on the alternate screen", "seq 1 1500000; printf '\033[?1049h\033[2;3Hfull screen\033[?2004h'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::mutex logMu;
    auto hub = makeHub({.raw = false, .scrollback = 65536}, &log, &logMu);
    auto att = mustAttach(hub, "s", "slow", 80, 24, "sleep 0.2; " + c.command + "; printf 'END-OF-BURST'; sleep 30");
    ptyModel client(80, 24);
    client.setScrollbackCap(wsPTYHubTesting::modelScrollbackCap(*hub));
    std::mutex clientMu;
    oneShot stop;
    std::thread rd([&] {
      for (;;) {
        wsPTYOutgoingFrame f;
        auto st = att.attachment->send.pop(f, &stop, 20ms);
        if (st == popStatus::signalled) return;
        if (st != popStatus::item) continue;
        auto act = att.attachment->taken(f);
        if (act == wsPTYAttachment::take::skip) continue;
        if (act == wsPTYAttachment::take::catchUp) {
          hub->lagging(att.attachment, f);
          continue;
        }
        if (f.messageType == wsPTYMessageCatchUp) {
          hub->catchUp(att.attachment);
          continue;
        }
        if (f.messageType != wsPTYMessageBinary) continue;
        {
          std::lock_guard lk(clientMu);
          client.write(f.payload);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(f.payload.size() / 2));  // 2 MB/s
      }
    });
    auto shows = [&](const std::string& text) {
      std::lock_guard lk(clientMu);
      for (int y = 0; y < client.rows(); ++y)
        if (client.screenLineText(y).find(text) != std::string::npos) return true;
      return false;
    };
    bool ended = waitFor([&] { return shows("END-OF-BURST"); }, 120s);
    stop.fire();
    rd.join();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(att.ctx->fired());
    EXPECT_TRUE(logHas(log, logMu, "pty: client fell behind session=s attachment=slow"));
    EXPECT_TRUE(logHas(log, logMu, "pty: client caught up session=s attachment=slow"));
    ASSERT_TRUE(wsPTYHubTesting::inspectSessionModel(*hub, {wsPTYSessionPersistent, "s", 0}, [&](const ptyModel& m) {
      ASSERT_EQ(client.scrollbackLines(), m.scrollbackLines());
      for (size_t i = 0; i < m.scrollbackLines(); ++i)
        ASSERT_EQ(client.scrollbackLineCells(i), m.scrollbackLineCells(i)) << i << ": " << m.scrollbackLineText(i);
      ASSERT_EQ(client.altScreenActive(), m.altScreenActive());
      for (int y = 0; y < m.rows(); ++y) {
        ASSERT_EQ(client.screenLineCells(y), m.screenLineCells(y)) << y << ": " << m.screenLineText(y);
        ASSERT_EQ(client.inactiveScreenLineText(y), m.inactiveScreenLineText(y)) << y;
      }
      EXPECT_EQ(client.cursorRow(), m.cursorRow());
      EXPECT_EQ(client.cursorCol(), m.cursorCol());
      EXPECT_EQ(client.decMode(2004), m.decMode(2004));
    }));
    shutdown(hub);
  }
}

TEST(HubSession, LiveOutputForALaggingReaderIsFoldedIntoFullerFrames) {
  auto hub = makeHub();
  auto lag = mustAttach(hub, "s", "lag", 80, 24, "sleep 0.3; seq 1 100000; sleep 30");
  auto fast = mustAttach(hub, "s", "fast");
  reader rf(fast.attachment);
  ASSERT_TRUE(rf.waitData("\r\n100000\r\n", 30s));
  // The lagging reader has not popped anything yet: ready, the (empty) replay, then
  // the live output in frames of at most one read, far fewer than the reads.
  EXPECT_FALSE(lag.ctx->fired());
  std::deque<wsPTYOutgoingFrame> q;
  lag.attachment->send.drain(q);
  ASSERT_GE(q.size(), 2u);
  EXPECT_EQ(q[0].messageType, wsPTYMessageText);
  std::string live;
  for (size_t i = 1; i < q.size(); ++i) {
    EXPECT_EQ(q[i].messageType, wsPTYMessageBinary);
    EXPECT_LE(q[i].payload.size(), wsPTYReadBytes);
    live += q[i].payload;
  }
  const std::string want = seqOutput(1, 100000);
  EXPECT_TRUE(stripClear(live) == want);
  EXPECT_LT(q.size(), 2 + 2 * (want.size() / wsPTYReadBytes + 1));
  shutdown(hub);
}

TEST(HubSession, ReplacingAnAttachmentIDCancelsTheOldOne) {
  auto hub = makeHub();
  auto a = mustAttach(hub, "s", "x");
  auto b = mustAttach(hub, "s", "x");
  EXPECT_TRUE(a.ctx->fired());
  EXPECT_FALSE(b.ctx->fired());
  EXPECT_EQ(hub->findAttachment({wsPTYSessionPersistent, "s", 0}, "x"), b.attachment);
  EXPECT_EQ(hub->writeInput(a.attachment, "echo no\n"), inputOutcome::notFound);
  EXPECT_FALSE(hub->detach(a.attachment));
  // Lookups: another id, another session, a private session of that id.
  EXPECT_EQ(hub->findAttachment({wsPTYSessionPersistent, "s", 0}, "y"), nullptr);
  EXPECT_EQ(hub->findAttachment({wsPTYSessionPersistent, "t", 0}, "x"), nullptr);
  EXPECT_EQ(hub->findAttachment({wsPTYSessionAnonymous, "s", 0}, "x"), nullptr);
  shutdown(hub);
}

TEST(HubSession, PrivateAttachmentsGetTheirOwnSessions) {
  auto hub = makeHub();
  attachRequest req;
  req.sessionID = "p";
  req.persistent = false;
  req.command = "sleep 30";
  auto a = hub->attach(req);
  auto b = hub->attach(req);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->attachment->sessionKey, (wsPTYSessionKey{wsPTYSessionAnonymous, "p", 0}));
  EXPECT_EQ(b->attachment->sessionKey, (wsPTYSessionKey{wsPTYSessionAnonymous, "p", 1}));
  EXPECT_EQ(hub->activeSessionCount(), 2);
  EXPECT_TRUE(hub->sessionSnapshots().empty());  // the listing shows named sessions only
  EXPECT_EQ(hub->findAttachment({wsPTYSessionPersistent, "p", 0}, a->attachment->id), nullptr);
  EXPECT_EQ(hub->findAttachment(a->attachment->sessionKey, a->attachment->id), a->attachment);
  EXPECT_FALSE(hub->closeSessionByID("p"));
  int pid = hub->sessionPid(a->attachment->sessionKey);
  ASSERT_GT(pid, 0);
  // Losing a private attachment kills its session.
  hub->dropAttachment(a->attachment);
  ASSERT_TRUE(a->done->waitFor(10s));
  EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(hub->activeSessionCount(), 1);
  shutdown(hub);
}

TEST(HubSession, ExitCodesAndCallbacks) {
  auto hub = makeHub();
  struct row {
    std::string command;
    int want;
  } rows[] = {{"exit 3", 3}, {"true", 0}, {"kill -9 $$", -1}};
  for (auto& r : rows) {
    std::string sid = "exit-" + std::to_string(&r - rows);
    auto a = mustAttach(hub, sid, "a", 80, 24, "sleep 0.2; " + r.command);
    std::promise<int> got;
    hub->onSessionExit(hub->findSession(a.attachment->sessionKey), [&](int c) { got.set_value(c); });
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << r.command;
    EXPECT_EQ(fut.get(), r.want) << r.command;
    ASSERT_TRUE(a.done->waitFor(10s));
  }
  // Registered after the exit while a background job keeps the terminal open (so
  // the session has not finished): called at once with the stored code.
  auto a = mustAttach(hub, "late", "a", 80, 24, "trap '' HUP; sleep 30 & exit 7");
  int pid = hub->sessionPid(a.attachment->sessionKey);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor([&] { return wsPTYHubTesting::probeSession(*hub, a.attachment->sessionKey).exited; }));
  int code = 0;
  hub->onSessionExit(hub->findSession(a.attachment->sessionKey), [&](int c) { code = c; });
  EXPECT_EQ(code, 7);
  EXPECT_FALSE(a.done->fired());
  EXPECT_TRUE(hub->closeSessionByID("late"));
  ::kill(-pid, SIGKILL);  // the background job shares the shell's process group
  ASSERT_TRUE(a.done->waitFor(10s));
  // No session under the key: the callback is never called.
  bool called = false;
  hub->onSessionExit(hub->findSession(a.attachment->sessionKey), [&](int) { called = true; });
  EXPECT_FALSE(called);
  shutdown(hub);
}

TEST(HubSession, ProgramExitDeliversQueuedOutputThenFinishes) {
  auto hub = makeHub();
  auto a = mustAttach(hub, "s", "a", 80, 24, "seq 1 500");
  ASSERT_TRUE(a.done->waitFor(10s));
  // Frames still queued after the end stay available to the reader.
  std::deque<wsPTYOutgoingFrame> q;
  a.attachment->send.drain(q);
  std::string data;
  for (auto& f : q)
    if (f.messageType == wsPTYMessageBinary) data += f.payload;
  EXPECT_EQ(data, seqOutput(1, 500));
  EXPECT_EQ(hub->activeSessionCount(), 0);
  EXPECT_TRUE(hub->sessionSnapshots().empty());
  EXPECT_EQ(hub->writeInput(a.attachment, "x"), inputOutcome::notFound);
  // The attachment task of a finished session ends; a new attach starts a new session.
  auto b = mustAttach(hub, "s", "a");
  EXPECT_NE(b.done, a.done);
  shutdown(hub);
}

TEST(HubSession, IdleReapingAndItsCancellation) {
  hubOptions o;
  // A delay that a loaded machine cannot overrun between the detach and the return.
  o.idle = 2s;
  auto hub = makeHub(o);
  auto a = mustAttach(hub, "s", "a");
  int pid = hub->sessionPid(a.attachment->sessionKey);
  EXPECT_TRUE(hub->detach(a.attachment));
  std::this_thread::sleep_for(150ms);
  auto b = mustAttach(hub, "s", "b");  // back within the delay: no reap
  std::this_thread::sleep_for(2100ms);  // past the first delay
  EXPECT_EQ(hub->sessionPid(b.attachment->sessionKey), pid);
  EXPECT_TRUE(hub->detach(b.attachment));
  ASSERT_TRUE(b.done->waitFor(5s));
  EXPECT_TRUE(hub->sessionSnapshots().empty());
  EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  shutdown(hub);
}

TEST(HubSession, CloseByIDAndListing) {
  auto hub = makeHub();
  auto b = mustAttach(hub, "b", "x");
  auto a = mustAttach(hub, "a", "y", 81, 25);
  auto snaps = hub->sessionSnapshots();
  ASSERT_EQ(snaps.size(), 2u);
  EXPECT_EQ(snaps[0].sessionID, "a");
  EXPECT_EQ(snaps[0].attachmentCount, 1);
  ASSERT_EQ(snaps[0].attachments.size(), 1u);
  EXPECT_EQ(snaps[0].attachments[0].attachmentID, "y");
  EXPECT_EQ(snaps[0].attachments[0].cols, 81);
  EXPECT_EQ(snaps[0].attachments[0].rows, 25);
  EXPECT_TRUE(snaps[0].attachments[0].persistent);
  EXPECT_EQ(snaps[0].effectiveCols, 81);
  EXPECT_EQ(snaps[0].effectiveRows, 25);
  EXPECT_EQ(snaps[0].lastKnownCols, 81);
  EXPECT_EQ(snaps[0].lastKnownRows, 25);
  EXPECT_EQ(snaps[0].unattachedForMs, 0);
  int pid = hub->sessionPid(b.attachment->sessionKey);
  EXPECT_FALSE(hub->closeSessionByID("nope"));
  EXPECT_FALSE(hub->closeSessionByID(" "));
  EXPECT_TRUE(hub->closeSessionByID(" b "));
  EXPECT_FALSE(hub->closeSessionByID("b"));
  ASSERT_TRUE(b.done->waitFor(5s));
  EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0; }));
  ASSERT_EQ(hub->sessionSnapshots().size(), 1u);
  auto infos = hub->holderSessionInfos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].SessionID, "a");
  EXPECT_EQ(infos[0].Kind, wsPTYSessionPersistent);
  EXPECT_EQ(infos[0].Anonymous, 0u);
  EXPECT_EQ(infos[0].Pid, hub->sessionPid(a.attachment->sessionKey));
  EXPECT_GT(infos[0].Pid, 0);
  EXPECT_EQ(infos[0].Cols, 81);
  EXPECT_EQ(infos[0].Rows, 25);
  auto info = hub->sessionAttachInfo(hub->findSession(a.attachment->sessionKey));
  EXPECT_TRUE(info.found);
  EXPECT_EQ(info.cols, 81);
  EXPECT_FALSE(hub->sessionAttachInfo(hub->findSession(b.attachment->sessionKey)).found);
  EXPECT_EQ(hub->liveSessionIDs(), std::vector<std::string>{"a"});
  shutdown(hub);
}

TEST(HubSession, RequireExistingAndStartFailures) {
  auto hub = makeHub();
  auto r = attachTo(hub, "ghost", "", 80, 24, "", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "persistent PTY session \"ghost\" is not running");
  auto e = attachTo(hub, "", "");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().msg, "session_id is required");

  // A working directory that does not exist: an error, no session, no file, no fd.
  int fds = openFdCount();
  auto bad = attachTo(hub, "s", "", 80, 24, std::string(130000, ':'), false, "/nonexistent/dir");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().msg.find("/nonexistent/dir"), std::string::npos) << bad.error().msg;
  EXPECT_EQ(hub->activeSessionCount(), 0);
  EXPECT_EQ(openFdCount(), fds);
  for (auto& f : std::filesystem::directory_iterator(testHome() / "tmp"))
    EXPECT_FALSE(f.path().filename().string().starts_with("yorbed-startup-")) << f.path();
  shutdown(hub);
}

TEST(HubSession, LongCommandsRunThroughAPrivateStartupScript) {
  auto hub = makeHub();
  // "$0" names the script when the command went through one.
  auto command = [](size_t total) {
    std::string head = "echo ARG0=$0 MODE=$(stat -c %a \"$0\" 2>/dev/null) END; : ";
    return head + std::string(total - head.size(), 'x');
  };
  struct row {
    size_t size;
    bool script;
  } rows[] = {{maxInlineCommandBytes, false}, {maxInlineCommandBytes + 1, true}};
  for (auto& r : rows) {
    std::string sid = "long" + std::to_string(r.size);
    auto a = mustAttach(hub, sid, "a", 80, 24, command(r.size));
    reader rd(a.attachment);
    ASSERT_TRUE(rd.waitData(" END")) << r.size;
    std::string out = rd.data();
    auto p = out.find("ARG0=");
    std::string arg0 = out.substr(p + 5, out.find(' ', p) - p - 5);
    if (r.script) {
      EXPECT_TRUE(arg0.starts_with(testHome().path() + "/tmp/yorbed-startup-")) << arg0;
      EXPECT_TRUE(arg0.ends_with(".sh"));
      EXPECT_NE(out.find("MODE=400 END"), std::string::npos) << out;
      ASSERT_TRUE(a.done->waitFor(10s));
      EXPECT_TRUE(waitFor([&] { return !std::filesystem::exists(arg0); })) << arg0;
    } else {
      EXPECT_EQ(arg0, "/bin/sh");
    }
  }
  shutdown(hub);
}

TEST(HubSession, ChildEnvironment) {
  auto hub = makeHub();
  auto a = mustAttach(hub, "env-test", "a", 80, 24, "env; echo ENV-END");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("ENV-END\r\n"));
  std::string out = r.data();
  for (const std::string& want : std::vector<std::string>{"\nTERM=xterm-256color\r", "\nYORBE_SESSION_ID=env-test\r",
                                 "\nYORBE_REMOTE_TRANSPORT=ws\r", "\nBROWSER=" + ensureOpenShim() + "/xdg-open\r",
                                 "\nPATH=" + ensureOpenShim() + ":"})
    EXPECT_NE(out.find(want), std::string::npos) << want;
  EXPECT_EQ(out.find("YORBE_SESSION_ID="), out.rfind("YORBE_SESSION_ID="));
  shutdown(hub);
}

TEST(HubSession, OpenSessionStartsOneChildForOneKey) {
  auto hub = makeHub();
  wsPTYSessionKey key{wsPTYSessionPersistent, "holder", 0};
  std::vector<int> pids(4);
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      auto r = hub->openSession(key, sessionSpec{"holder", 0, 99999, "sleep 30", "", false});
      pids[i] = r ? hub->sessionAttachInfo(*r).pid : -1;
    });
  for (auto& t : ts) t.join();
  for (int p : pids) EXPECT_EQ(p, pids[0]);
  EXPECT_GT(pids[0], 0);
  EXPECT_EQ(hub->activeSessionCount(), 1);
  auto info = hub->sessionAttachInfo(hub->findSession(key));
  EXPECT_EQ(info.cols, 80);
  EXPECT_EQ(info.rows, 24);
  shutdown(hub);
}

TEST(HubSession, RawSubscriberGetsReplayThenNewerOutput) {
  auto hub = makeHub();
  wsPTYSessionKey key{wsPTYSessionPersistent, "raw", 0};
  auto held = hub->openSession(key, sessionSpec{"raw", 80, 24, "", "", false});
  ASSERT_TRUE(held);
  hub->writeInputRaw(key, "echo one-$((1+1))\n");
  std::this_thread::sleep_for(300ms);
  std::mutex m;
  std::string got;
  auto sub = hub->subscribeRaw(*held, [&](std::string_view b) {
    std::lock_guard lk(m);
    got.append(b);
  });
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(got.starts_with(kClear)) << got;
    EXPECT_NE(got.find("one-2"), std::string::npos);
  }
  hub->writeInputRaw(key, "echo two-$((1+1))\n");
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lk(m);
    return got.find("two-2") != std::string::npos;
  }));
  hub->unsubscribeRaw(*held, sub);
  std::string before;
  {
    std::lock_guard lk(m);
    EXPECT_EQ(got.find("one-2"), got.rfind("one-2"));  // replayed once, not repeated
    before = got;
  }
  hub->writeInputRaw(key, "echo three\n");
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(m);
  EXPECT_EQ(got, before);
  shutdown(hub);
}

TEST(HubSession, RawSubscribersJoiningAFloodWithRenderedReplayEachSeeTheWholeScreen) {
  // Each join renders a replay from the model while the model task feeds it the
  // flood; every subscriber's replay plus what followed must redraw exactly what one
  // that saw every byte live has.
  hubOptions o;
  o.raw = false;
  auto hub = makeHub(o);
  wsPTYSessionKey key{wsPTYSessionPersistent, "flood", 0};
  auto held = hub->openSession(
      key, sessionSpec{"flood", 80, 24, "sleep 0.3; seq 1 300000; printf '\\033[7mEND\\033[0m'; sleep 30", "", false});
  ASSERT_TRUE(held);
  struct sink {
    std::mutex mu;
    std::string data;
    bool sawEnd() {
      std::lock_guard lk(mu);
      return data.find("END") != std::string::npos;
    }
  };
  std::vector<std::unique_ptr<sink>> sinks;
  std::vector<std::shared_ptr<rawSubscriber>> subs;
  auto join = [&] {
    auto s = std::make_unique<sink>();
    auto* p = s.get();
    sinks.push_back(std::move(s));
    subs.push_back(hub->subscribeRaw(*held, [p](std::string_view b) {
      std::lock_guard lk(p->mu);
      p->data.append(b);
    }));
  };
  join();  // before the program prints anything: every byte arrives live
  for (int i = 0; i < 60 && !sinks[0]->sawEnd(); ++i) {
    join();
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(sinks.size(), 5u);
  ASSERT_TRUE(waitFor([&] { return std::all_of(sinks.begin(), sinks.end(), [](auto& s) { return s->sawEnd(); }); },
                      30s));
  auto screenOf = [&](sink& s) {
    std::lock_guard lk(s.mu);
    ptyModel m(80, 24);
    m.setScrollbackCap(wsPTYHubTesting::modelScrollbackCap(*hub));
    m.write(s.data);
    std::string out = std::to_string(m.cursorRow()) + "," + std::to_string(m.cursorCol()) + "\n";
    for (int r = 0; r < m.rows(); ++r) out += m.screenLineText(r) + "\n";
    if (m.scrollbackLines() > 0) out += "last scrolled: " + m.scrollbackLineText(m.scrollbackLines() - 1) + "\n";
    return out;
  };
  std::string want = screenOf(*sinks[0]);
  ASSERT_NE(want.find("300000\nEND\n"), std::string::npos) << want;
  for (size_t i = 1; i < sinks.size(); ++i) EXPECT_EQ(screenOf(*sinks[i]), want) << "subscriber " << i;
  for (auto& sub : subs) hub->unsubscribeRaw(*held, sub);
  shutdown(hub);
}
