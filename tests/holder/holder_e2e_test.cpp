// The holder as users meet it: real proxies, routers and holders, sessions that
// outlive a router and a change of build, and the protocol spoken directly on the
// holder's socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "common/base64.h"
#include "common/socket.h"
#include "holder/holder_client.h"
#include "holder/holder_protocol.h"
#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"
#include "support/daemon_env.h"
#include "support/eventually.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

json::object attachParams(const std::string& session, const std::string& attachment, const std::string& command = "") {
  json::object p{{"session_id", session},
                 {"attachment_id", attachment},
                 {"client_attachment_token", "tok-" + attachment},
                 {"cols", 80},
                 {"rows", 24}};
  if (command.empty()) p["require_existing"] = true;
  else p["command"] = command;
  return p;
}

bool writeTo(rpcClient& c, int id, const std::string& attachment, const std::string& text) {
  auto w = c.call(id, "pty.write",
                  {{"session_id", "s1"}, {"attachment_id", attachment}, {"client_attachment_token", "tok-" + attachment},
                   {"data_base64", base64Encode(text)}});
  return w && w->at("ok").as_bool();
}

int modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  return testsupport::eventually(f, limit, 20ms);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

int countEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// A copy of the executable that runs the same but hashes differently: a new build
// as far as the slot directories are concerned.
std::string otherBuild(const daemonEnv& d) {
  std::string path = d.tmp / "yorbed-next";
  std::filesystem::copy_file(YORBED_BIN, path, std::filesystem::copy_options::overwrite_existing);
  std::ofstream(path, std::ios::app) << "another build";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The program of a session: a coloured marker after every burst of numbered lines.
const char* kBursts =
    "i=0; while :; do i=$((i+1)); seq 1 3000; printf '\\033[1;35mMARK%s\\033[0m\\n' $i; sleep 0.05; done";

// The holder's protocol straight on its socket.
struct holderWire {
  explicit holderWire(uniqueFd f) : fd(std::move(f)), src(fd.get()), reader(src, 65536) {}
  void send(const std::string& bytes) { (void)socketWriteAll(fd.get(), bytes); }
  void control(const holderControl& c) {
    socketSinkAll s(fd.get());
    (void)writeHolderControl(s, c);
  }
  void data(uint32_t stream, std::string_view bytes) {
    socketSinkAll s(fd.get());
    (void)writeHolderData(s, stream, bytes);
  }
  struct frame {
    uint8_t type = 0;
    holderControl control;
    uint32_t stream = 0;
    std::string bytes;
  };
  // The next frame within the limit; type 0 when none came (or the holder closed).
  frame next(std::chrono::milliseconds limit = 10s) {
    (void)setDeadline(fd.get(), limit);
    frame f;
    std::string payload;
    auto t = readHolderFrameInto(reader, payload);
    if (!t) {
      lastError = t.error().msg;
      return f;
    }
    f.type = *t;
    if (*t == holderFrameControl) f.control = *decodeHolderControl(payload);
    if (*t == holderFrameData) {
      auto d = decodeHolderData(payload);
      f.stream = d->streamID;
      f.bytes = std::string(d->bytes);
    }
    return f;
  }
  // Frames until a control frame with the id (or event) arrives; data frames are
  // collected per stream.
  holderControl until(uint64_t id, const std::string& event = "") {
    for (;;) {
      frame f = next();
      if (f.type == 0) return {};
      if (f.type == holderFrameData) output[f.stream] += f.bytes;
      if (f.type != holderFrameControl) continue;
      if (event.empty() ? (f.control.Event.empty() && f.control.ID == id) : f.control.Event == event) return f.control;
      events.push_back(f.control);
    }
  }
  // Reads data frames until the stream's output holds text.
  bool outputUntil(uint32_t stream, const std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (output[stream].find(text) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      frame f = next(left);
      if (f.type == 0) return false;
      if (f.type == holderFrameData) output[f.stream] += f.bytes;
      if (f.type == holderFrameControl) events.push_back(f.control);
    }
    return true;
  }

  class socketSinkAll : public byteSink {
   public:
    explicit socketSinkAll(int fd) : fd_(fd) {}
    status write(std::string_view d) override { return socketWriteAll(fd_, d); }

   private:
    int fd_;
  };

  uniqueFd fd;
  socketSource src;
  bufferedReader reader;
  std::map<uint32_t, std::string> output;
  std::vector<holderControl> events;
  std::string lastError;
};

holderControl op(uint64_t id, const std::string& name) {
  holderControl c;
  c.ID = id;
  c.Op = name;
  return c;
}

std::string holderToken(const daemonEnv& d) { return *readPersistentDaemonTokenFile(d.holderDir() + "/auth.token"); }

// Starts router and holder through one proxy call.
void startChain(const daemonEnv& d) {
  rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  ASSERT_TRUE(c.call(1, "ping", {}, 20s));
}

}  // namespace

