// A real OpenSSH server on loopback with its own host key and one authorized client
// key, both made here; only this server is stopped afterwards.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/spawn.h"
#include "support/process.h"

namespace testsupport {

// Sets up an sshd for a test and builds the client arguments or configuration that reach it. The
// sshServer constructor picks a port the kernel reports as free, makes the keys, writes the
// configuration, starts sshd as a child and polls the port until it accepts connections. It does
// not report a failed start, so check up() before using sshArgs or clientConfig. The destructor
// signals only the child started here.
inline int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // The port in the bind was left at 0, which lets the kernel choose one; getsockname reads back
  // its choice.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool loopbackPortOpen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Succeeds only when something is listening, so it serves both as the readiness check and for
  // up().
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Expects a directory without earlier keys: copy_file throws if authorized_keys already exists.
// The files stay there after the server stops, so the caller owns the clean-up.
class sshServer {
 public:
  // extraConfig: more sshd_config lines (for example SetEnv for the sessions).
  explicit sshServer(const std::string& dir, const std::string& extraConfig = "")
      : dir_(dir), port_(freeLoopbackPort()) {
    using namespace std::chrono_literals;
    std::filesystem::create_directories(dir);
    std::filesystem::create_directories("/run/sshd");  // privilege separation directory
    runProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/host_key"});
    runProgram("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", dir + "/client_key"});
    // runProgram returns only after ssh-keygen has ended, so the public key is complete here. If
    // it could not be made, this copy throws.
    std::filesystem::copy_file(dir + "/client_key.pub", dir + "/authorized_keys");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // sshd reads it. For most keywords sshd keeps the first value it finds, so extraConfig, coming
    // last, adds settings rather than replacing those above.
    std::ofstream(dir + "/sshd_config") << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                        << "/host_key\nAuthorizedKeysFile " << dir
                                        << "/authorized_keys\nPidFile none\nStrictModes no\nUsePAM no\n"
                                           "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                           "PermitRootLogin prohibit-password\n"
                                        << extraConfig;
    yorbe::spawnOptions o;
    o.path = "/usr/sbin/sshd";
    // -D keeps sshd in the foreground; otherwise it would detach, and pid_ would not be the server
    // that the destructor has to stop. sshd also insists on being started by its absolute path.
    o.argv = {"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"};
    o.stderrFd = -1;
    auto pid = yorbe::spawnProcess(o);
    if (pid) pid_ = *pid;
    // Up to 200 tries with 20 ms between them, so about 4 seconds before giving up.
    for (int i = 0; i < 200 && !loopbackPortOpen(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~sshServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)yorbe::waitProcess(pid_);
    }
  }
  bool up() const { return pid_ > 0 && loopbackPortOpen(port_); }
  int port() const { return port_; }
  std::string clientKey() const { return dir_ + "/client_key"; }
  // ssh arguments that run command on this server.
  std::vector<std::string> sshArgs(const std::vector<std::string>& command) const {
    // -F /dev/null keeps the user's and the system's ssh configuration out of the test. The
    // command must follow the host, since ssh takes what comes after it as the remote command.
    std::vector<std::string> a = {"-F", "/dev/null", "-p", std::to_string(port_), "-i", clientKey(),
                                  "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                  "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "127.0.0.1"};
    a.insert(a.end(), command.begin(), command.end());
    return a;
  }
  // An ssh_config block that makes host alias reach this server.
  std::string clientConfig(const std::string& alias) const {
    return "Host " + alias + "\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  IdentityFile " +
           clientKey() +
           "\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n";
  }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

}  // namespace testsupport
