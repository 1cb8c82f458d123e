// Gathers and prints the state of one slot. Process ids come from /proc: a daemon is
// the process of the user whose command line names the role and the slot and that
// holds the role's lock file open (the daemons keep it open, locked, for their life).
#include "attach/slot_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "attach/session_table.h"
#include "common/fd.h"
#include "common/file_digest.h"
#include "common/socket.h"
#include "common/strings.h"
#include "holder/holder_client.h"
#include "holder/holder_protocol.h"
#include "persistent/daemon_auth.h"
#include "persistent/slot_paths.h"

namespace yorbe {

namespace {

using namespace std::chrono_literals;

std::vector<std::string> listDir(const std::string& dir) {
  // A directory that cannot be opened reads as empty, so callers can loop over it without a check.
  // Sorting keeps the order of the report independent of readdir.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

bool isDir(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a symbolic link to a directory does not count as one.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string cmdline(int pid) {
  auto t = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  if (!t) return {};
  std::string s = *t;
  // The kernel separates the arguments with NUL bytes. As spaces they let lockHolders search the
  // whole command line as text.
  for (auto& c : s)
    if (c == '\0') c = ' ';
  return s;
}

// Lock file path -> pid of the daemon holding it open, over the processes of this
// user whose command line is a daemon of the slot.
std::map<std::string, int> lockHolders(const std::string& slot) {
  std::map<std::string, int> out;
  // The closing space keeps slot "dev" from matching "--slot dev2". The space added to cmd below
  // lets the argument match at the very end of the line too.
  const std::string slotArg = "--slot " + slot + " ";
  for (const auto& name : listDir("/proc")) {
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = std::stoi(name);
    struct stat st;
    // A process may end between the directory listing and this call; it is then skipped like
    // another user's process.
    if (::stat(("/proc/" + name).c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
    std::string cmd = cmdline(pid) + " ";
    if (cmd.find(" serve ") == std::string::npos || cmd.find(slotArg) == std::string::npos) continue;
    const std::string fdDir = "/proc/" + name + "/fd";
    for (const auto& fd : listDir(fdDir)) {
      char buf[PATH_MAX];
      // readlink adds no terminator, so the target is built from the returned length.
      ssize_t n = ::readlink((fdDir + "/" + fd).c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string target(buf, static_cast<size_t>(n));
      // emplace keeps the first process found for a path. The link of a deleted file ends in "
      // (deleted)", so a lock file that was removed is not matched.
      if (target.size() > 5 && target.compare(target.size() - 5, 5, ".lock") == 0) out.emplace(target, pid);
    }
  }
  return out;
}

long long uptimeOf(int pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto up = readFile("/proc/uptime");
  // -1 stands for an unknown uptime throughout: uptimeText prints it as "?" and processJSON writes
  // null.
  if (!stat || !up) return -1;
  // The command name stands in parentheses and may itself contain spaces or ")", so only the last
  // ")" marks where the plain fields begin.
  size_t paren = stat->rfind(')');
  if (paren == std::string::npos) return -1;
  // Fields after the command name start with the state (field 3); the start time is field 22.
  std::vector<std::string> f;
  size_t pos = paren + 2;
  while (pos < stat->size()) {
    size_t sp = stat->find(' ', pos);
    if (sp == std::string::npos) sp = stat->size();
    f.push_back(stat->substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (f.size() < 20) return -1;
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return -1;
  // f[0] is field 3, so field 22 is f[19], counted in clock ticks since boot. With 100 ticks a
  // second, 50000 means a start at 500 s; an uptime of 800.5 s then gives 300.
  double started = std::stod(f[19]) / static_cast<double>(ticks);
  double now = std::stod(*up);
  return std::max(0LL, static_cast<long long>(now - started));
}

// Fingerprints by executable identity, so that many keepers of one build hash once.
class fingerprints {
 public:
  // stat follows the exe link to the file the process really runs, even after another build took
  // its path. Device, inode, size and modification time form the cache key; an exe that cannot be
  // examined gives an empty fingerprint, shown as "?".
  std::string of(int pid) {
    std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat st;
    if (::stat(exe.c_str(), &st) != 0) return {};
    std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
                     ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    auto it = known_.find(id);
    if (it != known_.end()) return it->second;
    return known_[id] = fileSha256Hex(exe);
  }

 private:
  std::map<std::string, std::string> known_;
};

void describeProcess(slotProcess& p, int pid, fingerprints& fp) {
  p.pid = pid;
  p.uptimeSec = uptimeOf(pid);
  p.buildSha256 = fp.of(pid);
}

// One request line to a router and its response line.
result<json::object> routerCall(int fd, const std::string& line) {
  if (auto st = setDeadline(fd, 5000ms); !st) return std::unexpected(st.error());
  if (auto st = socketWriteAll(fd, line + "\n"); !st) return std::unexpected(st.error());
  std::string got;
  char buf[65536];
  // The answer may arrive in pieces, so reading goes on until a newline is seen. Bytes after the
  // first newline are ignored, which is enough because each connection carries one request.
  while (got.find('\n') == std::string::npos) {
    auto n = socketRead(fd, buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return fail("the router closed the connection");
    got.append(buf, *n);
    // Checked after each read, so a router that never sends a newline cannot make the buffer grow
    // without end.
    if (got.size() > 64 * 1024 * 1024) return fail("the router's answer is too long");
  }
  auto v = parseJSON(std::string_view(got).substr(0, got.find('\n')));
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return fail("the router's answer is not an object");
  return v->get_object();
}

long long intField(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  return jsonIntegral(it->value()).value_or(0);
}

struct routerView {
  int clients = 0;
  std::optional<long long> idleMs;
};

// The router's sessions: clients and time since the last one left.
void readRouterSessions(const slotProcess& r, std::map<std::string, routerView>& views,
                        std::vector<std::string>& problems) {
  // A failure at any of the steps up to the "result" check adds one line to problems and returns,
  // so one router that does not answer leaves the rest of the report intact.
  auto token = readPersistentDaemonTokenFile(r.dir + "/auth.token");
  if (!token) {
    problems.push_back("router " + std::to_string(r.pid) + ": token in " + r.dir + ": " + token.error().msg);
    return;
  }
  auto conn = dialPersistentDaemon(r.socketPath, *token);
  if (!conn) {
    problems.push_back("router " + std::to_string(r.pid) + " does not answer on " + r.socketPath + ": " +
                       conn.error().msg);
    return;
  }
  auto res = routerCall(conn->get(), R"({"id":1,"method":"pty.list"})");
  if (!res) {
    problems.push_back("router " + std::to_string(r.pid) + ": pty.list: " + res.error().msg);
    return;
  }
  auto result = res->find("result");
  if (result == res->end() || !result->value().is_object()) {
    problems.push_back("router " + std::to_string(r.pid) + ": pty.list failed");
    return;
  }
  auto sessions = result->value().get_object().find("sessions");
  if (sessions == result->value().get_object().end() || !sessions->value().is_array()) return;
  for (const auto& v : sessions->value().get_array()) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    auto id = o.find("session_id");
    if (id == o.end() || !id->value().is_string()) continue;
    auto& view = views[std::string(id->value().get_string())];
    int clients = static_cast<int>(intField(o, "attachment_count"));
    // Several routers can know the same session, so their client counts add up.
    view.clients += clients;
    if (clients == 0) {
      long long idle = intField(o, "unattached_for_ms");
      // Keeps the shortest idle time, that of the client that left last. If two routers without
      // clients report 90000 and 30000 ms, the session has been idle for 30000.
      if (!view.idleMs || idle < *view.idleMs) view.idleMs = idle;
    }
  }
}

std::string formatBytes(int64_t n) {
  char buf[64];
  // Whole bytes below 1024, one decimal above: 1536 gives "1.5 KiB".
  if (n < 1024) std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else if (n < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
  else if (n < 1024LL * 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1024 * 1024));
  else std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1024.0 * 1024 * 1024));
  return buf;
}

std::string table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t c = 0; c < r.size(); ++c) {
      // Widths grow as longer rows appear, so rows need not have the same number of cells.
      if (width.size() <= c) width.push_back(0);
      width[c] = std::max(width[c], r[c].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line = indent;
    for (size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      if (c + 1 < r.size()) line += std::string(width[c] - r[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

std::string shortSha(const std::string& sha) { return sha.empty() ? "?" : sha.substr(0, 12); }

std::string uptimeText(long long s) { return s < 0 ? "?" : formatIdleDuration(s * 1000); }

// Ids with control characters are shown quoted, so a report never drives the terminal.
std::string printable(std::string_view id) {
  for (unsigned char c : id)
    if (c < 0x20 || c == 0x7f) return quoteString(id);
  return std::string(id);
}

json::value processJSON(const slotProcess& p) {
  json::object o{{"pid", p.pid},
                 {"build_sha256", p.buildSha256},
                 {"dir", p.dir},
                 {"log", p.logPath}};
  // An unknown uptime stays in the object as null, while an empty socket, version or session id is
  // left out altogether.
  if (p.uptimeSec >= 0) o["uptime_s"] = p.uptimeSec;
  else o["uptime_s"] = nullptr;
  if (!p.socketPath.empty()) o["socket"] = p.socketPath;
  if (!p.version.empty()) o["version"] = p.version;
  if (!p.sessionID.empty()) o["session_id"] = p.sessionID;
  return o;
}

}  // namespace

// Collects what can be found and records each obstacle as text in problems, so the caller gets a
// partial picture instead of an error. Locks are scanned first because every later step finds its
// process through them. The holder is asked before the keepers are read, since its answer decides
// whether their meta files must supply the sessions. The routers are queried last, and only add
// clients and idle times to sessions already known.
slotStatus collectSlotStatus(const std::string& slot) {
  slotStatus s;
  s.slot = slot;
  auto root = persistentDaemonRoot();
  if (!root) {
    s.problems.push_back(root.error().msg);
    return s;
  }
  s.root = *root;
  if (!isDir(s.root)) {
    s.problems.push_back("nothing has run here: the daemon root " + s.root + " does not exist");
    return s;
  }
  auto holderPaths = holderPathsForSlot(slot);
  if (!holderPaths) {
    s.problems.push_back(holderPaths.error().msg);
    return s;
  }
  // One pass over /proc serves all the lookups below, so routers, holder and keepers are judged by
  // the same snapshot.
  const auto locks = lockHolders(slot);
  auto lockPid = [&](const std::string& path) {
    char real[PATH_MAX];
    // The links in /proc name resolved paths, so the path is resolved before the lookup; if that
    // fails it is tried as given. 0 means that no daemon of this slot holds the file.
    auto it = locks.find(::realpath(path.c_str(), real) ? std::string(real) : path);
    return it == locks.end() ? 0 : it->second;
  };
  fingerprints fp;

  // Routers: one directory per build that has served this slot.
  for (const auto& comp : listDir(s.root)) {
    // These two names under the root belong to the other roles and are not builds.
    if (comp == "holder" || comp == "keeper") continue;
    std::string dir = s.root + "/" + comp + "/" + slot;
    if (!isDir(dir)) continue;
    int pid = lockPid(dir + "/daemon.lock");
    // A directory whose lock nobody holds was left by a router that has ended. That is normal
    // after a change of build, so it is not reported as a problem.
    if (pid == 0) continue;
    slotProcess r;
    r.role = "router";
    r.version = comp;
    r.dir = dir;
    r.logPath = dir + "/daemon.log";
    describeProcess(r, pid, fp);
    persistentDaemonPaths p;
    p.slot = slot;
    p.dir = dir;
    // The name is derived from the directory and the slot, with a NUL between them so that two
    // different pairs cannot join into the same text.
    p.socketPath = persistentDaemonSocketBase() + "/yorbed-" + shortDigest(dir + '\0' + slot) + ".sock";
    auto sock = locatePersistentDaemonSocket(p);
    // Without a socket the router is still listed with its pid and log, but readRouterSessions is
    // not called for it.
    if (sock) r.socketPath = *sock;
    else s.problems.push_back("router " + std::to_string(pid) + " in " + dir + ": " + sock.error().msg);
    s.routers.push_back(std::move(r));
  }

  // The holder.
  const auto& hp = *holderPaths;
  std::map<std::string, slotSession> sessions;
  // Becomes true only when the holder's list arrived. Until then the keepers' meta files are the
  // source for sessions.
  bool holderListed = false;
  struct stat dirSt;
  // errno is looked at only after lstat failed. A failure other than a missing directory falls
  // through to the next check, which reports its own reason.
  if (::lstat(hp.dir.c_str(), &dirSt) != 0 && errno == ENOENT) {
    s.problems.push_back("no holder has run for slot " + quoteString(slot) + ": " + hp.dir + " does not exist");
  } else if (auto priv = inspectPrivateDaemonDirectory(hp.dir); !priv) {
    s.problems.push_back("holder directory: " + priv.error().msg);
  } else if (int pid = lockPid(hp.lockPath); pid == 0) {
    s.problems.push_back("no holder runs for slot " + quoteString(slot) + " (" + hp.lockPath +
                         " is not held); the next client starts one");
  } else {
    slotProcess h;
    h.role = "holder";
    h.dir = hp.dir;
    h.logPath = hp.logPath;
    describeProcess(h, pid, fp);
    auto sock = locatePersistentDaemonSocket(hp);
    // From here on the process is known to run, so each failure is noted but h is still stored at
    // the end with its pid, uptime and log.
    if (!sock) {
      s.problems.push_back("holder " + std::to_string(pid) + " in " + hp.dir + ": " + sock.error().msg);
    } else {
      h.socketPath = *sock;
      auto token = readPersistentDaemonTokenFile(hp.tokenPath);
      if (!token) {
        s.problems.push_back("holder token " + hp.tokenPath + ": " + token.error().msg);
      } else if (auto conn = dialPersistentDaemon(*sock, *token); !conn) {
        s.problems.push_back("holder " + std::to_string(pid) + " does not answer on " + *sock + ": " +
                             conn.error().msg);
      } else {
        holderClient client(std::move(*conn), nullptr, nullptr, 5000ms);
        auto list = client.List();
        if (!list) {
          s.problems.push_back("holder " + std::to_string(pid) + ": list: " + list.error().msg);
        } else {
          holderListed = true;
          for (const auto& i : *list) {
            if (i.Kind != 0) continue;  // anonymous sessions belong to the WebSocket server's clients
            auto& x = sessions[i.SessionID];
            x.sessionID = i.SessionID;
            x.cols = i.Cols;
            x.rows = i.Rows;
            x.pid = i.Pid;
            x.recordedBytes = i.RecordedBytes;
            x.inHolder = true;
          }
        }
        // Reached whether or not the list succeeded, so the connection is closed on both paths.
        client.Close();
      }
    }
    s.holder = std::move(h);
  }

  // Keepers: one lock, log and (while its program runs) meta file per session.
  const std::string keeperDir = s.root + "/keeper/" + slot;
  for (const auto& name : listDir(keeperDir)) {
    // Seven characters are the least that "k-" and ".lock" need. The test also keeps the suffix
    // comparison from starting before the beginning of a short name.
    if (name.size() < 7 || name.rfind("k-", 0) != 0 || name.compare(name.size() - 5, 5, ".lock") != 0) continue;
    std::string stem = keeperDir + "/" + name.substr(0, name.size() - 5);
    int pid = lockPid(stem + ".lock");
    // A lock file without a living owner is what an ended keeper left behind; it gets no entry.
    if (pid == 0) continue;
    slotProcess k;
    k.role = "keeper";
    k.dir = keeperDir;
    k.logPath = stem + ".log";
    describeProcess(k, pid, fp);
    auto meta = readFile(stem + ".meta");
    // Without a readable meta file the keeper is still listed, but with an empty session id and no
    // socket.
    if (meta) {
      if (auto info = decodeHolderSessionInfo(*meta); info) {
        k.sessionID = info->SessionID;
        if (auto kp = keeperPathsFor(slot, info->SessionID, info->Kind, info->Anonymous); kp) k.socketPath = kp->socket;
        // Used only as a substitute for the holder's list. Sessions added here keep inHolder unset
        // and have no recorded size, which the text report shows as "?".
        if (!holderListed && info->Kind == 0) {
          auto& x = sessions[info->SessionID];
          x.sessionID = info->SessionID;
          x.cols = info->Cols;
          x.rows = info->Rows;
          x.pid = info->Pid;
        }
      }
    }
    s.keepers.push_back(std::move(k));
  }
  // The directory order follows file names, so the keepers are put in order of session id. Those
  // without an id come first.
  std::sort(s.keepers.begin(), s.keepers.end(),
            [](const slotProcess& a, const slotProcess& b) { return a.sessionID < b.sessionID; });

  // Clients and idle time: what the routers see.
  std::map<std::string, routerView> views;
  for (const auto& r : s.routers)
    if (!r.socketPath.empty()) readRouterSessions(r, views, s.problems);
  for (auto& [id, x] : sessions) {
    // Only sessions already found are filled in; one that a router alone reports does not appear
    // in the result.
    auto v = views.find(id);
    if (v == views.end()) continue;
    x.clients = v->second.clients;
    // The idle time counts only when no router has a client. If one router reports none and
    // another reports one, the sum is 1 and the idle time stays unset.
    if (x.clients == 0) x.idleMs = v->second.idleMs;
  }
  // The map is ordered by id, so the sessions come out sorted. Moving the values is fine because
  // the map is not used again.
  for (auto& [id, x] : sessions) s.sessions.push_back(std::move(x));
  return s;
}

std::string formatSlotStatus(const slotStatus& s) {
  std::string out = "slot " + s.slot;
  if (!s.root.empty()) out += " (daemon root " + s.root + ")";
  out += "\n";
  std::vector<std::vector<std::string>> procs = {{"PROCESS", "PID", "UPTIME", "BUILD", "LOG"}};
  auto row = [&](const slotProcess& p, const std::string& what) {
    // A router shows its version, which is the name of its directory. The holder and the keepers
    // have none here and show the first 12 digits of their fingerprint.
    procs.push_back({what, std::to_string(p.pid), uptimeText(p.uptimeSec),
                     p.version.empty() ? shortSha(p.buildSha256) : p.version, p.logPath});
  };
  for (const auto& r : s.routers) row(r, "router");
  if (s.holder) row(*s.holder, "holder");
  for (const auto& k : s.keepers) row(k, "keeper " + printable(k.sessionID));
  // The heading is always the first row, so a size above 1 means that at least one process was
  // found.
  if (procs.size() > 1) out += "\n" + table(procs, "");
  // Said only when a holder runs; with no holder either, the problems already tell that part.
  if (s.routers.empty() && s.holder) out += "no router runs (the next client starts one)\n";
  std::vector<std::string> sockets;
  for (const auto& r : s.routers)
    if (!r.socketPath.empty()) sockets.push_back("router " + std::to_string(r.pid) + " socket " + r.socketPath);
  if (s.holder && !s.holder->socketPath.empty()) sockets.push_back("holder socket " + s.holder->socketPath);
  if (!sockets.empty()) {
    out += "\n";
    for (const auto& l : sockets) out += l + "\n";
  }
  // With neither a holder nor a keeper there is no source for sessions, so the table is left out
  // instead of printed empty. With one of them, the heading appears even when there are no
  // sessions.
  if (s.holder || !s.keepers.empty()) {
    std::vector<std::vector<std::string>> rows = {{"SESSION", "SIZE", "CLIENTS", "IDLE", "RECORDED", "PID"}};
    // In the idle column "-" means that clients are attached, and "?" that no router gave a time.
    for (const auto& x : s.sessions)
      rows.push_back({printable(x.sessionID), std::to_string(x.cols) + "x" + std::to_string(x.rows),
                      std::to_string(x.clients),
                      x.clients > 0 ? "-" : (x.idleMs ? formatIdleDuration(*x.idleMs) : "?"),
                      x.recordedBytes ? formatBytes(*x.recordedBytes) : "?", std::to_string(x.pid)});
    out += "\n" + table(rows, "");
  }
  if (!s.problems.empty()) {
    out += "\n";
    for (const auto& p : s.problems) out += "problem: " + p + "\n";
  }
  return out;
}

// Carries the same data as the text report with raw numbers in place of formatted ones. Unknown
// values and a missing holder are written as null, so a reader finds the same keys each time.
json::object slotStatusJSON(const slotStatus& s) {
  json::array routers, keepers, sessions, problems;
  for (const auto& r : s.routers) routers.push_back(processJSON(r));
  for (const auto& k : s.keepers) keepers.push_back(processJSON(k));
  for (const auto& x : s.sessions) {
    json::object o{{"session_id", x.sessionID}, {"cols", x.cols},       {"rows", x.rows},
                   {"pid", x.pid},              {"clients", x.clients}, {"in_holder", x.inHolder}};
    if (x.idleMs) o["idle_ms"] = *x.idleMs;
    else o["idle_ms"] = nullptr;
    if (x.recordedBytes) o["recorded_bytes"] = *x.recordedBytes;
    else o["recorded_bytes"] = nullptr;
    sessions.push_back(std::move(o));
  }
  for (const auto& p : s.problems) problems.push_back(json::value(p));
  json::object out{{"slot", s.slot},
                   {"root", s.root},
                   {"routers", std::move(routers)},
                   {"keepers", std::move(keepers)},
                   {"sessions", std::move(sessions)},
                   {"problems", std::move(problems)}};
  if (s.holder) out["holder"] = processJSON(*s.holder);
  else out["holder"] = nullptr;
  return out;
}

}  // namespace yorbe
