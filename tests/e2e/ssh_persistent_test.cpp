// The real transport: an OpenSSH server on loopback, `ssh` running the proxy, and a
// session that survives the SSH connection.
#include <gtest/gtest.h>
#include <thread>

#include "common/base64.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"
#include "support/ssh_server.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;
using testsupport::sshServer;

namespace {

// The proxy as the app runs it on the remote side, in the test's environment.
std::vector<std::string> remoteProxyCommand(const daemonEnv& d) {
  std::vector<std::string> remote = {"env"};
  for (auto& e : d.env) remote.push_back(e);
  remote.push_back(YORBED_BIN);
  for (auto& a : d.proxyArgs()) remote.push_back(a);
  return remote;
}

std::string decodedOutput(rpcClient& c, const std::string& attachment, const std::string& want) {
  return testsupport::ptyOutputUntil(c, attachment, want, 15s);
}

}  // namespace

TEST(PersistentOverSSH, SessionSurvivesADroppedConnection) {
  daemonEnv d;
  sshServer sshd(d.tmp / "ssh");
  ASSERT_TRUE(sshd.up()) << "sshd did not start";
  std::vector<std::string> remote = remoteProxyCommand(d);
  std::vector<std::string> clientEnv = {"HOME=" + d.home(), "PATH=/usr/bin:/bin"};

  json::object attach = {{"session_id", "s1"}, {"client_attachment_token", "tok"}, {"cols", 100}, {"rows", 30},
                         {"command", "/bin/sh"}};
  {
    auto first = attach;
    first["attachment_id"] = "a1";
    rpcClient c("/usr/bin/ssh", sshd.sshArgs(remote), clientEnv);
    auto r = c.call(1, "pty.attach", first, 20s);
    ASSERT_TRUE(r) << "no answer over ssh";
    ASSERT_TRUE(r->at("ok").as_bool()) << encodeJSON(*r);
    std::string cmd = "printf '\\033[1;32mSURVIVOR%s\\033[0m\\n' 77\n";
    auto w = c.call(2, "pty.write",
                    {{"session_id", "s1"}, {"attachment_id", "a1"}, {"client_attachment_token", "tok"},
                     {"data_base64", base64Encode(cmd)}});
    ASSERT_TRUE(w && w->at("ok").as_bool());
    EXPECT_NE(decodedOutput(c, "a1", "SURVIVOR77").find("SURVIVOR77"), std::string::npos);
    // The connection drops without any goodbye: the ssh client is killed.
  }
  ASSERT_EQ(d.routers().size(), 1u);

  auto second = attach;
  second["attachment_id"] = "a2";
  second["require_existing"] = true;
  rpcClient c2("/usr/bin/ssh", sshd.sshArgs(remote), clientEnv);
  auto r = c2.call(1, "pty.attach", second, 20s);
  ASSERT_TRUE(r) << "no answer over the second ssh connection";
  ASSERT_TRUE(r->at("ok").as_bool()) << encodeJSON(*r);
  std::string replay = decodedOutput(c2, "a2", "SURVIVOR77");
  EXPECT_NE(replay.find("SURVIVOR77"), std::string::npos);
  // Rendered from the screen model: colour first, then bold.
  EXPECT_NE(replay.find("\x1b[32;1mSURVIVOR77"), std::string::npos) << replay;
}

// Over SSH, the router dies with the connection's session still running: the next
// SSH connection brings a new router that finds the session in the holder.
TEST(PersistentOverSSH, SessionSurvivesItsRouterThroughTheHolder) {
  daemonEnv d;
  sshServer sshd(d.tmp / "ssh");
  ASSERT_TRUE(sshd.up()) << "sshd did not start";
  std::vector<std::string> remote = remoteProxyCommand(d);
  std::vector<std::string> clientEnv = {"HOME=" + d.home(), "PATH=/usr/bin:/bin"};

  json::object attach = {{"session_id", "s1"}, {"client_attachment_token", "tok"}, {"cols", 100}, {"rows", 30},
                         {"command", "i=0; while :; do i=$((i+1)); printf '\\033[33mTICK%s\\033[0m\\n' $i; sleep 0.1; done"}};
  int64_t pid = 0;
  {
    auto first = attach;
    first["attachment_id"] = "a1";
    rpcClient c("/usr/bin/ssh", sshd.sshArgs(remote), clientEnv);
    auto r = c.call(1, "pty.attach", first, 20s);
    ASSERT_TRUE(r && r->at("ok").as_bool()) << (r ? encodeJSON(*r) : "no answer over ssh");
    pid = r->at("result").at("pid").as_int64();
    EXPECT_NE(decodedOutput(c, "a1", "TICK3").find("TICK3"), std::string::npos);
    auto routers = d.routers();
    ASSERT_EQ(routers.size(), 1u);
    ::kill(routers[0], SIGKILL);
  }
  auto second = attach;
  second["attachment_id"] = "a2";
  second["require_existing"] = true;
  rpcClient c2("/usr/bin/ssh", sshd.sshArgs(remote), clientEnv);
  auto r = c2.call(1, "pty.attach", second, 20s);
  ASSERT_TRUE(r && r->at("ok").as_bool()) << (r ? encodeJSON(*r) : "no answer over the second ssh connection");
  EXPECT_EQ(r->at("result").at("pid").as_int64(), pid);
  std::string out = decodedOutput(c2, "a2", "\x1b[33mTICK");
  EXPECT_NE(out.find("\x1b[33mTICK"), std::string::npos) << out;
  ASSERT_EQ(d.routers().size(), 1u);
  EXPECT_EQ(d.holders().size(), 1u);
}
