// The keeper process: one session, its lock, files, queries, idle rule and the
// hand-over from ring to live output.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <regex>

#include "common/json.h"
#include "holder/keeper_fixture.h"

using namespace yorbe;
using namespace keepertest;

namespace {

std::string slurp(const std::string& path) { return readFile(path).value_or(""); }

// n bytes of 64-byte lines of c.
std::string linesOf(size_t n, char c) {
  std::string s(n, c);
  for (size_t i = 63; i < n; i += 64) s[i] = '\n';
  return s;
}

// A shell script that asks for the cursor position in two writes and stores the
// reply it reads from its terminal.
std::string cursorQueryScript(const std::string& outFile) {
  return "stty raw -echo; printf 'ASK'; printf '\\033[6'; sleep 0.4; printf 'n'; "
         "r=$(dd bs=1 count=6 2>/dev/null); printf '%s' \"$r\" | od -An -c | tr -d ' \\n' > " +
         outFile + ".tmp; mv " + outFile + ".tmp " + outFile + "; sleep 30";
}

}  // namespace

TEST_F(keeperEnv, AnswersACursorQueryOnlyWhileNoClientIsAttached) {
  // Detached: the keeper answers, even though the query comes in two reads.
  const std::string alone = tmp / "alone.txt";
  ASSERT_EQ(startKeeper("q1", cursorQueryScript(alone)), "");
  ASSERT_TRUE(eventually([&] { return exists(alone); })) << logOf("q1");
  EXPECT_EQ(slurp(alone), "033[1;1R");

  // Attached: the query reaches the client, whose terminal answers; the keeper keeps
  // quiet (its reply would have been read first).
  const std::string watched = tmp / "watched.txt";
  ASSERT_EQ(startKeeper("q2", "sleep 1; " + cursorQueryScript(watched)), "");
  received r;
  auto c = connect("q2", r);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Attach("q2", 0, 0, 5));
  ASSERT_TRUE(r.waitFor("\x1b[6n")) << r.text();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(exists(watched)) << "the program got a reply nobody sent: " << slurp(watched);
  ASSERT_TRUE(c->Input(5, "\x1b[7;9R"));
  ASSERT_TRUE(eventually([&] { return exists(watched); }));
  EXPECT_EQ(slurp(watched), "033[7;9R");
}

TEST_F(keeperEnv, SecondKeeperForTheKeyStopsAtTheLock) {
  ASSERT_EQ(startKeeper("dup", "sleep 60"), "");
  const std::string marker = tmp / "second-ran";
  std::string err = startKeeper("dup", "touch " + marker + "; sleep 60");
  EXPECT_NE(err, "");
  EXPECT_NE(logOf("dup").find("serve --keeper failed: keeper for session \"dup\" already running"), std::string::npos)
      << logOf("dup");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(exists(marker));
  EXPECT_EQ(keepers().size(), 1u);
  // The first one still serves.
  received r;
  auto c = connect("dup", r);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Attach("dup", 0, 0, 1));
}

TEST_F(keeperEnv, FilesArePrivateAndTheMetaFileFollowsTheSize) {
  ASSERT_EQ(startKeeper("files", "", 90, 20, "/nonexistent/dir"), "");
  auto p = paths("files");
  EXPECT_EQ(modeOf(p.root), 0700);
  EXPECT_EQ(modeOf(p.socket), 0600);
  EXPECT_EQ(modeOf(std::filesystem::path(p.socket).parent_path()), 0700);
  EXPECT_EQ(modeOf(p.lockFile), 0600);
  EXPECT_EQ(modeOf(p.metaFile), 0600);
  // The missing directory is replaced by HOME and said so.
  EXPECT_NE(logOf("files").find("keeper: cwd \"/nonexistent/dir\" unavailable (stat /nonexistent/dir: "),
            std::string::npos)
      << logOf("files");
  EXPECT_NE(logOf("files").find("starting in \"" + (tmp / "home") + "\""), std::string::npos);

  received r;
  auto c = connect("files", r);
  ASSERT_TRUE(c);
  auto att = c->Attach("files", 0, 0, 3);
  ASSERT_TRUE(att);
  EXPECT_EQ(att->cols, 90);
  EXPECT_EQ(att->rows, 20);
  programs.push_back(att->pid);

  struct sizeCase {
    int cols, rows;
    const char* sttyAfter;  // what the program sees
  };
  const sizeCase cases[] = {{100, 30, "30 100"}, {0, 40, "30 100"}, {-3, 0, "30 100"}, {120, 50, "50 120"}};
  int marker = 0;
  for (const auto& sc : cases) {
    ASSERT_TRUE(c->Resize("files", 0, 0, sc.cols, sc.rows));
    auto meta = decodeHolderSessionInfo(slurp(p.metaFile));
    ASSERT_TRUE(meta) << slurp(p.metaFile);
    EXPECT_EQ(meta->Cols, sc.cols);
    EXPECT_EQ(meta->Rows, sc.rows);
    EXPECT_EQ(meta->Pid, att->pid);
    EXPECT_EQ(meta->SessionID, "files");
    std::string tag = "SZ" + std::to_string(++marker);
    ASSERT_TRUE(c->Input(3, "echo " + tag + ":$(stty size):\n"));
    ASSERT_TRUE(r.waitFor(tag + ":" + sc.sttyAfter + ":")) << sc.cols << "x" << sc.rows << " " << r.text();
  }
  ASSERT_TRUE(c->Input(3, "echo PWD=$(pwd)=\n"));
  EXPECT_TRUE(r.waitFor("PWD=" + (tmp / "home") + "=")) << r.text();
}

