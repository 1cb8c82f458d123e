// The stdio proxy's start on a slot whose router listens: the token goes out with
// the first requests of standard input, and the router's answer to it is checked
// before any byte reaches standard output. The router here is a listener of this
// test that answers as told, so that a refusal can be shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "common/fd.h"
#include "common/socket.h"
#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"
#include "router/stdio_proxy.h"
#include "support/process.h"

using namespace yorbe;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class proxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HOME", tmp.path().c_str(), 1);
    unsetenv("YORBE_REMOTE_DAEMON_ROOT");
    setenv("YORBE_REMOTE_DAEMON_SOCKET_DIR", (tmp / "sock").c_str(), 1);
  }
  void TearDown() override { unsetenv("YORBE_REMOTE_DAEMON_SOCKET_DIR"); }
  testsupport::tempDir tmp;
};

// Reads from fd until `want` bytes arrived or the peer is silent for the limit.
std::string readAtLeast(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  (void)setDeadline(fd, limit);
  while (got.size() < want) {
    char buf[4096];
    auto n = socketRead(fd, buf, sizeof buf);
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// The same for a pipe.
std::string readPipe(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

TEST_F(proxyEnv, TokenTravelsWithTheFirstRequestAndItsAnswerNeverReachesStdout) {
  struct row {
    std::string name;
    std::string reply;      // what the router writes once it has the token and the request
    std::string wantOut;    // standard output of the proxy
    std::string wantError;  // empty: the proxy ends without an error
  } rows[] = {
      {"admitted, answer in the same write",
       "{\"id\":\"auth\",\"ok\":true,\"result\":{\"authenticated\":true}}\n{\"id\":1,\"ok\":true}\n",
       "{\"id\":1,\"ok\":true}\n", ""},
      {"refused",
       "{\"id\":\"auth\",\"ok\":false,\"error\":{\"code\":\"unauthorized\",\"message\":\"invalid persistent daemon "
       "token\"}}\n",
       "", "persistent daemon authentication failed: invalid persistent daemon token"},
      {"not JSON", "{oops\n", "", "*"},
  };
  const std::string slot = "proxyslot";
  auto derived = persistentDaemonPathsForSlot(slot);
  ASSERT_TRUE(derived);
  auto paths = ensurePersistentDaemonDirectory(*derived);
  ASSERT_TRUE(paths);
  auto token = persistentDaemonToken(*paths);
  ASSERT_TRUE(token);
  const std::string request = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string authLine =
      "{\"id\":\"auth\",\"method\":\"daemon.auth\",\"params\":{\"token\":\"" + *token + "\"}}\n";

  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto listener = unixListen(paths->socketPath);
    ASSERT_TRUE(listener);
    auto in = makePipe();
    auto out = makePipe();
    ASSERT_TRUE(in && out);
    // The request waits in standard input before the proxy starts, as when the app
    // writes its first line right after starting the proxy.
    ASSERT_TRUE(writeAll(in->write.get(), request));
    auto router = std::async(std::launch::async, [&]() -> std::string {
      auto c = acceptWithTimeout(listener->get(), 5000ms);
      if (!c) return "no connection";
      // Nothing is answered before both lines are in: a proxy that waited for the
      // answer before sending its input would stall here and fail below.
      std::string got = readAtLeast(c->get(), authLine.size() + request.size(), 3000ms);
      (void)socketWriteAll(c->get(), r.reply);
      if (r.wantError.empty()) {
        // Standard input ends: the proxy shuts down its side and we close ours.
        (void)readAtLeast(c->get(), 1, 3000ms);
      }
      return got;
    });
    int errPipe[2];
    ASSERT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
    uniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    auto proxied = std::async(std::launch::async, [&] {
      return runPersistentStdioProxy(in->read.get(), out->write.get(), errWrite.get(), slot, false);
    });
    if (r.wantError.empty()) {
      // The answer arrives while standard input is still open.
      std::string line = readPipe(out->read.get(), r.wantOut.size(), 3000ms);
      EXPECT_EQ(line, r.wantOut);
      in->write.reset();
    }
    EXPECT_EQ(router.get(), authLine + request);
    ASSERT_EQ(proxied.wait_for(10s), std::future_status::ready);
    auto st = proxied.get();
    in->write.reset();
    out->write.reset();
    if (r.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
      EXPECT_EQ(readPipe(out->read.get(), 1, 1000ms), "") << "more than the answer on standard output";
    } else {
      ASSERT_FALSE(st);
      if (r.wantError != "*") {
        EXPECT_EQ(st.error().msg, r.wantError);
        EXPECT_TRUE(isDaemonAuthError(st.error()));
      }
      EXPECT_EQ(readPipe(out->read.get(), 1, 1000ms), "") << "the router's refusal reached standard output";
    }
    listener->reset();
    ::unlink(paths->socketPath.c_str());
  }
}