TEST(HolderChain, SessionOutlivesAKilledRouterMidOutput) {
  daemonEnv d;
  pid_t sessionPid = 0;
  {
    rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto att = c.call(1, "pty.attach", attachParams("s1", "a1", kBursts), 20s);
    ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
    sessionPid = static_cast<pid_t>(att->at("result").at("pid").as_int64());
    ASSERT_NE(testsupport::ptyOutputUntil(c, "a1", "MARK2\x1b").find("MARK2"), std::string::npos);
    // Killed in the middle of a burst: the router has no chance to say goodbye.
    auto routers = d.routers();
    ASSERT_EQ(routers.size(), 1u);
    ::kill(routers[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return d.routers().empty(); }));
  }
  ASSERT_EQ(d.holders().size(), 1u);

  rpcClient c2(YORBED_BIN, d.proxyArgs(), d.env);
  auto att = c2.call(1, "pty.attach", attachParams("s1", "a2"), 20s);
  ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
  EXPECT_EQ(att->at("result").at("pid").as_int64(), sessionPid) << "not the same session";
  // The replay shows the last marker in its colours (rendered: colour, then bold).
  std::string replay = testsupport::ptyOutputUntil(c2, "a2", "MARK");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(replay, m, std::regex("\x1b\\[[0-9;]*35[0-9;]*mMARK([0-9]+)"))) << replay;
  int seen = std::stoi(m[1]);
  // And the output goes on.
  std::string later = testsupport::ptyOutputUntil(c2, "a2", "MARK" + std::to_string(seen + 2) + "\x1b", 20s);
  EXPECT_NE(later.find("MARK" + std::to_string(seen + 2)), std::string::npos);
}

