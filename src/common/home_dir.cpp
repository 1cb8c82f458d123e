/*
 * Works out the user's home and the daemon directory from the environment, falling back to the
 * password file, and creates directories closed to other users. An empty string means that no path
 * could be determined, and callers pass that on instead of building a path from it.
 */
#include "common/home_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <string_view>

#include "common/fd.h"
#include "common/strings.h"

namespace yorbe {

std::string userHomeDir() {
  if (const char* h = ::getenv("HOME")) return h;  // set but blank means no home
  return passwdHomeDir();
}

std::string daemonRootDir() {
  if (const char* r = ::getenv("YORBE_REMOTE_DAEMON_ROOT")) {
    // A value of only white space counts as unset and falls through to the home directory.
    std::string root = trimSpace(r);
    if (!root.empty()) return root;
  }
  std::string home = trimSpace(userHomeDir());
  if (home.empty()) return {};
  return home + "/.yorbe/daemon";
}

std::string passwdHomeDir() {
  auto content = readFile("/etc/passwd");
  if (!content) return {};
  std::string uid = std::to_string(::getuid());
  std::string_view rest(*content);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // name:password:uid:gid:gecos:home:shell
    std::string_view fields[7];
    size_t n = 0;
    while (n < 7) {
      auto c = line.find(':');
      fields[n++] = line.substr(0, c);
      if (c == std::string_view::npos) break;
      line = line.substr(c + 1);
    }
    // Lines with fewer than six fields are skipped, so fields[5] is always filled here; the first
    // matching line wins.
    if (n >= 6 && fields[2] == uid) return std::string(fields[5]);
  }
  return {};
}

std::string yorbetermDir(const std::string& home) { return home.empty() ? std::string() : home + "/.yorbeterm"; }

status makeOwnerOnlyDirectory(const std::string& dir) {
  if (dir.empty()) return fail("mkdir: empty path");
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected(sysError("stat " + dir, errno));
    auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      std::string parent = dir.substr(0, slash);
      struct stat pst{};
      if (::stat(parent.c_str(), &pst) != 0) {
        // Recursion creates missing ancestors from the top down: for /a/b/c with only /a present,
        // /a/b is made first and then c.
        if (auto r = makeOwnerOnlyDirectory(parent); !r) return r;
        ::chmod(parent.c_str(), 0755);  // a parent made on the way is an ordinary directory
      }
    }
    // Another process may create the directory after the first stat, so EEXIST is accepted and the
    // second stat supplies the mode and owner checked below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(sysError("mkdir " + dir, errno));
    if (::stat(dir.c_str(), &st) != 0) return std::unexpected(sysError("stat " + dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(sysError("mkdir " + dir, ENOTDIR));
  // Only group and other bits are removed, so 0755 becomes 0700; a directory owned by another user
  // is left unchanged.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0)
    return std::unexpected(sysError("chmod " + dir, errno));
  return {};
}

}  // namespace yorbe
