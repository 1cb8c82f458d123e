// A client that reads slowly (2 MB/s by default) while its session prints a whole
// file through the persistent chain (proxy -> router -> holder -> keeper), beside a
// client that reads as fast as it can and marks the end of the burst. Reports how
// long after the burst's end the slow client's screen equals the session's, what it
// received, how often the router caught it up, and whether its terminal (fed into
// our model) ends equal to the session's screen and scrollback.
//
//   bench_slow_client [FILE] [MB/s]     (YORBE_BENCH_YORBED: the yorbed to run)
// FILE defaults to $YORBE_BENCH_DIR/sgr-200MB.txt (or /tmp/sgr-200MB.txt); without
// it a 100 MB file of numbered lines is written first.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/spawn.h"
#include "terminal/pty_model.h"

using namespace yorbe;
using clk = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct proc {
  pid_t pid = -1;
  uniqueFd in, out;
  std::string buf;
  size_t pos = 0;

  proc(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    auto i = makePipe();
    auto o = makePipe();
    spawnOptions so;
    // YORBE_BENCH_YORBED runs another build (to compare two in one sitting).
    const char* bin = std::getenv("YORBE_BENCH_YORBED");
    so.path = bin && *bin ? bin : YORBED_BIN;
    so.argv = {so.path};
    so.argv.insert(so.argv.end(), args.begin(), args.end());
    so.env = env;
    so.stdinFd = i->read.get();
    so.stdoutFd = o->write.get();
    pid = *spawnProcess(so);
    in = std::move(i->write);
    out = std::move(o->read);
  }
  ~proc() {
    in.reset();
    ::kill(pid, SIGKILL);
    (void)waitProcess(pid);
  }
  void send(const std::string& line) { (void)writeAll(in.get(), line + "\n"); }
  // Next line without its LF; empty at end of output. Reads at most `chunk` bytes
  // at a time, so that a paced reader really leaves the rest in the pipe.
  std::optional<std::string> line(size_t chunk = 1 << 20) {
    for (;;) {
      auto nl = buf.find('\n', pos);
      if (nl != std::string::npos) {
        std::string l = buf.substr(pos, nl - pos);
        pos = nl + 1;
        return l;
      }
      buf.erase(0, pos);
      pos = 0;
      size_t old = buf.size();
      buf.resize(old + chunk);
      ssize_t n = ::read(out.get(), buf.data() + old, chunk);
      buf.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return std::nullopt;
    }
  }
};

std::string field(const json::object& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : std::string();
}

std::string attachLine(int id, const std::string& aid, const std::string& command, bool requireExisting) {
  json::object p{{"session_id", "burst"}, {"attachment_id", aid}, {"client_attachment_token", "t-" + aid},
                 {"cols", 80},            {"rows", 24}};
  if (!command.empty()) p["command"] = command;
  if (requireExisting) p["require_existing"] = true;
  return encodeJSON(json::object{{"id", id}, {"method", "pty.attach"}, {"params", p}});
}

bool shows(const ptyModel& m, const std::string& text) {
  for (int y = 0; y < m.rows(); ++y)
    if (m.screenLineText(y).find(text) != std::string::npos) return true;
  return false;
}