TEST(HolderChain, NewBuildAdoptsTheSessionAndBothBuildsShareIt) {
  daemonEnv d;
  const std::string next = otherBuild(d);
  rpcClient oldClient(YORBED_BIN, d.proxyArgs(), d.env);
  auto att = oldClient.call(1, "pty.attach", attachParams("s1", "a1", "/bin/sh"), 20s);
  ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
  ASSERT_TRUE(writeTo(oldClient, 2, "a1", "echo from-old-$((6*7))\n"));
  ASSERT_NE(testsupport::ptyOutputUntil(oldClient, "a1", "from-old-42").find("from-old-42"), std::string::npos);

  // The new build's proxy starts its own router, in a directory of its own, which
  // finds the session in the shared holder.
  rpcClient newClient(next, d.proxyArgs(), d.env);
  auto att2 = newClient.call(1, "pty.attach", attachParams("s1", "a2"), 20s);
  ASSERT_TRUE(att2 && att2->at("ok").as_bool()) << (att2 ? encodeJSON(*att2) : "none");
  EXPECT_EQ(att2->at("result").at("pid"), att->at("result").at("pid"));
  EXPECT_NE(testsupport::ptyOutputUntil(newClient, "a2", "from-old-42").find("from-old-42"), std::string::npos);
  auto routers = d.routers();
  ASSERT_EQ(routers.size(), 2u);
  std::set<std::string> exes;
  for (pid_t p : routers) exes.insert(std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe"));
  EXPECT_EQ(exes.size(), 2u) << "both routers run the same executable";
  EXPECT_EQ(d.holders().size(), 1u);

  // Both routers get the session's output, whoever typed.
  ASSERT_TRUE(writeTo(newClient, 2, "a2", "echo both-$((5*5))\n"));
  EXPECT_NE(testsupport::ptyOutputUntil(newClient, "a2", "both-25").find("both-25"), std::string::npos);
  EXPECT_NE(testsupport::ptyOutputUntil(oldClient, "a1", "both-25").find("both-25"), std::string::npos);

  // One router gone: the other goes on.
  pid_t oldRouter = 0;
  for (pid_t p : routers)
    if (std::filesystem::read_symlink("/proc/" + std::to_string(p) + "/exe") == YORBED_BIN) oldRouter = p;
  ASSERT_NE(oldRouter, 0);
  ::kill(oldRouter, SIGKILL);
  ASSERT_TRUE(eventually([&] { return d.routers().size() == 1; }));
  ASSERT_TRUE(writeTo(newClient, 3, "a2", "echo alone-$((3*3))\n"));
  EXPECT_NE(testsupport::ptyOutputUntil(newClient, "a2", "alone-9").find("alone-9"), std::string::npos);
}

TEST(HolderChain, LosingTheHolderEndsTheRouterAndTheNextClientStartsFresh) {
  daemonEnv d;
  rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  ASSERT_TRUE(c.call(1, "ping", {}, 20s));
  auto holders = d.holders();
  ASSERT_EQ(holders.size(), 1u);
  ::kill(holders[0], SIGKILL);
  // The router leaves at once, so the client sees its connection end.
  EXPECT_TRUE(eventually([&] { return d.routers().empty(); }));
  EXPECT_NE(c.wait(10s), -2) << "the proxy did not end with its router";
  EXPECT_NE(readAll(d.routerDir() + "/daemon.log").find("router: holder connection lost"), std::string::npos);

  rpcClient again(YORBED_BIN, d.proxyArgs(), d.env);
  auto att = again.call(1, "pty.attach", attachParams("s1", "a1", "/bin/sh"), 20s);
  ASSERT_TRUE(att && att->at("ok").as_bool()) << (att ? encodeJSON(*att) : "none");
  ASSERT_TRUE(writeTo(again, 2, "a1", "echo fresh-$((2*8))\n"));
  EXPECT_NE(testsupport::ptyOutputUntil(again, "a1", "fresh-16").find("fresh-16"), std::string::npos);
  auto now = d.holders();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(now[0], holders[0]);
}

TEST(HolderChain, FilesArePrivateAndTokensStayOutOfLogs) {
  daemonEnv d;
  startChain(d);
  const std::string dir = d.holderDir();
  EXPECT_EQ(modeOf(dir), 0700);
  EXPECT_EQ(modeOf(dir + "/auth.token"), 0600);
  EXPECT_EQ(modeOf(dir + "/holder.lock"), 0600);
  EXPECT_EQ(modeOf(dir + "/holder.log"), 0600);
  ASSERT_FALSE(d.holderSocket().empty());
  EXPECT_EQ(modeOf(d.holderSocket()), 0600);
  EXPECT_EQ(modeOf(std::filesystem::path(d.holderSocket()).parent_path()), 0700);

  // A refused client and a missing session put lines in the log, never a token.
  auto bad = dialPersistentDaemon(d.holderSocket(), "not-the-token");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(isDaemonAuthError(bad.error())) << bad.error().msg;
  auto conn = dialPersistentDaemon(d.holderSocket(), holderToken(d));
  ASSERT_TRUE(conn);
  holderWire w(std::move(*conn));
  auto a = op(1, "attach");
  a.SessionID = "nobody";
  a.StreamID = 1;
  w.control(a);
  EXPECT_EQ(w.until(1).Error, "pty_session_not_found");
  const std::string routerToken = *readPersistentDaemonTokenFile(d.routerDir() + "/auth.token");
  for (const std::string& log : {dir + "/holder.log", d.routerDir() + "/daemon.log"}) {
    std::string text = readAll(log);
    EXPECT_EQ(text.find(holderToken(d)), std::string::npos) << log;
    EXPECT_EQ(text.find(routerToken), std::string::npos) << log;
  }
  EXPECT_NE(readAll(dir + "/holder.log").find("holder: reattach NOT_FOUND session=\"nobody\" kind=0 anon=0"),
            std::string::npos);
}

TEST(HolderSocket, EveryOperationAndEveryBadFrame) {
  daemonEnv d;
  startChain(d);
  auto conn = dialPersistentDaemon(d.holderSocket(), holderToken(d));
  ASSERT_TRUE(conn) << conn.error().msg;
  holderWire w(std::move(*conn));

  auto create = op(1, "create");
  create.SessionID = "h1";
  create.Cols = 90;
  create.Rows = 20;
  create.Command = "exec cat";
  w.control(create);
  holderControl r = w.until(1);
  ASSERT_TRUE(r.OK) << r.Error;
  ASSERT_GT(r.Pid, 0);
  const int pid = r.Pid;
  create.ID = 2;
  w.control(create);
  EXPECT_EQ(w.until(2).Pid, pid) << "create is not idempotent";

  auto attach = op(3, "attach");
  attach.SessionID = "h1";
  attach.StreamID = 7;
  w.control(attach);
  r = w.until(3);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Pid, pid);
  EXPECT_EQ(r.Cols, 90);
  EXPECT_EQ(r.Rows, 20);
  EXPECT_EQ(w.until(0, "attached").StreamID, 7u);

  // Input for the attached stream reaches the program; input for a stream this
  // connection never attached, a 3-byte data frame and a frame of unknown type are
  // dropped, and the connection goes on.
  w.data(99, "stranger\n");
  w.send(std::string("\x02\x00\x00\x00\x03xyz", 8));
  w.send(std::string("\x09\x00\x00\x00\x02??", 7));
  w.send(std::string("\x01\x00\x00\x00\x05{bad}", 10));
  w.data(7, "typed-line\n");
  ASSERT_TRUE(w.outputUntil(7, "typed-line")) << w.output[7];
  EXPECT_EQ(w.output[7].find("stranger"), std::string::npos);

  auto resize = op(4, "resize");
  resize.SessionID = "h1";
  resize.Cols = 120;
  resize.Rows = 40;
  w.control(resize);
  EXPECT_TRUE(w.until(4).OK);
  w.control(op(5, "list"));
  r = w.until(5);
  ASSERT_TRUE(r.OK);
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_EQ(r.Sessions[0].SessionID, "h1");
  EXPECT_EQ(r.Sessions[0].Pid, pid);

  w.control(op(6, "launch-missiles"));
  r = w.until(6);
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, "unknown op \"launch-missiles\"");

  // Detached: output for the stream stops; detaching again is still ok.
  auto detach = op(7, "detach");
  detach.StreamID = 7;
  w.control(detach);
  EXPECT_TRUE(w.until(7).OK);
  detach.ID = 8;
  w.control(detach);
  EXPECT_TRUE(w.until(8).OK);

  // Re-attached on another stream: the replay comes first, then the reply, then
  // "attached"; closing the session sends "exit" with its id.
  attach.ID = 9;
  attach.StreamID = 8;
  w.control(attach);
  std::vector<std::string> order;
  for (;;) {
    auto f = w.next();
    ASSERT_NE(f.type, 0) << w.lastError;
    if (f.type == holderFrameData) {
      EXPECT_EQ(f.stream, 8u);
      if (order.empty() || order.back() != "data") order.push_back("data");
      continue;
    }
    order.push_back(f.control.Event.empty() ? "reply" : f.control.Event);
    if (f.control.Event == "attached") break;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"data", "reply", "attached"}));
  // Closed: the session leaves the holder.
  auto close = op(10, "close");
  close.SessionID = "h1";
  w.control(close);
  EXPECT_TRUE(w.until(10).OK);
  uint64_t id = 100;
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    w.control(op(++id, "list"));
    auto l = w.until(id);
    gone = std::none_of(l.Sessions.begin(), l.Sessions.end(), [](auto& s) { return s.SessionID == "h1"; });
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  close.ID = 11;
  close.SessionID = "never-was";
  w.control(close);
  EXPECT_TRUE(w.until(11).OK);

  // A header announcing more than the limit ends the connection before any payload.
  w.send(std::string("\x01\x00\x80\x00\x01", 5));
  EXPECT_EQ(w.next(5s).type, 0);
  EXPECT_TRUE(w.lastError == "unexpected EOF" || w.lastError.find("reset") != std::string::npos) << w.lastError;
}

