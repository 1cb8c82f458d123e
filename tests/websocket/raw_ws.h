// A byte-level WebSocket client for tests that must send what a well-behaved library
// never would: partial frames, trickled bytes, odd Host headers. Also a running
// `yorbed serve --ws` with a lease for a known token.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "common/fd.h"
#include "common/spawn.h"
#include "support/digest.h"
#include "support/process.h"

namespace wstest {

using namespace std::chrono_literals;
using clock_t_ = std::chrono::steady_clock;

// The server's lease holds only the SHA-256 of this value, while a client sends the value itself
// in its auth message.
inline constexpr const char* kToken = "the-real-token";

// `yorbed serve --ws` on a free loopback port, with a lasting lease for kToken on
// both endpoints.
class server {
 public:
  // The constructor reports no error. When the spawn fails or the listening line does not show up
  // in time, port stays 0, so a test must check port before it connects. SIGPIPE is ignored for
  // the whole test process.
  server() {
    ::signal(SIGPIPE, SIG_IGN);
    std::filesystem::create_directories(dir / "home");
    lease = dir / "lease.json";
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the server is started on it. The lease runs for an hour from now.
    std::ofstream(lease) << "{\"version\":1,\"token_sha256\":\"" << testsupport::sha256Hex(kToken)
                         << "\",\"expires_at_unix\":" << now.count() + 3600 << "}";
    yorbe::spawnOptions so;
    so.path = YORBED_BIN;
    so.argv = {YORBED_BIN, "serve",   "--ws",    "--listen", "127.0.0.1:0", "--auth-lease-file",
               lease,      "--shell", "/bin/sh", "--rpc-auth-lease-file", lease};
    so.env = std::vector<std::string>{"HOME=" + (dir / "home"), "PATH=/usr/bin:/bin", "SHELL=/bin/sh",
                                      "TERM=xterm-256color", "LANG=C.UTF-8"};
    std::string errPath = dir / "stderr.txt";
    yorbe::uniqueFd errFd(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    so.stderrFd = errFd.get();
    auto p = yorbe::spawnProcess(so);
    if (!p) return;
    pid = *p;
    // The server is told to listen on port 0, so the kernel picks the port and the log is the
    // place to learn it. 200 rounds of 50 ms give it about 10 s.
    for (int i = 0; i < 200 && port == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      auto err = yorbe::readFile(errPath);
      if (!err) continue;
      auto at = err->find("yorbed ws listening on 127.0.0.1:");
      // The newline must be there too, or a half-written line could yield a cut port, such as 4312
      // for 43127. 33 is the length of the text searched for.
      if (at != std::string::npos && err->find('\n', at) != std::string::npos)
        port = std::atoi(err->c_str() + at + 33);
    }
  }
  // The check on pid matters: after a failed spawn it is still -1, and kill with -1 signals every
  // process the user may signal. Waiting after the kill reaps the child.
  ~server() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)yorbe::waitProcess(pid);
    }
  }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port); }
  // Threads of the server process, from /proc.
  int threads() const {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The count follows the 8 characters of "Threads:", and atoi skips the white space between.
    // The result is -1 when the status file cannot be read or has no such line.
    while (std::getline(f, line))
      if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
  }

  testsupport::tempDir dir;
  std::string lease;
  pid_t pid = -1;
  int port = 0;
};

// One client frame (masked, as clients must), with the given first byte.
inline std::string frame(unsigned char first, std::string_view payload, bool masked = true) {
  std::string f;
  f += static_cast<char>(first);
  unsigned char m = masked ? 0x80 : 0;
  // The length takes the shortest of three forms. With the mask bit set, 5 bytes give the single
  // byte 0x85, and 300 bytes give 0xfe 0x01 0x2c, the marker 126 and then a big-endian 16-bit
  // length.
  if (payload.size() < 126) {
    f += static_cast<char>(m | payload.size());
  } else if (payload.size() < 65536) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  } else {
    f += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  // The key travels in the frame, so the server can unmask with whatever value is used here. A
  // fixed one keeps the bytes the same from run to run.
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  if (masked) f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}
// 0x81 is the final-fragment bit plus opcode 1, a whole text message in one frame.
inline std::string textFrame(std::string_view payload) { return frame(0x81, payload); }

// The token is spliced in without JSON escaping, so a quote or backslash in it would change the
// message.
inline std::string authJSON(const std::string& token) {
  return "{\"type\":\"auth\",\"token\":\"" + token + "\"}";
}

struct serverFrame {
  int opcode = -1;  // -1: the connection ended (or the wait ran out) first
  std::string payload;
  bool timedOut = false;
  // The code is the first two payload bytes, high byte first: 0x03 0xe8 gives 3 * 256 + 232 =
  // 1000. A close frame without a code gives 0.
  int closeCode() const {
    return payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1])
                               : 0;
  }
  std::string closeReason() const { return payload.size() > 2 ? payload.substr(2) : ""; }
};

