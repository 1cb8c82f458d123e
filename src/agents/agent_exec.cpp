/*
 * Looks programs up with stat and picks the command line to start them with. resolveNodeScriptExec
 * ties the helpers together: it reads the head of the program, searches for node and then for bun,
 * and falls back to starting the program unchanged.
 */
#include "agents/agent_exec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"

namespace yorbe {

std::string findExecutableInPath(std::string_view name, std::string_view searchPath, std::string_view skipDir) {
  size_t start = 0;
  // With <= the entry after the last colon is visited too: for "/a:/b" start goes 0, 3, 6 and the
  // loop ends, as 6 > 5.
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string_view::npos) end = searchPath.size();
    std::string_view dir = searchPath.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir == skipDir) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st;
    // stat follows symbolic links, and an execute bit for owner, group or others is enough.
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return {};
}

bool isNodeScript(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[64];
  size_t got = 0;
  // One read may bring fewer bytes than asked for; an error or end of file keeps what has arrived.
  while (got < sizeof buf) {
    auto n = readSome(fd.get(), buf + got, sizeof buf - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  std::string_view head(buf, got);
  return head.find("/env node") != std::string_view::npos || head.find("/bin/node") != std::string_view::npos;
}

bool dirExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

execPlan resolveNodeScriptExec(const std::string& program, const std::vector<std::string>& args,
                               std::string_view searchPath, std::string_view shimDir) {
  execPlan asIs{program, {program}};
  asIs.argv.insert(asIs.argv.end(), args.begin(), args.end());
  if (!isNodeScript(program)) return asIs;
  if (!findExecutableInPath("node", searchPath, shimDir).empty()) return asIs;
  std::string bun = findExecutableInPath("bun", searchPath, shimDir);
  if (bun.empty()) return asIs;
  // bun gets the script's path as its first argument, ahead of the user's words.
  execPlan viaBun{bun, {"bun", program}};
  viaBun.argv.insert(viaBun.argv.end(), args.begin(), args.end());
  return viaBun;
}

}  // namespace yorbe