TEST(HolderSocket, ARouterThatStopsReadingIsCutWhileOthersKeepTheirOutput) {
  daemonEnv d;
  startChain(d);
  auto token = holderToken(d);
  auto stuckConn = dialPersistentDaemon(d.holderSocket(), token);
  auto liveConn = dialPersistentDaemon(d.holderSocket(), token);
  ASSERT_TRUE(stuckConn && liveConn);
  holderWire stuck(std::move(*stuckConn));
  // The live side is a router's own client, which reads all the time.
  std::atomic<size_t> liveBytes{0};
  holderClient live(std::move(*liveConn), [&](uint32_t, std::string_view b) { liveBytes += b.size(); }, nullptr);
  auto created = live.Create("flood", 0, 0, 80, 24, "exec yes flood-line", "");
  ASSERT_TRUE(created) << created.error().msg;
  ASSERT_TRUE(live.Attach("flood", 0, 0, 1));
  auto attach = op(2, "attach");
  attach.SessionID = "flood";
  attach.StreamID = 1;
  stuck.control(attach);

  // The stuck side reads nothing until the holder has given up on it: the holder
  // shuts the connection down (seen here before any of the unread bytes).
  pollfd p{stuck.fd.get(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 120000), 1) << "the stuck connection was never cut";
  EXPECT_TRUE(p.revents & POLLRDHUP);
  size_t mark = liveBytes;
  EXPECT_TRUE(eventually([&] { return liveBytes > mark + 100000; })) << "the live router stopped getting output";

  // The stuck router gets what was written before the cut, if anything, then its
  // connection ends (so a real router would know its holder is gone), although the
  // session still writes.
  size_t frames = 0;
  bool ended = false;
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!ended && std::chrono::steady_clock::now() < until) {
    auto f = stuck.next(10s);
    if (f.type == 0) ended = true;
    else ++frames;
  }
  // (Under heavy load the queue may fill before anything was written: then nothing
  // comes before the end.)
  ASSERT_TRUE(ended) << "the stuck connection was never cut; " << frames << " frames";
  EXPECT_EQ(stuck.lastError.find("timeout"), std::string::npos) << stuck.lastError;
  mark = liveBytes;
  EXPECT_TRUE(eventually([&] { return liveBytes > mark + 100000; }));
  // The holder still answers.
  EXPECT_TRUE(live.List());
  EXPECT_TRUE(live.CloseSession("flood"));
}