// The daemons of this run's slot (router, holder, keepers), by pid.
std::vector<pid_t> slotProcesses(const std::string& slot) {
  std::vector<pid_t> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    for (auto& c : cmd)
      if (c == '\0') c = ' ';
    if (cmd.find("--slot " + slot + " ") != std::string::npos || cmd.ends_with("--slot " + slot + " "))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

size_t countOf(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const char* dirEnv = std::getenv("YORBE_BENCH_DIR");
  std::string file = argc > 1 ? argv[1] : std::string(dirEnv ? dirEnv : "/tmp") + "/sgr-200MB.txt";
  const double rate = (argc > 2 ? std::atof(argv[2]) : 2.0) * 1e6;
  fs::path home = fs::temp_directory_path() / ("bench-slow-" + std::to_string(::getpid()));
  fs::create_directories(home / "sock");
  if (!fs::exists(file)) {
    file = (home / "lines.txt").string();
    std::ofstream f(file);
    for (int i = 0; f.tellp() < 100'000'000; ++i) f << "line " << i << " of the burst, with some padding text\n";
  }
  const double fileMB = static_cast<double>(fs::file_size(file)) / 1e6;
  std::vector<std::string> env = {"HOME=" + home.string(), "YORBE_REMOTE_DAEMON_SOCKET_DIR=" + (home / "sock").string(),
                                  "PATH=/usr/bin:/bin", "SHELL=/bin/sh", "LANG=C.UTF-8"};
  const std::string slot = "slow" + std::to_string(::getpid());
  std::vector<std::string> args = {"serve", "--stdio", "--persistent", "--slot", slot};
  const std::string command = "sleep 1; cat " + file + "; printf '\\033[0m\\r\\nEND-OF-BURST'; sleep 600";

  proc fast(args, env), slow(args, env);
  fast.send(attachLine(1, "fast", command, false));
  slow.send(attachLine(1, "slow", command, false));
  const auto t0 = clk::now();
  std::atomic<double> fastEnd{-1};
  std::thread fastReader([&] {
    std::string tail;
    while (auto l = fast.line()) {
      auto v = parseJSON(*l);
      if (!v || !v->is_object() || field(v->get_object(), "event") != "pty.data") continue;
      tail += base64Decode(field(v->get_object(), "data_base64")).value_or("");
      if (tail.find("END-OF-BURST") != std::string::npos) {
        fastEnd = std::chrono::duration<double>(clk::now() - t0).count();
        return;
      }
      if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    }
  });

  ptyModel client(80, 24);
  client.setScrollbackCap(16384);
  size_t received = 0;
  int exits = 0;
  double slowEnd = -1;
  const auto paceStart = clk::now();
  while (auto l = slow.line(64 << 10)) {
    auto v = parseJSON(*l);
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    std::string ev = field(o, "event");
    if (ev == "pty.exit") ++exits;
    if (ev != "pty.data") continue;
    auto data = base64Decode(field(o, "data_base64")).value_or("");
    client.write(data);
    received += data.size();
    if (shows(client, "END-OF-BURST")) {
      slowEnd = std::chrono::duration<double>(clk::now() - t0).count();
      break;
    }
    // Pace to the rate: sleep until the bytes taken so far are due.
    auto due = paceStart + std::chrono::duration_cast<clk::duration>(
                               std::chrono::duration<double>(static_cast<double>(received) / rate));
    std::this_thread::sleep_until(due);
  }
  fastReader.join();

  // The session's own state, as a new client's replay draws it.
  proc ref(args, env);
  ref.send(attachLine(1, "ref", "", true));
  std::string replay;
  while (!replay.ends_with("\x1b[?2026l")) {
    auto l = ref.line();
    if (!l) break;
    auto v = parseJSON(*l);
    if (v && v->is_object() && field(v->get_object(), "event") == "pty.data")
      replay += base64Decode(field(v->get_object(), "data_base64")).value_or("");
  }
  ptyModel session(80, 24);
  session.setScrollbackCap(16384);
  session.write(replay);
  bool equal = client.scrollbackLines() == session.scrollbackLines();
  for (size_t i = 0; equal && i < session.scrollbackLines(); ++i)
    equal = client.scrollbackLineText(i) == session.scrollbackLineText(i);
  for (int y = 0; equal && y < session.rows(); ++y) equal = client.screenLineText(y) == session.screenLineText(y);
  if (!equal) {
    // Where the two first part, to tell a missing piece from a doubled one.
    std::printf("client: %zu scrollback lines, session: %zu\n", client.scrollbackLines(), session.scrollbackLines());
    size_t n = std::min(client.scrollbackLines(), session.scrollbackLines());
    for (size_t i = 0; i < n; ++i)
      if (client.scrollbackLineText(i) != session.scrollbackLineText(i)) {
        std::printf("first differing scrollback line %zu:\n  client:  %.100s\n  session: %.100s\n", i,
                    client.scrollbackLineText(i).c_str(), session.scrollbackLineText(i).c_str());
        break;
      }
    for (int y = 0; y < session.rows(); ++y)
      if (client.screenLineText(y) != session.screenLineText(y)) {
        std::printf("first differing screen row %d:\n  client:  %.100s\n  session: %.100s\n", y,
                    client.screenLineText(y).c_str(), session.screenLineText(y).c_str());
        break;
      }
  }

  std::string log;
  for (auto& e : fs::recursive_directory_iterator(home / ".yorbe" / "daemon")) {
    if (e.path().filename() != "daemon.log") continue;
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    log += ss.str();
  }
  std::printf("file %s (%.0f MB), slow client at %.1f MB/s\n", fs::path(file).filename().c_str(), fileMB, rate / 1e6);
  std::printf("burst end seen by the fast client: %.2f s after attach\n", fastEnd.load());
  std::printf("slow client shows the end:         %.2f s after attach (%.0f ms after the fast one)\n", slowEnd,
              (slowEnd - fastEnd.load()) * 1000);
  std::printf("slow client received %.1f MB (%.1f%% of the file), %zu catch-ups, %d pty.exit\n",
              static_cast<double>(received) / 1e6, static_cast<double>(received) / 1e4 / fileMB,
              countOf(log, "pty: client caught up session=burst attachment=slow"), exits);
  std::printf("its screen and %zu scrollback lines equal the session's: %s\n", session.scrollbackLines(),
              equal ? "yes" : "NO");

  ref.send(R"({"id":2,"method":"pty.close","params":{"session_id":"burst"}})");
  (void)ref.line();
  for (pid_t p : slotProcesses(slot)) ::kill(p, SIGKILL);
  std::error_code ec;
  fs::remove_all(home, ec);
  return equal && exits == 0 ? 0 : 1;
}
