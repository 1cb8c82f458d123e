// Sessions in keepers survive the loss of their router or holder: a new proxy brings
// a new router and holder, which adopt the running keeper, and the output carries
// on where it was. The soak's length comes from YORBE_SOAK_ITERATIONS (a few by
// default; scripts/keeper-soak runs it long and prints the figures).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <random>
#include <thread>

#include "common/base64.h"
#include "holder/keeper_fixture.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

json::object attachParams(const std::string& session, const std::string& attachment, const std::string& command) {
  return {{"session_id", session}, {"attachment_id", attachment}, {"client_attachment_token", "tok-" + attachment},
          {"cols", 80},            {"rows", 24},                  {"command", command}};
}

// Decoded output of one attachment, gathered until the deadline, until stop says so,
// or until the connection ends.
std::string readOutput(rpcClient& c, const std::string& attachment, std::chrono::milliseconds limit,
                       const std::function<bool(const std::string&)>& stop = nullptr) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !(stop && stop(out))) {
    auto f = c.waitFor(
        [&](const json::object& f) {
          auto e = f.find("event");
          auto a = f.find("attachment_id");
          return e != f.end() && e->value() == "pty.data" && a != f.end() && a->value() == json::value(attachment);
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (!f) {
      if (c.eof()) break;
      continue;
    }
    if (auto d = f->find("data_base64"); d != f->end()) out += base64Decode(d->value().as_string()).value_or("");
  }
  return out;
}

// The numbered lines of one attachment's output. The first line may be cut (the
// replay starts inside the ring) and is not counted; any other line that is not a
// numbered line is corrupt.
struct numbered {
  std::vector<long> nums;
  std::vector<std::string> corrupt;
};
numbered parseNumbered(const std::string& text) {
  numbered n;
  size_t pos = text.find('\n');
  while (pos != std::string::npos) {
    size_t next = text.find('\n', pos + 1);
    if (next == std::string::npos) break;
    std::string line = text.substr(pos + 1, next - pos - 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = line.size() > 1 && line[0] == 'L' && line.find_first_not_of("0123456789", 1) == std::string::npos &&
              line.size() < 18;
    if (ok) n.nums.push_back(std::stol(line.substr(1)));
    else n.corrupt.push_back(line);
    pos = next;
  }
  return n;
}

const char* numberedLinesForever = "i=0; while :; do i=$((i+1)); echo L$i; [ $((i%200)) -eq 0 ] && sleep 0.01; done";

// The pid of a successful attach, or 0.
long attachedPid(const std::optional<json::object>& att) {
  if (!att) return 0;
  auto r = att->find("result");
  if (r == att->end() || !r->value().is_object()) return 0;
  auto p = r->value().as_object().find("pid");
  return p == r->value().as_object().end() ? 0 : p->value().to_number<long>();
}

bool attachOK(const std::optional<json::object>& att) {
  if (!att) return false;
  auto ok = att->find("ok");
  return ok != att->end() && ok->value().is_bool() && ok->value().as_bool();
}

pid_t onlyPid(const std::vector<pid_t>& v) { return v.size() == 1 ? v[0] : 0; }

int fdCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); ++it)
    ++n;
  return n;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = readFile("/proc/" + name + "/stat");
    if (!stat) continue;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    if (std::atol(stat->c_str() + close + 4) == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

class soakEnv : public ::testing::Test {
 protected:
  void SetUp() override { d.env.push_back("YORBED_RAW_REPLAY=1"); }
  std::vector<pid_t> holders() { return testsupport::findProcesses({"serve --holder --slot " + d.slot}); }
  std::vector<pid_t> keepers() { return testsupport::findProcesses({"serve --keeper --slot " + d.slot + " "}); }
  // Ends every process the slot has, and the programs of its keepers.
  void TearDown() override {
    for (pid_t k : keepers())
      for (pid_t c : childrenOf(k)) ::kill(c, SIGKILL);
    d.killDaemons();
  }
  daemonEnv d;
};

}  // namespace

