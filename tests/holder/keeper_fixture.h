// Keepers started from the built executable in a private HOME, socket directory and
// TMPDIR, reached with the protocol client; every process of the slot is killed at
// the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/socket.h"
#include "holder/holder_client.h"
#include "holder/multi_keeper_backend.h"
#include "persistent/daemon_start.h"
#include "persistent/slot_paths.h"
#include "support/daemon_env.h"
#include "support/eventually.h"

namespace keepertest {

using namespace std::chrono_literals;

inline int modeOf(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

inline bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

inline bool processAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Polls cond every 20 ms for up to limit.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 15s) {
  return testsupport::eventually(cond, limit, 20ms);
}

// Output and exits received by a client, for waiting on from the test.
struct received {
  std::mutex mu;
  std::string out;
  std::vector<int> exits;
  void add(std::string_view b) {
    std::lock_guard lk(mu);
    out.append(b);
  }
  void exited(int code) {
    std::lock_guard lk(mu);
    exits.push_back(code);
  }
  std::string text() {
    std::lock_guard lk(mu);
    return out;
  }
  size_t exitCount() {
    std::lock_guard lk(mu);
    return exits.size();
  }
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 15s) {
    return testsupport::eventuallyContains(mu, out, needle, limit, 20ms);
  }
};

// The test process itself uses the private environment too (the backend under test
// derives paths from HOME and starts keepers with this environment).
class keeperEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    slot = "k" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
    std::filesystem::create_directories(tmp / "home");
    for (const char* name : savedNames) {
      const char* v = ::getenv(name);
      saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (tmp / "home").c_str(), 1);
    ::setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (tmp / "sock").c_str(), 1);
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    ::setenv("LANG", "C.UTF-8", 1);
    ::unsetenv("YORBE_KEEPER_IDLE_MS");
  }
  void TearDown() override {
    for (pid_t p : testsupport::findProcesses({"--slot " + slot + " "})) ::kill(p, SIGKILL);
    for (pid_t p : programs) ::kill(p, SIGKILL);
    for (auto& [name, v] : saved) {
      if (v) ::setenv(name, v->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  static constexpr const char* savedNames[] = {"HOME", "YORBE_REMOTE_DAEMON_SOCKET_DIR", "TMPDIR", "SHELL", "LANG",
                                               "YORBE_KEEPER_IDLE_MS"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;

  // The keeper's paths with its socket where keepers of the slot listen (the keeper
  // directory and the socket directory are made as the holder makes them).
  yorbe::keeperPaths paths(const std::string& session, uint8_t kind = 0, uint64_t anon = 0) {
    auto p = yorbe::keeperPathsFor(slot, session, kind, anon);
    EXPECT_TRUE(p.has_value());
    if (!p) return yorbe::keeperPaths{};
    auto ensured = yorbe::ensureKeeperDirectory(*p);
    return ensured ? *ensured : *p;
  }

  // Starts a keeper directly and waits for it to listen; the error text on failure.
  std::string startKeeper(const std::string& session, const std::string& command, int cols = 80, int rows = 24,
                          const std::string& cwd = "") {
    auto p = paths(session);
    std::vector<std::string> args = {"serve", "--keeper", "--slot",   slot,
                                     "--session", session, "--cols", std::to_string(cols),
                                     "--rows", std::to_string(rows)};
    if (!command.empty()) {
      args.push_back("--command");
      args.push_back(command);
    }
    if (!cwd.empty()) {
      args.push_back("--cwd");
      args.push_back(cwd);
    }
    auto ready = yorbe::startPersistentDaemonChild(YORBED_BIN, args, p.logFile);
    if (!ready) return ready.error().msg;
    auto st = yorbe::waitPersistentDaemonReady(std::move(*ready), p.logFile);
    return st ? "" : st.error().msg;
  }

  std::string logOf(const std::string& session) { return yorbe::readFile(paths(session).logFile).value_or(""); }

  // A protocol client on the keeper's socket delivering into r.
  std::unique_ptr<yorbe::holderClient> connect(const std::string& session, received& r) {
    auto fd = yorbe::unixConnect(paths(session).socket, 2s);
    if (!fd) return nullptr;
    return std::make_unique<yorbe::holderClient>(
        std::move(*fd), [&r](uint32_t, std::string_view b) { r.add(b); },
        [&r](uint32_t, const std::string&, int code) { r.exited(code); });
  }

  std::shared_ptr<yorbe::multiKeeperBackend> backend() {
    return std::make_shared<yorbe::multiKeeperBackend>(YORBED_BIN, slot, 2);
  }

  std::vector<pid_t> keepers() { return testsupport::findProcesses({"serve --keeper --slot " + slot + " "}); }

  testsupport::tempDir tmp;
  std::string slot;
  std::vector<pid_t> programs;  // killed at the end as well
};

}  // namespace keepertest