TEST_F(keeperEnv, EndsAfterTheIdleTimeWithoutAClient) {
  ::setenv("YORBE_KEEPER_IDLE_MS", "1000", 1);
  // Right after start.
  ASSERT_EQ(startKeeper("idle1", "sleep 120"), "");
  ASSERT_EQ(keepers().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }, 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);

  // After its last client left; while the client stays, it stays.
  ASSERT_EQ(startKeeper("idle2", "sleep 120"), "");
  auto p = paths("idle2");
  pid_t program = 0;
  {
    received r;
    auto c = connect("idle2", r);
    ASSERT_TRUE(c);
    auto att = c->Attach("idle2", 0, 0, 1);
    ASSERT_TRUE(att);
    program = att->pid;
    programs.push_back(program);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(keepers().size(), 1u) << "ended with a client attached";
  }
  EXPECT_TRUE(eventually([&] { return keepers().empty(); }, 20s));
  // The program is hung up with its terminal; socket, meta file, lock file and the
  // empty log go.
  EXPECT_TRUE(eventually([&] { return !processAlive(program); }, 10s));
  EXPECT_FALSE(exists(p.socket));
  EXPECT_FALSE(exists(p.metaFile));
  EXPECT_FALSE(exists(p.lockFile));
  EXPECT_FALSE(exists(p.logFile));
}

TEST_F(keeperEnv, SkipsGarbageFramesAndAnswersOtherOpsWithAnError) {
  ASSERT_EQ(startKeeper("junk", "cat"), "");
  auto fd = unixConnect(paths("junk").socket, 2s);
  ASSERT_TRUE(fd);
  auto frame = [](uint8_t type, const std::string& payload) {
    std::string f(1, static_cast<char>(type));
    uint32_t n = static_cast<uint32_t>(payload.size());
    f += static_cast<char>(n >> 24);
    f += static_cast<char>(n >> 16);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n);
    return f + payload;
  };
  std::string junk = frame(7, "whatever") + frame(1, "{not json") + frame(1, "[1,2]") + frame(1, "{\"id\":\"x\"}") +
                     frame(2, "ab") + frame(0, "") + frame(1, "");
  ASSERT_TRUE(socketWriteAll(fd->get(), junk));
  received r;
  holderClient c(std::move(*fd), [&r](uint32_t, std::string_view b) { r.add(b); }, nullptr);
  auto att = c.Attach("junk", 0, 0, 9);
  ASSERT_TRUE(att) << att.error().msg;
  for (const char* op : {"create", "list", "bogus"}) {
    holderControl req;
    req.Op = op;
    auto reply = c.request(req);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().msg, std::string("keeper: unsupported op \"") + op + "\"");
  }
  ASSERT_TRUE(c.Input(9, "still-alive\n"));
  EXPECT_TRUE(r.waitFor("still-alive"));
}

