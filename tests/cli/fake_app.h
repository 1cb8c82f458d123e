// A scripted stand-in for the app's control socket, and a runner for the built
// `yorbe`. The fake listens on a unix socket or on 127.0.0.1 TCP, hands every
// accepted connection to the test's script and records what it was sent.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fd.h"
#include "common/json.h"
#include "common/spawn.h"

namespace yorbe::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A temporary directory removed at the end of the test.
class tempDir {
 public:
  tempDir() {
    std::string tmpl = (fs::temp_directory_path() / "yorbe-cli-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (!p) throw std::runtime_error("mkdtemp failed");
    path_ = p;
  }
  ~tempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeTextFile(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid()) << path;
  ASSERT_TRUE(writeAll(fd.get(), content).has_value());
}

// One accepted connection, seen from the fake app.
class fakeConn {
 public:
  explicit fakeConn(uniqueFd fd) : fd_(std::move(fd)) {}

  // A line without its newline; nullopt on end of stream, error or time-out.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      struct pollfd p{fd_.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n <= 0) continue;
      char tmp[4096];
      ssize_t r = ::read(fd_.get(), tmp, sizeof tmp);
      if (r <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }
  void write(std::string_view data) { (void)writeAll(fd_.get(), data); }
  // Waits until the peer closes (or the limit passes); true when it closed.
  bool waitClosed(std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      struct pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t r = ::read(fd_.get(), tmp, sizeof tmp);
      if (r <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(r));
    }
  }
  const std::string& pending() const { return buf_; }
  int fd() const { return fd_.get(); }

 private:
  uniqueFd fd_;
  std::string buf_;
};

class fakeApp {
 public:
  using script = std::function<void(fakeConn&, fakeApp&)>;

  // Unix socket at path.
  static std::unique_ptr<fakeApp> onUnix(const std::string& path) {
    auto f = std::unique_ptr<fakeApp>(new fakeApp());
    uniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    ::unlink(path.c_str());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0)
      throw std::runtime_error("unix listen failed");
    f->addr_ = path;
    f->listen_ = std::move(fd);
    f->start();
    return f;
  }
  // 127.0.0.1 on a free port.
  static std::unique_ptr<fakeApp> onTCP() {
    auto f = std::unique_ptr<fakeApp>(new fakeApp());
    uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("tcp listen failed");
    f->port_ = ntohs(sa.sin_port);
    f->addr_ = "127.0.0.1:" + std::to_string(f->port_);
    f->listen_ = std::move(fd);
    f->start();
    return f;
  }

  ~fakeApp() {
    stop_ = true;
    ::shutdown(listen_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
  }

  const std::string& addr() const { return addr_; }
  int port() const { return port_; }

  void setScript(script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  // Lines the scripts recorded, in arrival order.
  void record(std::string line) {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
    connections_ = 0;
  }
  int connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }
  bool stopping() const { return stop_; }

 private:
  fakeApp() = default;

  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        struct pollfd p{listen_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        script s;
        {
          std::lock_guard lk(mu_);
          ++connections_;
          s = script_;
        }
        fakeConn conn{uniqueFd(c)};
        if (s) s(conn, *this);
      }
    });
  }

  uniqueFd listen_;
  std::string addr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  script script_;
  std::vector<std::string> lines_;
  int connections_ = 0;
};

// Scripts.

// Reads the request line, records it and answers with one line.
inline fakeApp::script answerLine(std::string reply) {
  return [reply](fakeConn& c, fakeApp& app) {
    auto line = c.readLine();
    if (!line) return;
    app.record(*line);
    c.write(reply);
  };
}

// Keeps a connection open without answering until the peer closes or the fake stops.
inline void holdOpen(fakeConn& c, fakeApp& app) {
  while (!app.stopping())
    if (c.waitClosed(100ms)) return;
}

