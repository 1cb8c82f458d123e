// The real coding agents' multi-pane flows (omx team, omc team, omx hud --tmux),
// each run twice: inside a real tmux 3.3a server on its own socket, and through
// `yorbe` (the launcher, its tmux shim and __tmux-compat) against the fake app,
// whose new panes run what is typed into them. A recording `tmux` first on the
// agent's PATH logs every call with its output on both sides; the two logs are
// compared call for call after mapping what differs between runs (directories,
// process numbers, times, random receipts). Worker programs are stand-ins: a
// `codex` that shows Codex's banner and prompt and echoes what it reads.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/process.h"
#include "tmux/tmux_commands.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAgentsBin = YORBE_SOURCE_DIR "/tests/agents-npm/node_modules/.bin";

bool agentsInstalled() {
  for (const char* a : {"omx", "omc"})
    if (::access((kAgentsBin + "/" + a).c_str(), X_OK) != 0) return false;
  return true;
}

#define REQUIRE_AGENTS_AND_TMUX()                                                                           \
  if (!agentsInstalled())                                                                                   \
    GTEST_SKIP() << "the coding agents are not installed in tests/agents-npm/node_modules (scripts/install-deps " \
                    "installs them unless given --no-agents)";                                             \
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed"

// Logs a call's words, output, error text and status as one JSON line.
const char* kRecorder = R"(#!/bin/bash
out=$(mktemp) err=$(mktemp)
"$TMUX_REC_REAL" "$@" >"$out" 2>"$err"
rc=$?
jq -cn --rawfile out "$out" --rawfile err "$err" --argjson rc "$rc" '{args: $ARGS.positional, out: $out, err: $err, rc: $rc}' --args -- "$@" >>"$TMUX_REC_LOG"
cat "$out"; cat "$err" >&2
rm -f "$out" "$err"
exit $rc
)";

// Codex as its workers' panes show it: banner, model and directory lines, prompt.
const char* kCodex = R"(#!/bin/bash
printf '>_ OpenAI Codex (stand-in)\nmodel: stand-in\ndirectory: %s\n\n' "$PWD"
printf '\xe2\x80\xba Ready\n'
while IFS= read -r line; do
  printf 'got: %s\n\xe2\x80\xba \n' "$line"
done
)";

// A directory outside /tmp (omc refuses worker programs found under /tmp), beside
// the built executable, removed with everything in it.
class flowDir {
 public:
  flowDir() {
    std::string base = fs::path(YORBE_BIN).parent_path().string() + "/tmux-flows-XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
  }
  ~flowDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

testsupport::runOptions withEnv(std::vector<std::string> env, std::string dir = {}) {
  testsupport::runOptions o;
  o.env = std::move(env);
  o.dir = std::move(dir);
  return o;
}

struct callRecord {
  std::vector<std::string> args;
  std::string out, err;
  int rc = 0;
};

std::vector<callRecord> readLog(const std::string& path) {
  std::vector<callRecord> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto v = parseJSON(line);
    if (!v || !v->is_object()) continue;
    callRecord r;
    for (const auto& a : v->get_object().at("args").get_array()) r.args.emplace_back(a.get_string());
    r.out = v->get_object().at("out").get_string();
    r.err = v->get_object().at("err").get_string();
    r.rc = static_cast<int>(v->get_object().at("rc").to_number<int64_t>());
    out.push_back(std::move(r));
  }
  return out;
}

void writeExecutable(const std::string& path, const std::string& text) {
  writeTextFile(path, text);
  ::chmod(path.c_str(), 0755);
}