// Call connectTo first, then upgrade, then readFrame. buf_ carries received but unused bytes from
// one call to the next, since one read may hold the response head together with the first frames.
class client {
 public:
  bool connectTo(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without TCP_NODELAY the kernel may hold small writes back and merge them, which would undo
    // the trickling that tests rely on.
    int one = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  // Sends the upgrade request and reads the response head; its HTTP status, or -1
  // when the connection ended first.
  int upgrade(const std::string& path, const std::string& host, const std::string& extraHeaders = "",
              std::chrono::milliseconds limit = 20s) {
    // extraHeaders goes right before the final blank line, so each header in it must end with its
    // own CRLF.
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "Sec-WebSocket-Version: 13\r\n" +
                      extraHeaders + "\r\n";
    if (!send(req)) return -1;
    auto deadline = clock_t_::now() + limit;
    while (buf_.find("\r\n\r\n") == std::string::npos)
      if (!fill(deadline)) return -1;
    auto end = buf_.find("\r\n\r\n");
    head_ = buf_.substr(0, end);
    // Only the head is dropped; what follows it is already frame data and stays for readFrame.
    buf_.erase(0, end + 4);
    // The status starts after the 9 characters of "HTTP/1.1 ".
    return head_.size() > 12 ? std::atoi(head_.c_str() + 9) : -1;
  }
  // The kernel may take only part of the bytes, so the rest is sent again until none is left. On
  // false, some of them may already have gone out.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next whole frame from the server.
  serverFrame readFrame(std::chrono::milliseconds limit = 20s) {
    serverFrame f;
    auto deadline = clock_t_::now() + limit;
    for (;;) {
      // The header is parsed afresh after each read, and nothing leaves buf_ until the whole frame
      // is there.
      if (buf_.size() >= 2) {
        size_t len = static_cast<unsigned char>(buf_[1]) & 0x7f, hdr = 2;
        if (len == 126 && buf_.size() >= 4) {
          len = (static_cast<unsigned char>(buf_[2]) << 8) | static_cast<unsigned char>(buf_[3]);
          hdr = 4;
        } else if (len == 127 && buf_.size() >= 10) {
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf_[2 + i]);
          hdr = 10;
        }
        // When the extended length has not fully arrived, len is still the marker 126 or 127 and
        // hdr is 2, so this test fails and more is read. For 0x81 0x7e 0x01 0x2c, len is 300, hdr
        // is 4, and 304 bytes are needed.
        if ((len < 126 || hdr > 2) && buf_.size() >= hdr + len) {
          f.opcode = static_cast<unsigned char>(buf_[0]) & 0x0f;
          f.payload = buf_.substr(hdr, len);
          buf_.erase(0, hdr + len);
          return f;
        }
      }
      if (!fill(deadline)) {
        f.timedOut = clock_t_::now() >= deadline;
        return f;
      }
    }
  }
  // Skips frames until a close frame or the end of the connection.
  serverFrame readUntilClose(std::chrono::milliseconds limit = 20s) {
    auto deadline = clock_t_::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now());
      // The limit covers all skipped frames together, so each call gets just the time that is
      // left.
      auto f = readFrame(std::max(left, 1ms));
      if (f.opcode == 8 || f.opcode == -1) return f;
    }
  }
  // Waits for the end of the connection; true when it ended within the limit.
  bool waitEnd(std::chrono::milliseconds limit = 20s) {
    auto deadline = clock_t_::now() + limit;
    for (;;) {
      buf_.clear();
      if (!fill(deadline)) return clock_t_::now() < deadline;
    }
  }
  const std::string& head() const { return head_; }
  int fd() const { return fd_.get(); }

 private:
  // Does one wait and one read, appending to buf_. False stands for a timeout, the peer's end of
  // stream and a socket error alike.
  bool fill(clock_t_::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now());
    if (left <= 0ms) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  yorbe::uniqueFd fd_;
  std::string buf_, head_;
};

// A raw HTTP exchange on a new connection; the whole response, or "" when the
// connection was closed without one.
inline std::string httpExchange(int port, const std::string& request, std::chrono::milliseconds limit = 20s) {
  client c;
  if (!c.connectTo(port) || !c.send(request)) return {};
  std::string out;
  auto deadline = clock_t_::now() + limit;
  // Nothing here parses a length, so the loop runs until the peer closes or the limit is reached,
  // and what came so far is returned either way.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now());
    if (left <= 0ms) return out;
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char tmp[4096];
    ssize_t n = ::recv(c.fd(), tmp, sizeof tmp, 0);
    if (n <= 0) return out;
    out.append(tmp, static_cast<size_t>(n));
  }
}

inline std::string healthz(int port) {
  // "Connection: close" asks the server to end the connection after its answer, which is what lets
  // httpExchange return before its limit.
  return httpExchange(port, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

}  // namespace wstest