inline std::string hexOf(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// The MAC a correct client sends, computed independently of the code under test.
inline std::string expectedMAC(const std::string& keyHex, const std::string& relayID, const std::string& nonce,
                               int version) {
  std::string key;
  for (size_t i = 0; i + 1 < keyHex.size(); i += 2) key += static_cast<char>(std::stoi(keyHex.substr(i, 2), nullptr, 16));
  std::string msg = "relay_id=" + relayID + "\nnonce=" + nonce + "\nversion=" + std::to_string(version);
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return hexOf(out, len);
}

// A relay in front of the app: challenge, check the MAC, then run inner. Lines that
// reach the app after a successful authentication are recorded by inner; the
// client's auth response is recorded with the prefix "auth:".
struct relayOptions {
  std::string relayID = "relay-1";
  std::string tokenHex = "00112233445566778899aabbccddeeff";
  std::string challenge;  // empty: the standard challenge with nonce "n0nce"
  std::string result;     // empty: {"ok":true} when the MAC matches, else {"ok":false}
};

inline fakeApp::script relay(relayOptions opt, fakeApp::script inner) {
  return [opt, inner](fakeConn& c, fakeApp& app) {
    std::string nonce = "n0nce";
    c.write(opt.challenge.empty() ? R"({"nonce":")" + nonce + R"(","protocol":"yorbe-relay-auth","relay_id":")" +
                                        opt.relayID + R"(","version":1})" "\n"
                                  : opt.challenge);
    // A challenge cut off before its newline is followed by a close.
    if (!opt.challenge.empty() && !opt.challenge.ends_with("\n")) return;
    auto resp = c.readLine();
    if (!resp) return;
    app.record("auth:" + *resp);
    bool good = false;
    if (auto v = parseJSON(*resp); v && v->is_object()) {
      auto* mac = v->get_object().if_contains("mac");
      auto* id = v->get_object().if_contains("relay_id");
      good = mac && id && mac->is_string() && id->is_string() && id->get_string() == opt.relayID &&
             mac->get_string() == expectedMAC(opt.tokenHex, opt.relayID, nonce, 1);
    }
    c.write(!opt.result.empty() ? opt.result : good ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
    if (good && opt.result.empty()) inner(c, app);
  };
}

struct runResult {
  int code = -1;
  std::string out, err;
  std::chrono::milliseconds elapsed{0};
};

// Environment for a run: a temp HOME and nothing from the caller's YORBE_* variables.
inline std::vector<std::string> baseEnv(const std::string& home) {
  return {"HOME=" + home, "PATH=/usr/bin:/bin", "LANG=C"};
}

// Runs the built yorbe with exactly env; kills it after limit.
inline runResult runYorbe(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          std::chrono::milliseconds limit = 30000ms, const char* bin = YORBE_BIN,
                          const char* argv0 = "yorbe") {
  runResult r;
  auto out = makePipe();
  auto err = makePipe();
  if (!out || !err) return r;
  spawnOptions o;
  o.path = bin;
  o.argv = {argv0};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env;
  o.stdoutFd = out->write.get();
  o.stderrFd = err->write.get();
  auto start = std::chrono::steady_clock::now();
  auto pid = spawnProcess(o);
  if (!pid) {
    ADD_FAILURE() << "spawn: " << pid.error().msg;
    return r;
  }
  out->write.reset();
  err->write.reset();
  bool outOpen = true, errOpen = true;
  auto deadline = start + limit;
  while (outOpen || errOpen) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      ::kill(*pid, SIGKILL);
      ADD_FAILURE() << "yorbe did not finish in time";
      break;
    }
    struct pollfd p[2] = {{outOpen ? out->read.get() : -1, POLLIN, 0}, {errOpen ? err->read.get() : -1, POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    if (p[0].revents) {
      ssize_t n = ::read(out->read.get(), buf, sizeof buf);
      if (n <= 0) outOpen = false; else r.out.append(buf, static_cast<size_t>(n));
    }
    if (p[1].revents) {
      ssize_t n = ::read(err->read.get(), buf, sizeof buf);
      if (n <= 0) errOpen = false; else r.err.append(buf, static_cast<size_t>(n));
    }
  }
  auto w = waitProcess(*pid);
  r.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (w) r.code = w->exitCode;
  return r;
}

// The request line the CLI sent, decoded; fails the test when it is not a v2 request
// in the exact wire form (sorted keys, 16-hex id).
inline json::object decodeRequest(const std::string& line) {
  auto v = parseJSON(line);
  if (!v || !v->is_object()) {
    ADD_FAILURE() << "request is not a JSON object: " << line;
    return {};
  }
  auto& o = v->get_object();
  auto* id = o.if_contains("id");
  EXPECT_TRUE(id && id->is_string() && id->get_string().size() == 16 &&
              std::string_view(id->get_string()).find_first_not_of("0123456789abcdef") == std::string_view::npos)
      << line;
  EXPECT_EQ(o.size(), 3u) << line;
  // The line is exactly our own compact sorted encoding of what it holds.
  EXPECT_EQ(encodeJSON(*v), line);
  return o;
}

}  // namespace yorbe::testing
