// The tmux command lines that real coding agents issue (collected from their
// installed packages by scripts/collect-agent-tmux-lines into a fixture) each parse
// and dispatch against the fake app: no line ends in a usage error, and every line
// whose command is not emulated names one of the commands listed here.
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "tmux/tmux_commands.h"
#include "tmux_fake_app.h"

namespace yorbe::testing {
namespace {

// Commands the agents use that the emulator does not offer (they fail with
// "unsupported tmux command"); a new one showing up in the fixture fails the test
// so that it gets looked at.
const std::set<std::string> kNotEmulated = {
    "list-sessions", "kill-session",  "show-options",  "list-clients", "load-buffer", "rename-session",
    "respawn-pane",  "show-environment", "switch-client", "kill-server",  "paste-buffer", "show-window-options",
    "break-pane",    "join-pane",     "swap-pane",     "move-pane",    "display-popup", "run-shell",
    "pipe-pane",     "start-server",  "list-keys",     "bind-key",     "unbind-key",   "if-shell",
    "set-environment", "resize-window", "rename-session", "choose-tree", "copy-mode", "clear-history",
    "ls", "show", "showw", "lsc", "delete-buffer",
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
        "select-layout", "set-option", "set", "show-options"};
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

}  // namespace
}  // namespace yorbe::testing
