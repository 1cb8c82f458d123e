// Real terminals for yorbed-attach: panes of a private tmux server, typed into with
// send-keys and read with capture-pane, and a daemon environment of their own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_env.h"
#include "support/eventually.h"
#include "support/process.h"

namespace attachtest {

using namespace std::chrono_literals;

inline std::string buildDir() { return std::filesystem::path(YORBED_ATTACH_BIN).parent_path().string(); }

class tmuxTerminals {
 public:
  // extraPath goes in front of PATH in every pane.
  explicit tmuxTerminals(testsupport::daemonEnv& d, const std::string& extraPath = "") : d_(d) {
    socketName_ = "attach-" + d.slot;
    std::ofstream(d.tmp / "outer.rc") << "PS1='out$ '\n";
    std::ofstream(d.tmp / "inner.rc") << "PS1='in$ '\n";
    env_ = d.env;
    for (auto& e : env_)
      if (e.rfind("PATH=", 0) == 0) e = "PATH=" + extraPath + (extraPath.empty() ? "" : ":") + buildDir() + ":" + e.substr(5);
    env_.push_back("TMUX_TMPDIR=" + d.tmp.path());
    env_.push_back("ENV=" + d.tmp / "outer.rc");
    env_.push_back("TERM=xterm-256color");
  }
  ~tmuxTerminals() { (void)tmux({"kill-server"}); }

  testsupport::runResult tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"-L", socketName_, "-f", "/dev/null"});
    testsupport::runOptions o;
    o.env = env_;
    o.timeout = 30s;
    return testsupport::runProgram("/usr/bin/tmux", args, o);
  }

  // A terminal of the given size running a plain shell with the prompt "out$".
  void open(const std::string& name, int cols, int rows) {
    auto r = tmux({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), "sh"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    (void)tmux({"set", "-g", "status", "off"});
    ASSERT_TRUE(waitFor(name, "out$"));
  }
  // Types text and presses Enter.
  void type(const std::string& name, const std::string& text) {
    ASSERT_EQ(tmux({"send-keys", "-t", name, "-l", text}).exitCode, 0);
    ASSERT_EQ(tmux({"send-keys", "-t", name, "Enter"}).exitCode, 0);
  }
  void keys(const std::string& name, const std::vector<std::string>& keys) {
    std::vector<std::string> a = {"send-keys", "-t", name};
    a.insert(a.end(), keys.begin(), keys.end());
    ASSERT_EQ(tmux(a).exitCode, 0);
  }
  // The screen as text (or with colour sequences), one line per row.
  std::string screen(const std::string& name, bool escapes = false) {
    std::vector<std::string> a = {"capture-pane", "-p", "-t", name};
    if (escapes) a.push_back("-e");
    return tmux(a).out;
  }
  bool waitFor(const std::string& name, const std::string& text, std::chrono::milliseconds limit = 30s,
               bool escapes = false) {
    return testsupport::eventually([&] { return screen(name, escapes).find(text) != std::string::npos; }, limit, 50ms);
  }
  // How often text appears on the screen.
  int count(const std::string& name, const std::string& text) {
    std::string s = screen(name);
    int n = 0;
    for (size_t p = s.find(text); p != std::string::npos; p = s.find(text, p + 1)) ++n;
    return n;
  }
  // The terminal settings of the pane's terminal, as `stty -g` prints them.
  std::string stty(const std::string& name, bool all = false) {
    std::string tty = trim(tmux({"display-message", "-p", "-t", name, "#{pane_tty}"}).out);
    return trim(testsupport::runProgram("/bin/stty", {all ? "-a" : "-g", "-F", tty}).out);
  }
  // The command line that attaches a pane; the session's shell gets the prompt "in$".
  std::string attachCommand(const std::string& session, const std::string& more = "") {
    return "ENV=" + d_.tmp / "inner.rc" + " yorbed-attach " + more + (more.empty() ? "" : " ") + "--slot " + d_.slot +
           " " + session;
  }

  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }

 private:
  testsupport::daemonEnv& d_;
  std::string socketName_;
  std::vector<std::string> env_;
};

}  // namespace attachtest
