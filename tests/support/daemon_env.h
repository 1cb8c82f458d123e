// A private HOME and socket directory for tests of the daemon family, and clean-up of
// the daemons they start.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/fd.h"
#include "support/process.h"

namespace testsupport {

// Pids of processes whose command line contains every one of the words.
inline std::vector<pid_t> findProcesses(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only all-digit names under /proc are pids. Skipping the others, such as "self", also keeps
    // std::stol below from throwing.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: its command line then reads as empty.
    auto text = yorbe::readFile((e.path() / "cmdline").string());
    std::string cmd = text ? *text : std::string();
    // The kernel separates arguments with NUL bytes. As spaces they let one search word span
    // several arguments, such as "--slot t4321x0".
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    // Processes with an empty command line, such as zombies, never match, even when words is
    // empty.
    bool all = !cmd.empty();
    for (auto& w : words) all = all && cmd.find(w) != std::string::npos;
    if (all) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Ties a test's daemons to one slot name, so that they are found by command line and need not be
// children of the test. The destructor body kills them before the members are destroyed, so tmp is
// removed only afterwards.
class daemonEnv {
 public:
  daemonEnv() {
    static int counter = 0;
    // Unique across test processes and within one: in process 4321 the first environment gets
    // "t4321x0", the second "t4321x1".
    slot = "t" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::filesystem::create_directories(tmp / "home");
    env = {"HOME=" + tmp / "home", "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + tmp / "sock", "PATH=/usr/local/bin:/usr/bin:/bin",
           "SHELL=/bin/sh", "TMPDIR=" + tmp.path(), "LANG=C.UTF-8"};
  }
  ~daemonEnv() { killDaemons(); }
  void killDaemons() {
    for (pid_t p : findProcesses({"--slot " + slot})) ::kill(p, SIGKILL);
  }
  // Arguments of the stdio proxy to this slot.
  std::vector<std::string> proxyArgs() const { return {"serve", "--stdio", "--persistent", "--slot", slot}; }
  std::vector<pid_t> routers() const { return findProcesses({"serve --persistent-server --slot " + slot}); }
  std::string home() const { return tmp / "home"; }
  std::string routerDir() const {
    // The iterator throws when the directory does not exist, so call this only after a daemon has
    // created it.
    for (auto& e : std::filesystem::directory_iterator(home() + "/.yorbe/daemon")) {
      auto name = e.path().filename().string();
      // The holder keeps a directory of the same slot name under "holder" (see holderDir), which
      // would otherwise be taken for the router's.
      if (name == "holder" || name == "keeper") continue;
      if (std::filesystem::exists(e.path() / slot)) return (e.path() / slot).string();
    }
    return {};
  }
  std::vector<pid_t> holders() const { return findProcesses({"serve --holder --slot " + slot}); }
  std::string holderDir() const { return home() + "/.yorbe/daemon/holder/" + slot; }
  std::string holderSocket() const {
    std::string dir = tmp / "sock" + "/yorbed-" + std::to_string(::getuid());
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().rfind("yorbed-holder-", 0) == 0) return e.path();
    return {};
  }
  std::string routerSocket() const {
    std::string dir = tmp / "sock" + "/yorbed-" + std::to_string(::getuid());
    for (auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().extension() == ".sock" && e.path().filename().string().rfind("yorbed-holder", 0) != 0 &&
          e.path().filename().string().rfind("yorbed-keeper", 0) != 0)
        return e.path();
    return {};
  }

  tempDir tmp;
  std::string slot;
  std::vector<std::string> env;
};

}  // namespace testsupport