TEST(HolderChain, HundredRouterRestartsLeaveTheHolderAsItWas) {
  daemonEnv d;
  {
    rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto att = c.call(1, "pty.attach", attachParams("s1", "a0", "/bin/sh"), 20s);
    ASSERT_TRUE(att && att->at("ok").as_bool());
  }
  auto holders = d.holders();
  ASSERT_EQ(holders.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(holders[0]);
  auto footprint = [&] {
    return std::make_tuple(countEntries(proc + "/fd"), countEntries(proc + "/task"),
                           testsupport::findProcesses({"--slot " + d.slot}).size());
  };
  // One restart first, so that whatever lives for the holder's whole life exists.
  auto restart = [&](int i) {
    auto routers = d.routers();
    for (pid_t p : routers) ::kill(p, SIGKILL);
    EXPECT_TRUE(eventually([&] { return d.routers().empty(); }));
    std::string att = "a" + std::to_string(i);
    // Once under a loaded CI run an attach right after a restart was refused; what
    // this test counts is what restarts leave behind, so a refusal gets one more
    // try and is shown in the output.
    for (int attempt = 0;; ++attempt) {
      rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
      auto r = c.call(1, "pty.attach", attachParams("s1", att), 20s);
      if (r && r->at("ok").as_bool()) break;
      std::string why = r ? encodeJSON(*r) : "no answer";
      ASSERT_EQ(attempt, 0) << "restart " << i << ": " << why;
      std::fprintf(stderr, "restart %d: attach refused once: %s\n", i, why.c_str());
      std::this_thread::sleep_for(500ms);
    }
  };
  restart(0);
  auto settle = [&] { return std::get<0>(footprint()) > 0; };
  ASSERT_TRUE(settle());
  auto before = footprint();
  for (int i = 1; i <= 100; ++i) {
    restart(i);
    if (HasFatalFailure()) return;
  }
  // The last router's connection stays; its predecessors' are gone.
  EXPECT_TRUE(eventually([&] { return footprint() == before; }, 15s))
      << "fds " << std::get<0>(footprint()) << " vs " << std::get<0>(before) << ", threads "
      << std::get<1>(footprint()) << " vs " << std::get<1>(before) << ", processes " << std::get<2>(footprint())
      << " vs " << std::get<2>(before);
  EXPECT_EQ(d.holders(), holders);
}

TEST(HolderSocket, WithoutKeepersTheHolderRendersItsReplay) {
  daemonEnv d;
  d.env.push_back("YORBE_HOLDER_NO_KEEPERS=1");
  startChain(d);
  auto conn = dialPersistentDaemon(d.holderSocket(), holderToken(d));
  ASSERT_TRUE(conn) << conn.error().msg;
  holderWire w(std::move(*conn));
  auto create = op(1, "create");
  create.SessionID = "r1";
  create.Command = "printf 'plain \\033[31mRED\\033[0m\\n'; exec sleep 60";
  w.control(create);
  holderControl r = w.until(1);
  ASSERT_TRUE(r.OK) << r.Error;
  // Attached once the program has printed: the replay is the screen, drawn afresh.
  auto attach = op(2, "attach");
  attach.SessionID = "r1";
  attach.StreamID = 1;
  std::string replay;
  for (int i = 0; i < 100 && replay.find("RED") == std::string::npos; ++i) {
    attach.StreamID = static_cast<uint32_t>(i + 1);
    attach.ID = static_cast<uint64_t>(10 + i);
    w.control(attach);
    ASSERT_TRUE(w.until(attach.ID).OK);
    replay = w.output[attach.StreamID];
    if (replay.find("RED") == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(replay.rfind("\x1b[H\x1b[2J", 0), 0u) << replay;
  EXPECT_NE(replay.find("plain \x1b[31mRED"), std::string::npos) << replay;
  // Closing ends the program; the stream attached last hears of it with the
  // session's id.
  auto close = op(200, "close");
  close.SessionID = "r1";
  w.control(close);
  EXPECT_TRUE(w.until(200).OK);
  holderControl ex;
  do {
    ex = w.until(0, "exit");
  } while (ex.StreamID != 0 && ex.StreamID != attach.StreamID);
  EXPECT_EQ(ex.StreamID, attach.StreamID);
  EXPECT_EQ(ex.SessionID, "r1");
}

TEST(HolderChain, AProgramThatEndsAtOnceIsReportedNotLost) {
  // Its keeper may see the program end before the holder has dialled it, and the
  // holder may see it end between the router's "create" and "attach". The first
  // client still gets the output and then the end, never an error.
  daemonEnv d;
  rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  for (int i = 0; i < 5; ++i) {
    std::string session = "quick" + std::to_string(i), att = "q" + std::to_string(i);
    auto r = c.call(i + 1, "pty.attach", attachParams(session, att, "echo quick-$((40+2)); exit 7"), 20s);
    ASSERT_TRUE(r) << i;
    ASSERT_TRUE(r->at("ok").as_bool()) << encodeJSON(*r);
    EXPECT_NE(testsupport::ptyOutputUntil(c, att, "quick-42").find("quick-42"), std::string::npos) << i;
    auto exit = c.waitFor(
        [&](const json::object& f) {
          auto e = f.find("event");
          auto a = f.find("attachment_id");
          return e != f.end() && e->value() == "pty.exit" && a != f.end() && a->value() == json::value(att);
        },
        10s);
    EXPECT_TRUE(exit) << i;
  }
  // A later attach to the ended session finds nothing: only the first one is owed.
  auto again = c.call(99, "pty.attach", attachParams("quick0", "late"), 20s);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->at("ok").as_bool()) << encodeJSON(*again);
}

TEST(HolderSocket, InputBeyondTheWindowIsRefusedWhileRequestsGoOn) {
  // A router of an older build writes input without waiting for answers. When the
  // program does not read, the holder's reader still takes every frame at once:
  // what fits the stream's queue waits there, the rest is answered "input queue
  // full", logged once, and requests of the connection keep being answered.
  daemonEnv d;
  startChain(d);
  auto conn = dialPersistentDaemon(d.holderSocket(), holderToken(d));
  ASSERT_TRUE(conn) << conn.error().msg;
  holderWire w(std::move(*conn));
  auto create = op(1, "create");
  create.SessionID = "stuck";
  create.Command = "sleep 600";
  w.control(create);
  ASSERT_TRUE(w.until(1).OK);
  auto attach = op(2, "attach");
  attach.SessionID = "stuck";
  attach.StreamID = 5;
  w.control(attach);
  holderControl r = w.until(2);
  ASSERT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.InputWindow, holderInputWindow);

  std::string lines(16384, 'x');
  for (size_t i = 63; i < lines.size(); i += 64) lines[i] = '\n';
  for (int i = 0; i < 3 * holderInputWindow; ++i) w.data(5, lines);
  auto t0 = std::chrono::steady_clock::now();
  auto resize = op(3, "resize");
  resize.SessionID = "stuck";
  resize.Cols = 100;
  resize.Rows = 30;
  w.control(resize);
  EXPECT_TRUE(w.until(3).OK);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  ASSERT_TRUE(eventually([&] {
    return readAll(d.holderDir() + "/holder.log").find("holder: input queue full") != std::string::npos;
  }));
  std::string log = readAll(d.holderDir() + "/holder.log");
  size_t logged = 0;
  for (size_t p = 0; (p = log.find("holder: input queue full session=\"stuck\" stream=5", p)) != std::string::npos; ++p)
    ++logged;
  EXPECT_EQ(logged, 1u) << log;
  w.control(op(4, "list"));
  EXPECT_TRUE(w.until(4).OK);
  size_t refused = 0;
  for (const auto& e : w.events)
    if (e.Event == "input" && e.StreamID == 5 && e.Error == holderInputQueueFull) ++refused;
  EXPECT_GE(refused, 1u);
  auto close = op(5, "close");
  close.SessionID = "stuck";
  w.control(close);
  EXPECT_TRUE(w.until(5).OK);
}
