// The real transport: an OpenSSH server on loopback, `ssh` running the proxy, and a
// session that survives the SSH connection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "common/base64.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool portOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// sshd with its own host key and one authorized key, both made here.
class sshServer {
 public:
  explicit sshServer(const std::string& dir) : dir_(dir), port_(freePort()) {
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories("/run/sshd");  // privilege separation directory
    run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
    run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/client_key"});
    std::filesystem::copy_file(dir + "/client_key.pub", dir + "/authorized_keys");
    std::ofstream(dir + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                        << "/host_key\nAuthorizedKeysFile " << dir
                                        << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\n";
    spawnOptions o;
    o.path = "/usr/sbin/sshd";
    o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
    o.stderrFd = -1;
    auto pid = spawnProcess(o);
    if (pid) pid_ = *pid;
    for (int i = 0; i < 200 && !portOpen(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~sshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)waitProcess(pid_);
    }
  }
  bool up() const { return pid_ > 0 && portOpen(port_); }
  // ssh arguments that run command on this server.
  std::vector<std::string> sshArgs(const std::vector<std::string>& command) const {
    std::vector<std::string> a = {"-F", "/dev/null", "-p", std::to_string(port_), "-i", dir_ + "/client_key",
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "127.0.0.1"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }

 private:
  static void run(const std::string& prog, const std::vector<std::string>& args) {
    testsupport::runProgram(prog, args);
  }
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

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
