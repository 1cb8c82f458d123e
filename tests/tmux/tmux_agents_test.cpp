// The tmux command lines that real coding agents issue (collected from their
// installed packages by scripts/collect-agent-tmux-lines into a fixture) each parse
// and dispatch against the fake app: no line ends in a usage error, and every line
// whose command is not emulated names one of the commands listed here.
#include <iostream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tmux/tmux_commands.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_store.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

// Commands the agents use that the emulator does not offer (they fail with
// "unsupported tmux command"); a new one showing up in the fixture fails the test
// so that it gets looked at.
const std::set<std::string> kNotEmulated = {
    "list-clients", "load-buffer", "rename-session", "show-environment", "switch-client", "kill-server",
    "break-pane", "join-pane", "swap-pane", "move-pane", "display-popup", "pipe-pane", "list-keys", "bind-key",
    "unbind-key", "resize-window", "choose-tree", "copy-mode", "lsc",
};

struct agentLine {
  std::vector<std::string> words;
  bool nameOnly = false;  // only the command name is known
};

std::vector<agentLine> loadFixture() {
  auto text = readFile(std::string(YORBE_SOURCE_DIR) + "/tests/tmux/fixtures/agent_tmux_lines.json");
  EXPECT_TRUE(text) << "fixture missing";
  std::vector<agentLine> out;
  if (!text) return out;
  auto v = parseJSON(*text);
  EXPECT_TRUE(v && v->is_array());
  if (!v || !v->is_array()) return out;
  for (const auto& e : v->get_array()) {
    agentLine line;
    for (const auto& w : e.get_object().at("words").get_array()) line.words.emplace_back(w.get_string());
    auto* kind = e.get_object().if_contains("kind");
    line.nameOnly = kind && kind->is_string() && kind->get_string() == "name";
    out.push_back(std::move(line));
  }
  return out;
}

TEST(tmuxAgentLines, EveryCollectedLineDispatches) {
  auto lines = loadFixture();
  ASSERT_FALSE(lines.empty());
  tempDir dir;
  int worked = 0, runtimeErrors = 0, unsupported = 0;
  std::map<std::string, int> unsupportedNames;
  int namesOnly = 0;
  for (const auto& [line, nameOnly] : lines) {
    if (nameOnly) {
      // Only the name is known: it is either emulated or listed as not emulated.
      ++namesOnly;
      EXPECT_TRUE(findTmuxCommand(line[0]) || kNotEmulated.count(line[0])) << line[0];
      if (!findTmuxCommand(line[0])) ++unsupportedNames[line[0] + " (name only)"];
      continue;
    }
    // A fresh app per line: a session titled "app" (the agents' own examples use it)
    // with two panes, so kill and split lines do not disturb the next one.
    tmuxFakeApp app(dir / "app.sock");
    std::string ws = app.addWorkspace("app");
    ASSERT_EQ(runTmuxInProcess(app.addr(), {"split-window", "-h"}, {{"HOME", dir.path()}}).code, 0);
    auto [pane, surface] = app.firstPaneSurface(ws);
    std::string paneTarget = "%" + tmuxStableNumericId(pane);

    // Window commands get the session as their target, the rest a pane.
    static const std::set<std::string> kWindowCommands = {
        "kill-window", "killw", "has-session", "has", "select-window", "selectw", "rename-window", "renamew",
        "list-windows", "lsw", "new-window", "neww", "last-pane", "kill-session", "list-panes", "lsp",
        "select-layout", "set-option", "set", "show-options", "list-sessions", "set-hook", "set-window-option"};
    bool windowCommand = !line.empty() && kWindowCommands.count(line[0]);
    std::vector<std::string> words;
    for (const auto& w : line) {
      if (w == "{args}") continue;
      if (w == "{target}")
        words.push_back(windowCommand ? std::string("app") : paneTarget);
      else if (w == "{format}")
        words.push_back("#{pane_id}");
      else if (w == "{dir}")
        words.push_back(dir.path());
      else if (w == "{arg}" && (line[0] == "if-shell" || line[0] == "if"))
        words.push_back("display-message -p ok");  // a condition that holds, and a command
      else if (w == "{arg}")
        words.push_back("agent-arg-" + std::to_string(::getpid()));
      else
        words.push_back(w);
    }
    std::map<std::string, std::string, std::less<>> env = {{"HOME", dir.path()}, {"YORBE_WORKSPACE_ID", ws},
                                                           {"YORBE_SURFACE_ID", surface}, {"TMUX_PANE", "%" + pane}};
    bool isWait = !words.empty() && words[0] == "wait-for";
    if (isWait && std::find(words.begin(), words.end(), "-S") == words.end()) {
      // A waiter would wait: let it find its signal (a channel name is the first plain word).
      std::vector<std::string> signal = words;
      signal.insert(signal.begin() + 1, "-S");
      (void)runTmuxInProcess(app.addr(), signal, env);
    }
    auto r = runTmuxInProcess(app.addr(), words, env);
    std::string shown = ::testing::PrintToString(line);
    EXPECT_EQ(r.err.find("requires"), std::string::npos) << shown << ": " << r.err;
    EXPECT_EQ(r.err.find("is not supported"), std::string::npos) << shown << ": " << r.err;
    if (r.code == 0) {
      ++worked;
    } else if (r.err.find("unsupported tmux command: ") != std::string::npos) {
      ++unsupported;
      std::string name = r.err.substr(r.err.find("command: ") + 9);
      name.pop_back();
      ++unsupportedNames[name];
      EXPECT_TRUE(kNotEmulated.count(name)) << shown << ": " << r.err;
    } else {
      ++runtimeErrors;
      std::cout << "runtime error: " << shown << " -> " << r.err;
    }
    if (isWait) {
      for (const auto& w : words)
        if (!w.starts_with("-")) {
          ::unlink(tmuxWaitForSignalPath(tmuxWaitForDirectory(dir.path()), w).c_str());
          break;
        }
    }
  }
  std::cout << "agent tmux lines: " << lines.size() << " found (" << namesOnly
            << " of them command names only, from the compiled claude executable), " << worked << " work, " << runtimeErrors
            << " dispatched but failed on this fake's state, " << unsupported << " use commands not emulated:";
  for (const auto& [n, c] : unsupportedNames) std::cout << " " << n << "(" << c << ")";
  std::cout << "\n";
}