TEST_F(keeperEnv, EveryAttachGetsTheRingThenLiveOutputWithNothingTwice) {
  ASSERT_EQ(startKeeper("flow", "i=0; while :; do i=$((i+1)); echo L$i; done"), "");
  for (int round = 0; round < 4; ++round) {
    received r;
    {
      auto c = connect("flow", r);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->Attach("flow", 0, 0, 1));
      std::this_thread::sleep_for(300ms);
    }
    // Whole lines from the second one on (the ring may start inside a line) count up
    // by one, the snapshot and live output joined without a gap or a repeat.
    std::string text = r.text();
    std::vector<long> nums;
    size_t pos = text.find('\n');
    ASSERT_NE(pos, std::string::npos);
    while (true) {
      size_t next = text.find('\n', pos + 1);
      if (next == std::string::npos) break;
      std::string line = text.substr(pos + 1, next - pos - 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ASSERT_EQ(line.rfind("L", 0), 0u) << line;
      nums.push_back(std::stol(line.substr(1)));
      pos = next;
    }
    ASSERT_GT(nums.size(), 100u);
    for (size_t i = 1; i < nums.size(); ++i) ASSERT_EQ(nums[i], nums[i - 1] + 1) << "round " << round << " at " << i;
  }
}

TEST_F(keeperEnv, LongCommandRunsFromAStartupScriptThatIsRemoved) {
  struct commandCase {
    size_t bytes;
    bool script;
  };
  for (auto cc : {commandCase{122880, false}, commandCase{122881, true}}) {
    // "echo DONE<n>" padded with a comment to the exact size.
    std::string session = "long" + std::to_string(cc.bytes);
    std::string head = "echo DONE" + std::to_string(cc.bytes) + "; sleep 30 #";
    std::string cmd = head + std::string(cc.bytes - head.size(), 'x');
    ASSERT_EQ(cmd.size(), cc.bytes);
    ASSERT_EQ(startKeeper(session, cmd), "");
    auto scripts = [&] {
      std::vector<std::string> out;
      for (auto& e : std::filesystem::directory_iterator(tmp.path()))
        if (e.path().filename().string().rfind("yorbed-startup-", 0) == 0) out.push_back(e.path());
      return out;
    };
    EXPECT_EQ(scripts().size(), cc.script ? 1u : 0u) << cc.bytes;
    if (cc.script) {
      EXPECT_EQ(modeOf(scripts().front()), 0400);
    }
    received r;
    auto c = connect(session, r);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Attach(session, 0, 0, 1));
    EXPECT_TRUE(r.waitFor("DONE" + std::to_string(cc.bytes))) << r.text();
    ASSERT_TRUE(c->CloseSession(session));
    c.reset();
    EXPECT_TRUE(eventually([&] { return keepers().empty(); }));
    EXPECT_TRUE(scripts().empty()) << cc.bytes;
  }
}

TEST_F(keeperEnv, InputOfAProgramThatDoesNotReadWaitsAloneAndTheConnectionKeepsServing) {
  ASSERT_EQ(startKeeper("stuck", "sleep 600"), "");
  received r;
  auto c = connect("stuck", r);
  ASSERT_TRUE(c);
  auto att = c->Attach("stuck", 0, 0, 4);
  ASSERT_TRUE(att);
  programs.push_back(att->pid);

  // The keeper queues a window of frames and answers each once written; with the
  // window used up, input reports "busy" after a bounded wait and sends nothing.
  // (Whole lines: a terminal in line mode drops the rest of an endless line rather
  // than make the writer wait.)
  const std::string chunk = linesOf(16384, 'x');
  int accepted = 0;
  std::optional<error> stop;
  for (int i = 0; i < 1000 && !stop; ++i) {
    auto st = c->Input(4, chunk);
    if (st) ++accepted;
    else stop = st.error();
  }
  ASSERT_TRUE(stop) << "the keeper took 1000 frames from a program that does not read";
  EXPECT_EQ(stop->code, backendInputBusy) << stop->msg;
  EXPECT_GE(accepted, holderInputWindow);
  EXPECT_LE(accepted, holderInputWindow + 16) << "frames were answered before they were written";

  // Requests still go through at once: the reader is not stuck behind the writer.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Resize("stuck", 0, 0, 100, 30));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
  std::printf("[ figure ] resize answered in %.2f ms with the input of the program backed up\n",
              std::chrono::duration<double, std::milli>(took).count());
  ASSERT_TRUE(c->CloseSession("stuck"));
  ASSERT_TRUE(eventually([&] { return r.exitCount() == 1; }, 10s)) << "no exit after close";
  EXPECT_FALSE(c->Input(4, "late\n")) << "input after the exit was taken";
  EXPECT_EQ(logOf("stuck").find("input queue full"), std::string::npos)
      << "a client that keeps to the window was refused:\n"
      << logOf("stuck");
}