TEST_F(soakEnv, HolderKilledDuringHeavyOutputIsReplacedAndTheKeeperAdopted) {
  // 60,000 numbered lines (about 400 KB, within every ring on the way), then an echo.
  const std::string cmd = "i=0; while [ $i -lt 60000 ]; do i=$((i+1)); echo L$i; done; echo END-OF-LINES; cat";
  auto c1 = std::make_unique<rpcClient>(YORBED_BIN, d.proxyArgs(), d.env);
  auto att = c1->call(1, "pty.attach", attachParams("heavy", "a1", cmd));
  ASSERT_TRUE(attachOK(att)) << (att ? encodeJSON(*att) : "none");
  long pid = attachedPid(att);
  std::string first = readOutput(*c1, "a1", 20s, [](const std::string& o) { return o.find("L2000\r\n") != std::string::npos; });
  ASSERT_NE(first.find("L2000\r\n"), std::string::npos);
  pid_t holder = onlyPid(holders());
  pid_t router = onlyPid(d.routers());
  ASSERT_GT(holder, 0);
  ASSERT_GT(router, 0);
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  // The router goes with its holder, and the proxy with its router.
  EXPECT_TRUE(keepertest::eventually([&] { return !keepertest::processAlive(router); }, 20s));
  first += readOutput(*c1, "a1", 10s);
  EXPECT_TRUE(c1->eof());
  c1.reset();

  rpcClient c2(YORBED_BIN, d.proxyArgs(), d.env);
  auto att2 = c2.call(1, "pty.attach", attachParams("heavy", "a2", cmd), 20s);
  ASSERT_TRUE(attachOK(att2)) << (att2 ? encodeJSON(*att2) : "none");
  EXPECT_EQ(attachedPid(att2), pid) << "not the same program";
  EXPECT_NE(onlyPid(holders()), holder);
  std::string replay = readOutput(c2, "a2", 30s, [](const std::string& o) { return o.find("END-OF-LINES") != std::string::npos; });
  auto n = parseNumbered(replay.substr(0, replay.find("END-OF-LINES")));
  EXPECT_TRUE(n.corrupt.empty()) << n.corrupt.front();
  ASSERT_FALSE(n.nums.empty());
  // Everything from the start (the first line may be cut by the replay's prefix) to
  // the last line, each exactly once and in order.
  EXPECT_LE(n.nums.front(), 2);
  EXPECT_EQ(n.nums.back(), 60000);
  for (size_t i = 1; i < n.nums.size(); ++i) ASSERT_EQ(n.nums[i], n.nums[i - 1] + 1) << "at " << i;
  // The first connection saw a prefix of the same stream.
  auto seen = parseNumbered(first);
  ASSERT_FALSE(seen.nums.empty());
  EXPECT_LE(seen.nums.back(), 60000);
  // Output goes on.
  ASSERT_TRUE(c2.call(2, "pty.write",
                      {{"session_id", "heavy"}, {"attachment_id", "a2"}, {"client_attachment_token", "tok-a2"},
                       {"data_base64", base64Encode("still-here\n")}}));
  EXPECT_NE(readOutput(c2, "a2", 10s, [](const std::string& o) { return o.find("still-here") != std::string::npos; })
                .find("still-here"),
            std::string::npos);
}