// Each collected line, run against a real tmux 3.3a server and through ours against
// the fake app, from the same start: one session holding two panes (%0 and %1), the
// caller in the first. The two give the same output and status, after the process
// numbers (which no two runs share) are masked. The lines where they still differ
// are listed with the reason; a line that starts to agree, or stops, fails the test.
TEST(tmuxAgentLines, CollectedLinesAgainstRealTmux) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  auto lines = loadFixture();
  ASSERT_FALSE(lines.empty());
  // Lines whose output differs from real tmux, and why.
  const std::string kPid = "#{pid}: the stand-in for tmux's server process is init (1)";
  const std::string kAttached = "session_attached: the app is always attached; this tmux server has no client";
  const std::string kNoTerminal = "new-session without -d: tmux attaches the caller's terminal; an app workspace needs none";
  const std::string kSessionName = "every workspace is the session named yorbe";
  const std::string kDuplicate = "session names are not unique here (every workspace is the session yorbe)";
  const std::string kFlagsAfterWords = "tmux stops reading flags at the first plain word; flags are read after words here";
  const std::string kValues = "values are not validated (the placeholder x1 is no size or option value)";
  const std::string kNames = "option and hook names are not validated";
  const std::string kServerOption = "a server option with an unknown -t: tmux ignores the target, here it must resolve";
  const std::string kDisplayWords = "display-message without -p prints its words here (tmux shows them on a client, none "
                                    "here) and joins extra words (tmux: too many arguments)";
  const std::string kGeometry = "geometry: the fake app's panes are 80 columns, tmux's halves are 100";
  const std::string kPositions = "tmux's position names (top, bottom, ...) as targets are not resolved";
  const std::string kMissingBuffer = "show-buffer of a missing buffer prints nothing and succeeds; tmux fails";
  const std::map<std::string, std::string> kKnownDifferences = {
      {"new-session -d -s yorbe -x 120 -y 40 ./myapp", kDuplicate},
      {"new-session -d -s yorbe -x 200 -y 50", kDuplicate},
      {"new-session -x -y", kNoTerminal},
      {"display-message -p #{pid}", kPid},
      {"display-message -p #{socket_path}\t#{pid}", kPid},
      {"new-session -d -P -F #S:0\t#{pane_id}\t#{socket_path}\t#{pid} -s x1 -c {dir}", kPid},
      {"new-session -s", kNoTerminal},
      {"new-session \\", kNoTerminal},
      {"new-window -d -P -F #S:#I\t#{pane_id}\t#{socket_path}\t#{pid} -t yorbe -n x1 -c {dir}", kPid},
      {"set-option -at x1 terminal-features ,*:clipboard", kServerOption},
      {"set-option -at x1 terminal-features x1", kServerOption},
      {"split-window x1 -t %1 -d -P -F #{pane_id}\t#{socket_path}\t#{pid} -c {dir}", kPid},
      {"new-session / split-window run commands via a non-login, non-interactive", kNoTerminal},
      {"display-message -p #S returns the *attached* session name, which", kDisplayWords},
      {"display-message .", kDisplayWords},
      {"display-message -p -t %1 #{session_attached}", kAttached},
      {"display-message -p -t %1 #{socket_path},#{pid},#{session_id}", kPid},
      {"set-hook -t yorbe x1 x1", kNames},
      {"set-option -pq -t yorbe history-limit x1", kValues},
      {"set-option -q -t yorbe history-limit x1", kValues},
      {"set-option -sq extended-keys x1", kValues},
      {"set-option -t yorbe x1 x1", kNames},
      {"split-window -v -l x1 -d -t %1 -c {dir} -P -F #{pane_id} x1", kValues},
      {"kill-pane -t bottom", kPositions},
      {"split-window -v -l x1 -c {dir} x1", kValues},
      {"resize-pane -t %1 -y x1", kValues},
      {"set-hook -t yorbe x1 x1", kNames},
      {"set-option -g x1 x1", kNames},
      {"split-window -v -l x1 -d -t %1 -c {dir} x1", kValues},
      {"display-message ,", kDisplayWords},
      {"display-message if x1 is set.", kDisplayWords},
      {"display-message -p #{session_attached}", kAttached},
      {"new-session -d -P -F #{session_name} -s x1 -c {dir}", kSessionName},
      {"split-window -v -l x1 -P -F #{pane_id} -c {dir}", kValues},
      {"show-buffer -b x1", kMissingBuffer},
      {"split-window -h -d -l x1 -c {dir} -P -F #{pane_id} x1", kValues},
      {"set-option -p -t yorbe x1 x1", kNames},
      {"split-window x1 -t %1 -d -P -F #{pane_id} -c {dir} x1", kFlagsAfterWords},
      {"display-message -t %1 -- x1", kDisplayWords},
      {"set-hook -u -t yorbe x1", kNames},
      {"split-window -v -l x1 -t %1 -d -P -F #{pane_id} -c {dir} x1", kValues},
      {"display -p -t %1 #{pane_width},#{window_width}", kGeometry},
      {"list-panes -t yorbe -F #{pane_id}\t#{pane_width}\t#{pane_height}\t#{pane_left}\t#{pane_top}\t#{pane_active}\t#{window_width}\t#{window_height}\t#{window_active}\t#{session_attached}\t#{pane_title}", kAttached},
      {"resize-pane -t %1 -x x1", kValues},
      {"split-window x1 -d -P -F #{pane_id} x1", kFlagsAfterWords},
      {"split-window -t %1 x1 -d -P -F #{pane_id} -c {dir}", kFlagsAfterWords},
  };
  tempDir dir;
  const std::string sock = dir / "tmux.sock";
  auto realTmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock, "-f", "/dev/null"});
    return runYorbe(args, {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash", "TERM=xterm"}, 30000ms,
                    "/usr/bin/tmux", "tmux");
  };
  static const std::regex numbers(R"([0-9]{3,})");
  auto masked = [](const std::string& s) { return std::regex_replace(s, numbers, "<N>"); };
  int agree = 0, compared = 0;
  std::vector<std::string> newlyDiffering, newlyAgreeing;
  for (const auto& [line, nameOnly] : lines) {
    if (nameOnly || line.empty()) continue;
    // Prose picked up by the collector, and commands that end or attach to a server.
    static const std::set<std::string> kSkip = {"kill-server", "attach-session", "start-server", "wait-for",
                                                "send-keys", "capture-pane", "run-shell", "copy-mode", "lsp"};
    if (kSkip.count(line[0]) || !findTmuxCommand(line[0])) continue;
    bool prose = false;
    for (const auto& w : line)
      if (w.find(' ') != std::string::npos && w.find("#{") == std::string::npos) prose = true;
    if (prose && line[0] != "new-window") continue;
    static const std::set<std::string> kWindowCommands = {
        "kill-window", "has-session", "select-window", "rename-window", "list-windows", "new-window", "kill-session",
        "list-panes", "select-layout", "set-option", "show-options", "list-sessions", "set-hook", "set-window-option"};
    std::vector<std::string> words;
    for (const auto& w : line) {
      if (w == "{args}") continue;
      if (w == "{target}")
        words.push_back(kWindowCommands.count(line[0]) ? "yorbe" : "%1");
      else if (w == "{format}")
        words.push_back("#{pane_id}");
      else if (w == "{dir}")
        words.push_back(dir.path());
      else if (w == "{arg}")
        words.push_back("x1");
      else if (w == "app")
        words.push_back("yorbe");
      else
        words.push_back(w);
    }
    // Real: a fresh server, session "yorbe" with two panes, the caller in %0.
    (void)realTmux({"kill-server"});
    // The last server may still be on its way out.
    runResult started;
    for (int i = 0; i < 100; ++i) {
      started = realTmux({"new-session", "-d", "-s", "yorbe", "-x", "200", "-y", "50"});
      if (started.code == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(started.code, 0) << started.err;
    ASSERT_EQ(realTmux({"split-window", "-d", "-h", "-t", "%0"}).code, 0);
    // A new pane's process is tmux itself until it has started the shell; on a busy
    // machine that holds for the first pane as well.
    for (const char* p : {"%0", "%1"})
      for (int i = 0; i < 250; ++i) {
        if (realTmux({"display-message", "-p", "-t", p, "#{pane_current_command}"}).out == "bash\n") break;
        std::this_thread::sleep_for(20ms);
      }
    std::vector<std::string> realWords = words;
    auto real = runYorbe([&] {
      std::vector<std::string> a = {"-S", sock, "-f", "/dev/null"};
      a.insert(a.end(), realWords.begin(), realWords.end());
      return a;
    }(),
                         {"HOME=" + dir.path(), "PATH=/usr/bin:/bin", "SHELL=/bin/bash", "TERM=xterm",
                          "TMUX=" + sock + ",1,0", "TMUX_PANE=%0"},
                         30000ms, "/usr/bin/tmux", "tmux");

    // Ours: the same start in the fake app and a fresh store.
    tempDir home;
    tmuxFakeApp app(home / "app.sock");
    std::string ws = app.addWorkspace("yorbe");
    auto [pane, surface] = app.firstPaneSurface(ws);
    std::string store = tmuxCompatStoreURL(home.path());
    ASSERT_EQ(tmuxPaneNumber(store, pane, ws, tmuxStandInPanePid()), 0);
    std::map<std::string, std::string, std::less<>> env = {{"HOME", home.path()},
                                                           {"SHELL", "/bin/bash"},
                                                           {"YORBE_WORKSPACE_ID", ws},
                                                           {"YORBE_SURFACE_ID", surface},
                                                           {"TMUX_PANE", "%0"},
                                                           {"TMUX", sock + ",1,0"}};
    ASSERT_EQ(runTmuxInProcess(app.addr(), {"display-message", "-p", "#{session_id}"}, env).out, "$0\n");
    ASSERT_EQ(runTmuxInProcess(app.addr(), {"split-window", "-d", "-h", "-t", "%0"}, env).code, 0);
    auto ours = runTmuxInProcess(app.addr(), words, env);

    std::string key;
    for (const auto& w : words) key += (key.empty() ? "" : " ") + w;
    for (size_t at; (at = key.find(dir.path())) != std::string::npos;) key.replace(at, dir.path().size(), "{dir}");
    bool same = masked(real.out) == masked(ours.out) && (real.code == 0) == (ours.code == 0);
    ++compared;
    if (same) ++agree;
    bool known = kKnownDifferences.count(key) > 0;
    if (!same && !known) {
      newlyDiffering.push_back(key + "\n  real  rc " + std::to_string(real.code) + " " +
                               ::testing::PrintToString(real.out) + " " + ::testing::PrintToString(real.err) +
                               "\n  yorbe rc " + std::to_string(ours.code) + " " + ::testing::PrintToString(ours.out) +
                               " " + ::testing::PrintToString(ours.err));
    }
    if (same && known) newlyAgreeing.push_back(key);
  }
  (void)realTmux({"kill-server"});
  std::cout << "collected lines against real tmux 3.3a: " << agree << " of " << compared << " give the same output\n";
  for (const auto& d : newlyDiffering) ADD_FAILURE() << "differs: " << d;
  EXPECT_TRUE(newlyAgreeing.empty()) << "now agree, take them off the list: " << ::testing::PrintToString(newlyAgreeing);
}

}  // namespace
}  // namespace yorbe::testing