TEST_F(keeperEnv, AClientThatIgnoresTheWindowIsRefusedAndLoggedOncePerEpisode) {
  ASSERT_EQ(startKeeper("flood", "sleep 600"), "");
  received r;
  auto c = connect("flood", r);
  ASSERT_TRUE(c);
  // Without an attach the client knows no window and writes every frame at once, as
  // an older holder would; the keeper keeps reading and drops what does not fit.
  const std::string chunk = linesOf(16384, 'y');
  for (int i = 0; i < 3 * holderInputWindow; ++i) ASSERT_TRUE(c->Input(6, chunk)) << "frame " << i;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->Resize("flood", 0, 0, 90, 20));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(eventually([&] { return logOf("flood").find("input queue full") != std::string::npos; }, 5s))
      << logOf("flood");
  std::string log = logOf("flood");
  size_t lines = 0;
  for (size_t p = 0; (p = log.find("keeper: input queue full session=\"flood\"", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  ASSERT_TRUE(c->CloseSession("flood"));
}

// A holder that stops reading while the program floods: once the connection's queue
// is full the keeper drops what it queued, and when the holder reads again it gets
// the ring's tail to redraw from and then live output; the session neither falls
// silent nor ends for it.
TEST_F(keeperEnv, AHolderThatFallsFarBehindGetsTheRingsTailAndTheSessionGoesOn) {
  ASSERT_EQ(startKeeper("lag", "yes 0123456789abcdefghijklmnopqrstuvwxyz | head -c 300000000; "
                               "printf 'FLOOD-DONE\\n'; read x; echo GOT-$x; sleep 30"),
            "");
  received r;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateShut = false;
  auto fd = unixConnect(paths("lag").socket, 2s);
  ASSERT_TRUE(fd);
  holderClient c(
      std::move(*fd),
      [&](uint32_t, std::string_view b) {
        std::unique_lock lk(gateMu);
        gateCv.wait(lk, [&] { return !gateShut; });  // the read loop stops here
        lk.unlock();
        r.add(b);
      },
      [&](uint32_t, const std::string&, int code) { r.exited(code); });
  auto att = c.Attach("lag", 0, 0, 3);
  ASSERT_TRUE(att);
  programs.push_back(att->pid);
  {
    std::lock_guard lk(gateMu);
    gateShut = true;
  }
  // Until the keeper gives up on the queue (or cuts the connection's output, as it
  // once did, after which the session fell silent).
  const bool gaveUp = eventually(
      [&] {
        auto log = logOf("lag");
        return log.find("keeper: holder fell behind") != std::string::npos ||
               log.find("keeper: output to the holder cut") != std::string::npos;
      },
      60s);
  {
    std::lock_guard lk(gateMu);
    gateShut = false;
  }
  gateCv.notify_all();
  ASSERT_TRUE(gaveUp) << logOf("lag");
  EXPECT_NE(logOf("lag").find("keeper: holder fell behind session=\"lag\": skipped "), std::string::npos)
      << logOf("lag");

  ASSERT_TRUE(r.waitFor("FLOOD-DONE", 60s)) << logOf("lag");
  std::string text = r.text();
  const std::string redrawStart = "\x18\x1b[H\x1b[2J\x1b[3J";
  auto redraw = text.find(redrawStart);
  ASSERT_NE(redraw, std::string::npos) << "no redraw from the ring after the skipped output";
  // From the redraw on the flood's lines come whole (the ring starts at a line).
  std::string after = text.substr(redraw + redrawStart.size(), 64 * 1024);
  EXPECT_TRUE(after.starts_with("0123456789abcdefghijklmnopqrstuvwxyz\r\n")) << after.substr(0, 80);
  EXPECT_NE(logOf("lag").find("keeper: holder caught up session=\"lag\""), std::string::npos) << logOf("lag");

  // The same stream goes on: input reaches the program and its answer comes back.
  ASSERT_TRUE(c.Input(3, "hi\r"));
  EXPECT_TRUE(r.waitFor("GOT-hi", 15s)) << text.substr(text.size() - std::min<size_t>(text.size(), 200));
  EXPECT_EQ(r.exitCount(), 0u);
}