TEST_F(soakEnv, RandomKillsOfRouterAndHolderLoseNothing) {
  int iterations = 4;
  if (const char* v = ::getenv("YORBE_SOAK_ITERATIONS"); v && std::atoi(v) > 0) iterations = std::atoi(v);
  const auto started = std::chrono::steady_clock::now();
  // Bounded: the soak stops early rather than run past this.
  const auto budget = std::chrono::seconds(std::max(60, iterations * 8));
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  const size_t ringLimit = 1u << 20;  // the smallest ring on the way (the router's)

  int ran = 0, sessionsLost = 0, corruptLines = 0;
  long bytesLostOutsideRing = 0, lastSeen = 0;
  long programPid = 0;
  int keeperFds = -1, fdGrowth = 0;
  for (int it = 0; it < iterations && std::chrono::steady_clock::now() - started < budget; ++it) {
    std::string attachment = "s" + std::to_string(it);
    rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto att = c.call(1, "pty.attach", attachParams("soak", attachment, numberedLinesForever), 20s);
    if (!attachOK(att)) {
      ADD_FAILURE() << "attach failed in iteration " << it << ": " << (att ? encodeJSON(*att) : "none");
      ++sessionsLost;
      break;
    }
    long pid = attachedPid(att);
    if (programPid == 0) programPid = pid;
    if (pid != programPid) {
      ++sessionsLost;
      ADD_FAILURE() << "iteration " << it << ": program " << pid << " instead of " << programPid << " in "
                    << encodeJSON(*att);
      programPid = pid;
    }
    // While attached, the keeper has the same descriptors every time.
    auto ks = keepers();
    if (ks.size() != 1) {
      ++sessionsLost;
      ADD_FAILURE() << "iteration " << it << ": " << ks.size() << " keepers";
    } else {
      int fds = fdCount(ks[0]);
      if (keeperFds >= 0 && fds != keeperFds) {
        ++fdGrowth;
        ADD_FAILURE() << "iteration " << it << ": keeper descriptors " << keeperFds << " -> " << fds;
      }
      keeperFds = fds;
    }
    int wait = std::uniform_int_distribution<int>(50, 600)(rng);
    std::string out = readOutput(c, attachment, std::chrono::milliseconds(wait));
    bool killHolder = std::uniform_int_distribution<int>(0, 1)(rng) == 1;
    int sig = std::uniform_int_distribution<int>(0, 1)(rng) == 1 ? SIGKILL : SIGTERM;
    pid_t victim = onlyPid(killHolder ? holders() : d.routers());
    pid_t router = onlyPid(d.routers());
    if (victim > 0) ::kill(victim, sig);
    // The router ends either way; then the proxy.
    EXPECT_TRUE(keepertest::eventually([&] { return !keepertest::processAlive(router); }, 20s)) << "iteration " << it;
    if (killHolder) {
      EXPECT_TRUE(keepertest::eventually([&] { return !keepertest::processAlive(victim); }, 20s));
    }
    out += readOutput(c, attachment, 10s);

    auto n = parseNumbered(out);
    corruptLines += static_cast<int>(n.corrupt.size());
    for (auto& bad : n.corrupt) ADD_FAILURE() << "iteration " << it << " corrupt line: " << bad;
    for (size_t i = 1; i < n.nums.size(); ++i) {
      if (n.nums[i] != n.nums[i - 1] + 1) {
        ADD_FAILURE() << "iteration " << it << ": L" << n.nums[i - 1] << " then L" << n.nums[i];
        bytesLostOutsideRing += 1;
      }
    }
    if (!n.nums.empty()) {
      // The replay starts no later than the line after the last one seen before,
      // unless more than a ring's worth came in between.
      if (lastSeen > 0 && n.nums.front() > lastSeen + 1) {
        long missing = 0;
        for (long k = lastSeen + 1; k < n.nums.front(); ++k) missing += static_cast<long>(std::to_string(k).size()) + 3;
        if (static_cast<size_t>(missing) < ringLimit) {
          bytesLostOutsideRing += missing;
          ADD_FAILURE() << "iteration " << it << ": gap after L" << lastSeen << " to L" << n.nums.front();
        }
      }
      lastSeen = std::max(lastSeen, n.nums.back());
    }
    ++ran;
  }
  // Once more, quietly: whatever is left runs, and nothing else.
  {
    rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
    auto att = c.call(1, "pty.attach", attachParams("soak", "final", numberedLinesForever), 20s);
    ASSERT_TRUE(attachOK(att));
    EXPECT_EQ(attachedPid(att), programPid);
    EXPECT_EQ(keepers().size(), 1u);
    EXPECT_EQ(holders().size(), 1u);
    EXPECT_EQ(d.routers().size(), 1u);
    size_t keeperSockets = 0, holderSockets = 0;
    for (auto& e : std::filesystem::directory_iterator(d.tmp / "sock" + "/yorbed-" + std::to_string(::getuid()))) {
      std::string name = e.path().filename();
      if (name.rfind("yorbed-keeper-", 0) == 0) ++keeperSockets;
      if (name.rfind("yorbed-holder", 0) == 0) ++holderSockets;
    }
    EXPECT_EQ(keeperSockets, 1u);
    EXPECT_EQ(holderSockets, 1u);
    EXPECT_EQ(fdGrowth, 0) << "the keeper's descriptors changed";
  }
  std::printf("keeper soak: iterations %d, sessions lost %d, bytes lost outside the ring %ld, corrupt lines %d, "
              "last line L%ld, %.1f s\n",
              ran, sessionsLost, bytesLostOutsideRing, corruptLines, lastSeen,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  EXPECT_EQ(sessionsLost, 0);
  EXPECT_EQ(bytesLostOutsideRing, 0);
  EXPECT_EQ(ran, iterations) << "ran out of time";
}