// What differs between two runs of the same flow, replaced by fixed words.
std::string normalized(std::string s, const std::string& root) {
  for (size_t at; !root.empty() && (at = s.find(root)) != std::string::npos;) s.replace(at, root.size(), "<DIR>");
  static const std::regex receipts(R"(omx_source_[0-9]+_[0-9]+_[0-9a-f]+)");
  static const std::regex tasks(R"(task-[0-9a-f]{8})");
  static const std::regex uuids(R"([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  static const std::regex launches(R"(launch:[0-9a-f-]+)");
  s = std::regex_replace(s, uuids, "<UUID>");
  s = std::regex_replace(s, launches, "launch:<ID>");
  static const std::regex numbers(R"([0-9]{4,})");
  static const std::regex hex(R"([0-9a-f]{12,})");
  s = std::regex_replace(s, receipts, "<RECEIPT>");
  s = std::regex_replace(s, tasks, "<TASK>");
  s = std::regex_replace(s, hex, "<HEX>");
  s = std::regex_replace(s, numbers, "<N>");
  return s;
}

std::string shown(const callRecord& r, const std::string& root) {
  std::string words;
  for (const auto& a : r.args) words += (words.empty() ? "" : " ") + a;
  return normalized(words, root) + " => rc " + std::to_string(r.rc) + " " +
         ::testing::PrintToString(normalized(r.out, root)).substr(0, 300);
}

struct flowRun {
  int exitCode = -1;
  bool finished = false;
  std::string output;
  std::vector<callRecord> calls;
  std::string root;
};

struct flow {
  std::string name;
  std::vector<std::string> agentArgs;  // the agent program and its words
  std::chrono::seconds limit;
};

class tmuxAgentFlowTest : public ::testing::Test {
 protected:
  // The layout both sides share under their own root: a git work tree, stand-ins, a home.
  void prepare(const std::string& root) {
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/bin");
    fs::create_directories(root + "/rec");
    fs::create_directories(root + "/work");
    writeExecutable(root + "/rec/tmux", kRecorder);
    writeExecutable(root + "/bin/codex", kCodex);
    std::vector<std::string> env = {"HOME=" + root + "/home", "PATH=/usr/bin:/bin"};
    testsupport::runProgram("/usr/bin/git", {"init", "-q"}, withEnv(env, root + "/work"));
    testsupport::runProgram("/usr/bin/git",
                            {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "init"},
                            withEnv(env, root + "/work"));
  }

  // Waits for the flow's exit-status file, at most the limit.
  static bool waitFor(const std::string& path, std::chrono::seconds limit) {
    return testsupport::eventually([&] { return ::access(path.c_str(), F_OK) == 0; }, limit, 100ms);
  }

  flowRun runInRealTmux(const flow& f) {
    flowRun r;
    r.root = dir / ("real-" + f.name);
    prepare(r.root);
    // tmux starts the pane's shell as a login shell, which sets its own PATH.
    std::string cmd = "export PATH='" + r.root + "/rec:" + r.root + "/bin:" + kAgentsBin + ":/usr/bin:/bin'; cd " +
                      r.root + "/work &&";
    for (const auto& a : f.agentArgs) cmd += " '" + a + "'";
    cmd += " >" + r.root + "/out 2>&1; echo $? >" + r.root + "/status.tmp; mv " + r.root + "/status.tmp " + r.root +
           "/status; sleep 600";
    writeExecutable(r.root + "/run.sh", "#!/bin/bash\n" + cmd + "\n");
    std::vector<std::string> env = {"HOME=" + r.root + "/home",
                                    "PATH=" + r.root + "/rec:" + r.root + "/bin:" + kAgentsBin + ":/usr/bin:/bin",
                                    "TMUX_REC_REAL=/usr/bin/tmux", "TMUX_REC_LOG=" + r.root + "/calls.log",
                                    "SHELL=/bin/bash", "TERM=xterm-256color", "LANG=C.UTF-8"};
    std::string sock = r.root + "/tmux.sock";
    // The agent's pane is a plain shell that the flow is typed into, as in the app
    // (so its start command is empty and its current command is the shell).
    auto started = testsupport::runProgram(
        "/usr/bin/tmux", {"-S", sock, "-f", "/dev/null", "new-session", "-d", "-s", "yorbe", "-x", "200", "-y", "50"},
        withEnv(env));
    EXPECT_EQ(started.exitCode, 0) << started.err;
    testsupport::runProgram("/usr/bin/tmux", {"-S", sock, "send-keys", "-t", "%0", "exec /bin/bash " + r.root + "/run.sh", "Enter"},
                            withEnv(env));
    r.finished = waitFor(r.root + "/status", f.limit);
    testsupport::runProgram("/usr/bin/tmux", {"-S", sock, "kill-server"}, withEnv(env));
    r.exitCode = r.finished ? static_cast<int>(parseInt(readFile(r.root + "/status").value_or("-1"))) : -1;
    r.output = readFile(r.root + "/out").value_or("");
    r.calls = readLog(r.root + "/calls.log");
    return r;
  }

  flowRun runThroughYorbe(const flow& f, tmuxFakeApp& app, const std::string& ws) {
    // The agent's pane as big as the real one: the whole 200 by 50 window.
    app.edit([&](auto& wss) {
      for (auto& w : wss)
        if (w.id == ws) {
          w.panes[0].columns = 200;
          w.panes[0].rows = 50;
        }
      return 0;
    });
    flowRun r;
    r.root = dir / ("yorbe-" + f.name);
    prepare(r.root);
    std::string agent = f.agentArgs[0];
    // The launcher puts its shim first on PATH; a wrapper named like the agent puts
    // the recorder in front of it and runs the real agent.
    fs::create_directories(r.root + "/wrap");
    writeExecutable(r.root + "/wrap/" + agent,
                    "#!/bin/bash\nexport PATH=\"" + r.root + "/rec:$PATH\"\nexec node " + kAgentsBin + "/" + agent +
                        " \"$@\"\n");
    std::string shimTmux = r.root + "/home/.yorbeterm/" + agent + "-bin/tmux";
    std::vector<std::string> env = {"HOME=" + r.root + "/home",
                                    "PATH=" + r.root + "/wrap:" + r.root + "/bin:" + kAgentsBin + ":/usr/bin:/bin",
                                    "TMUX_REC_REAL=" + shimTmux, "TMUX_REC_LOG=" + r.root + "/calls.log",
                                    "YORBE_SOCKET_PATH=" + app.addr(), "SHELL=/bin/bash", "TERM=xterm-256color",
                                    "LANG=C.UTF-8"};
    app.runTypedText(env);
    std::string cmd = "cd " + r.root + "/work && '" YORBE_BIN "'";
    for (const auto& a : f.agentArgs) cmd += " '" + a + "'";
    cmd += " >" + r.root + "/out 2>&1; echo $? >" + r.root + "/status.tmp; mv " + r.root + "/status.tmp " + r.root +
           "/status";
    // Its own session, so that whatever the agent leaves behind can be ended with it.
    spawnOptions o;
    o.path = "/bin/bash";
    o.argv = {"bash", "-c", cmd};
    o.env = env;
    o.newSession = true;
    auto pid = spawnProcess(o);
    EXPECT_TRUE(pid);
    if (!pid) return r;
    r.finished = waitFor(r.root + "/status", f.limit);
    ::kill(-*pid, SIGKILL);
    (void)waitProcess(*pid);
    r.exitCode = r.finished ? static_cast<int>(parseInt(readFile(r.root + "/status").value_or("-1"))) : -1;
    r.output = readFile(r.root + "/out").value_or("");
    r.calls = readLog(r.root + "/calls.log");
    return r;
  }

  // Compares the two logs call for call; prints the first differences and returns
  // how many leading calls agree in words and output.
  static size_t compare(const flowRun& real, const flowRun& ours, const std::string& name) {
    size_t n = std::min(real.calls.size(), ours.calls.size());
    size_t same = 0, sameWords = 0, sameOutputs = 0;
    while (same < n && shown(real.calls[same], real.root) == shown(ours.calls[same], ours.root)) ++same;
    auto words = [](const callRecord& c, const std::string& root) {
      std::string w;
      for (const auto& a : c.args) w += normalized(a, root) + " ";
      return w;
    };
    while (sameWords < n && words(real.calls[sameWords], real.root) == words(ours.calls[sameWords], ours.root))
      ++sameWords;
    for (size_t i = 0; i < sameWords; ++i)
      if (normalized(real.calls[i].out, real.root) == normalized(ours.calls[i].out, ours.root) &&
          real.calls[i].rc == ours.calls[i].rc)
        ++sameOutputs;
    std::cout << name << ": real tmux " << real.calls.size() << " calls (exit " << real.exitCode << "), yorbe "
              << ours.calls.size() << " calls (exit " << ours.exitCode << "); the first " << sameWords
              << " are the same calls, " << sameOutputs << " of them with the same output; the first " << same
              << " agree in both\n";
    for (size_t i = same, shownCount = 0; i < n && shownCount < 4; ++i) {
      if (shown(real.calls[i], real.root) == shown(ours.calls[i], ours.root)) continue;
      ++shownCount;
      std::cout << "  #" << i << " real:  " << shown(real.calls[i], real.root).substr(0, 400) << "\n  #" << i
                << " yorbe: " << shown(ours.calls[i], ours.root).substr(0, 400) << "\n";
    }
    if (const char* keep = std::getenv("YORBE_TMUX_FLOW_LOGS")) {
      for (const auto* run : {&real, &ours}) {
        std::ofstream f(std::string(keep) + "/" + name + (run == &real ? ".real" : ".yorbe") + ".txt");
        for (const auto& c : run->calls) f << shown(c, run->root) << "\n";
        f << "--- exit " << run->exitCode << "\n" << normalized(run->output, run->root);
      }
    }
    return same;
  }

  // The splits and typed commands as the agent asked for them (split-window words
  // after their flags, send-keys text), in order, normalized.
  static std::vector<std::string> paneActions(const flowRun& run) {
    std::vector<std::string> out;
    std::function<void(const std::vector<std::string>&, const callRecord&)> visit = [&](const std::vector<std::string>& args,
                                                                                         const callRecord& call) {
      size_t i = 0;
      while (i < args.size() && args[i].starts_with("-") && args[i] != "-") i += (args[i] == "-S" || args[i] == "-L" || args[i] == "-f") ? 2 : 1;
      if (i >= args.size()) return;
      std::string cmd = args[i];
      std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
      if (cmd == "if-shell" || cmd == "if") {
        // The agents' then-branches print a receipt, their else-branches an empty line.
        size_t k = 0;
        while (k < rest.size() && rest[k].starts_with("-")) k += rest[k] == "-t" ? 2 : 1;
        if (k + 1 >= rest.size() || call.rc != 0 || call.out == "\n" || call.out.empty()) return;
        if (auto cmds = tmuxParseCommandString(rest[k + 1]))
          for (const auto& words : *cmds) visit(words, call);
        return;
      }
      if (cmd == "split-window" || cmd == "splitw" || cmd == "send-keys" || cmd == "send") {
        std::string line = cmd;
        for (const auto& w : rest) line += " " + w;
        out.push_back(normalized(line, run.root));
      }
    };
    for (const auto& c : run.calls) visit(c.args, c);
    return out;
  }

  flowDir dir;
};

TEST_F(tmuxAgentFlowTest, OmxHudTmuxSplitsItsStripAsInRealTmux) {
  REQUIRE_AGENTS_AND_TMUX();
  flow f{"omx-hud", {"omx", "hud", "--tmux"}, 60s};
  auto real = runInRealTmux(f);
  ASSERT_TRUE(real.finished) << real.output;

  tmuxFakeApp app(dir / "app.sock");
  std::string ws = app.addWorkspace("lead");
  auto [pane, surface] = app.firstPaneSurface(ws);
  app.setIdentify(json::object{{"focused", json::object{{"workspace_id", ws}, {"pane_id", pane}, {"pane_uuid", pane},
                                                        {"surface_id", surface}}}});
  auto ours = runThroughYorbe(f, app, ws);
  ASSERT_TRUE(ours.finished) << ours.output;
  EXPECT_EQ(ours.exitCode, real.exitCode) << ours.output;
  size_t same = compare(real, ours, f.name);
  EXPECT_EQ(same, real.calls.size());
  EXPECT_EQ(ours.calls.size(), real.calls.size());
  // The strip: one split downward of the agent's own pane, not a column beside it.
  auto splits = app.calls("surface.split");
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(paramOf(splits[0], "direction"), "down");
  EXPECT_EQ(paramOf(splits[0], "surface_id"), surface);
}

TEST_F(tmuxAgentFlowTest, OmcTeamStartsTwoWorkersAsInRealTmux) {
  REQUIRE_AGENTS_AND_TMUX();
  flow f{"omc-team", {"omc", "team", "2:codex", "task"}, 240s};
  auto real = runInRealTmux(f);
  ASSERT_TRUE(real.finished) << real.output;

  tmuxFakeApp app(dir / "app.sock");
  std::string ws = app.addWorkspace("lead");
  auto [pane, surface] = app.firstPaneSurface(ws);
  app.setIdentify(json::object{{"focused", json::object{{"workspace_id", ws}, {"pane_id", pane}, {"pane_uuid", pane},
                                                        {"surface_id", surface}}}});
  auto ours = runThroughYorbe(f, app, ws);
  ASSERT_TRUE(ours.finished) << ours.output;
  EXPECT_EQ(ours.exitCode, 0) << ours.output;
  compare(real, ours, f.name);
  EXPECT_NE(ours.output.find("Team started"), std::string::npos) << ours.output;
  EXPECT_EQ(app.calls("surface.split").size(), 2u);
  // What real tmux's panes received, ours received in the same order. (In tmux the
  // worker's login shell does not always find the stand-in, and omc then stops after
  // the first worker's start: the comparison covers what it did.)
  auto realActions = paneActions(real), ourActions = paneActions(ours);
  ASSERT_FALSE(realActions.empty());
  ASSERT_GE(ourActions.size(), realActions.size());
  EXPECT_EQ(std::vector<std::string>(ourActions.begin(), ourActions.begin() + static_cast<long>(realActions.size())),
            realActions);
  if (real.exitCode == 0) {
    EXPECT_EQ(ourActions, realActions);
  }
  // Each worker got its start command and its trigger text.
  for (std::string worker : {"%1", "%2"}) {
    bool start = false, trigger = false;
    for (const auto& a : ourActions) {
      start = start || a.starts_with("send-keys -t " + worker + " -l 'env' OMC_TEAM_WORKER=");
      trigger = trigger || a.starts_with("send-keys -t " + worker + " -l -- Read ");
    }
    EXPECT_TRUE(start && trigger) << worker;
  }
}

// omx team keeps watching its team once it is up, so each side runs for a while and
// is then stopped; what the two did by then is compared.
TEST_F(tmuxAgentFlowTest, OmxTeamSplitsWorkersAndTypesTheirTextAsInRealTmux) {
  REQUIRE_AGENTS_AND_TMUX();
  flow f{"omx-team", {"omx", "team", "2:executor", "task"}, 75s};
  auto real = runInRealTmux(f);

  tmuxFakeApp app(dir / "app.sock");
  std::string ws = app.addWorkspace("lead");
  auto [pane, surface] = app.firstPaneSurface(ws);
  app.setIdentify(json::object{{"focused", json::object{{"workspace_id", ws}, {"pane_id", pane}, {"pane_uuid", pane},
                                                        {"surface_id", surface}}}});
  auto ours = runThroughYorbe(f, app, ws);
  compare(real, ours, f.name);
  // A side still running at the time limit was stopped (-1); on a loaded machine the
  // real one sometimes is while ours has ended, and the two codes say nothing then.
  if (real.exitCode != -1 && ours.exitCode != -1) {
    EXPECT_EQ(ours.exitCode, real.exitCode) << ours.output;
  }
  auto splitsOf = [](const std::vector<std::string>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions)
      if (a.starts_with("split-window")) out.push_back(a);
    return out;
  };
  auto realActions = paneActions(real), ourActions = paneActions(ours);
  // Two worker panes and the status strip, made with the same words (later splits
  // depend on how far each side got in its time).
  auto ourSplits = splitsOf(ourActions), realSplits = splitsOf(realActions);
  ASSERT_GE(ourSplits.size(), 3u);
  ASSERT_GE(realSplits.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ourSplits.begin(), ourSplits.begin() + 3),
            std::vector<std::string>(realSplits.begin(), realSplits.begin() + 3));
  EXPECT_GE(app.calls("surface.split").size(), 3u);
  // Each worker got its trigger text, as in tmux.
  for (std::string worker : {"%1", "%2"}) {
    auto typed = [&](const std::vector<std::string>& actions) {
      for (const auto& a : actions)
        if (a.starts_with("send-keys -t " + worker + " -l -- Read ")) return true;
      return false;
    };
    EXPECT_TRUE(typed(realActions)) << worker;
    EXPECT_TRUE(typed(ourActions)) << worker;
  }
}

}  // namespace
}  // namespace yorbe::testing
