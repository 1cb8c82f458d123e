// yorbed-attach's input to a session whose program does not read for a while: the
// client keeps offering the refused bytes, less and less often, and every byte
// arrives once the program reads again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <thread>

#include "common/fd.h"
#include "common/spawn.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;

TEST(AttachInput, RetriesARefusedWriteLessAndLessOftenAndLosesNothing) {
  daemonEnv d;
  const std::string sink = d.tmp / "received";
  {
    // The program reads nothing for 4 s, then everything.
    testsupport::rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto r = c.call(1, "pty.attach",
                    {{"session_id", "slow"}, {"attachment_id", "setup"}, {"client_attachment_token", "t"},
                     {"cols", 80}, {"rows", 24},
                     {"command", "stty -echo; sleep 4; exec cat > " + sink}},
                    15s);
    ASSERT_TRUE(r && r->at("ok").as_bool());
  }
  // More whole lines than every queue of the chain holds, so the writes are refused
  // until the program reads.
  const std::string input = d.tmp / "input";
  size_t lines = 0;
  {
    std::ofstream f(input);
    for (size_t bytes = 0; bytes < (12u << 20); bytes += 64, ++lines) f << std::string(62, 'z') << "\r";
  }
  uniqueFd in(::open(input.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(in);
  spawnOptions o;
  o.path = YORBED_ATTACH_BIN;
  o.argv = {"yorbed-attach", "--slot", d.slot, "slow"};
  o.env = d.env;
  o.stdinFd = in.get();
  auto pid = spawnProcess(o);
  ASSERT_TRUE(pid);

  // The end of the refusing episode names how many writes were refused meanwhile:
  // retried every 20 ms it would be one per 20 ms of the episode (over two hundred in
  // its seconds); backing off, it is a small part of that. The episode ends once the
  // queue has drained to half, whether or not the client writes again.
  const std::string log = d.routerDir() + "/daemon.log";
  std::smatch m;
  std::string text;
  const std::regex again("ws pty input queue accepts again session=slow after ([0-9]+) refused write");
  std::optional<std::chrono::steady_clock::time_point> fullSeen;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    text = readFile(log).value_or("");
    if (!fullSeen && text.find("ws pty input queue full session=slow") != std::string::npos)
      fullSeen = std::chrono::steady_clock::now();
    if (std::regex_search(text, m, again)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(std::regex_search(text, m, again)) << text;
  ASSERT_TRUE(fullSeen) << text;
  const auto episode = std::chrono::steady_clock::now() - *fullSeen + 100ms;
  const long fixedCadence = static_cast<long>(episode / 20ms);
  long refused = std::stol(m[1]);
  EXPECT_GE(refused, 1);
  EXPECT_LE(refused, std::max(30L, fixedCadence / 4)) << text;
  std::printf("[ figure ] writes refused while the program did not read: %ld in %.1f s (%ld at a fixed 20 ms)\n",
              refused, std::chrono::duration<double>(episode).count(), fixedCadence);

  // Every line arrives (the terminal turns each CR into a newline).
  deadline = std::chrono::steady_clock::now() + 60s;
  size_t got = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    got = std::filesystem::file_size(sink, ec) / 63;
    if (!ec && got >= lines) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(got, lines);
  ::kill(*pid, SIGTERM);
  (void)waitProcess(*pid);
}
