/*
 * Looks a process up under /proc and keeps no state, so two calls may see different moments, and a
 * process that vanished in between reads as empty. foregroundName ties the helpers together: it
 * walks from the given pid down through the child lists, then reads the command name where the
 * walk ended.
 */
#include "pty/proc_info.h"

#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>

#include "common/fd.h"

namespace yorbe {

std::string readShellCwd(int pid) {
  if (pid <= 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cwd", pid);
  char buf[PATH_MAX + 1];
  // readlink writes no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string readComm(int pid) {
  if (pid <= 0) return {};
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/comm", pid);
  auto r = readFile(path);
  if (!r) return {};
  std::string& s = *r;
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::vector<int> readChildren(int pid) {
  std::vector<int> out;
  if (pid <= 0) return out;
  char path[80];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
  auto r = readFile(path);
  if (!r) return out;
  const std::string& s = *r;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t' || s[i] == '\r')) ++i;
    size_t j = i;
    while (j < s.size() && !(s[j] == ' ' || s[j] == '\n' || s[j] == '\t' || s[j] == '\r')) ++j;
    if (j > i) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, v);
      // A token counts only if a positive number fills it: "12x" stops the parse at x and is
      // dropped.
      if (ec == std::errc() && p == s.data() + j && v > 0) out.push_back(v);
    }
    i = j;
  }
  return out;
}

int deepestForeground(int pid) {
  int cur = pid;
  for (int step = 0; step < 64; ++step) {
    auto kids = readChildren(cur);
    if (kids.empty()) break;
    int best = kids.front();
    // With children 120 and 135 the walk goes on from 135.
    for (int k : kids) best = std::max(best, k);
    if (best == cur) break;
    cur = best;
  }
  return cur;
}

std::string foregroundName(int pid) {
  if (pid <= 0) return {};
  int d = deepestForeground(pid);
  if (d == pid) return {};
  return readComm(d);
}

}  // namespace yorbe
