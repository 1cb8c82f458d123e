// The build's fingerprint (remembered per executable file), the keeper idle setting
// and the path of the running executable.
#include "common/build_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/file_digest.h"
#include "common/home_dir.h"

namespace yorbe {

namespace {
std::atomic<long long> gKeeperIdleMs{24LL * 3600 * 1000};
}

std::string selfExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

namespace {

// Every connection needs the fingerprint, and hashing the whole executable costs
// milliseconds; so it is remembered per executable file, keyed by what changes with
// any change to the file (device, inode, size, modification and change times), in
// a file of the private daemon directory. Nothing is remembered where that
// directory does not exist yet or is not private.
constexpr size_t kRememberedFingerprints = 16;

std::string fileIdentity(const struct stat& st) {
  auto ns = [](const timespec& t) { return std::to_string(t.tv_sec) + "." + std::to_string(t.tv_nsec); };
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
         ns(st.st_mtim) + " " + ns(st.st_ctim);
}

std::string fingerprintCachePath() {
  const std::string root = daemonRootDir();
  if (root.empty()) return {};
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return {};
  return root + "/fingerprints";
}

std::vector<std::string> readFingerprintLines(const std::string& path) {
  std::vector<std::string> lines;
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0 || st.st_size > 64 * 1024)
    return lines;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  auto n = readSome(fd.get(), text.data(), text.size());
  if (!n) return lines;
  text.resize(*n);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;  // a cut-off last line is ignored
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return lines;
}

void rememberFingerprint(const std::string& path, const std::string& line, const std::vector<std::string>& old,
                         const std::string& identity) {
  std::string text = line + "\n";
  size_t kept = 1;
  for (const auto& l : old) {
    if (kept >= kRememberedFingerprints) break;
    if (l.rfind(identity + " ", 0) == 0) continue;
    text += l + "\n";
    ++kept;
  }
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return;
  uniqueFd owned(fd);
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, text).has_value();
  owned.reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

bool isHexDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::string selfBuildSha256() {
  static std::once_flag once;
  static std::string value;
  std::call_once(once, [] {
    // Open through /proc so a replaced or deleted file still reads as the one running.
    uniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return;
    const std::string identity = fileIdentity(st);
    const std::string cache = fingerprintCachePath();
    std::vector<std::string> lines;
    if (!cache.empty()) {
      lines = readFingerprintLines(cache);
      for (const auto& l : lines) {
        if (l.size() == identity.size() + 65 && l.rfind(identity + " ", 0) == 0 &&
            isHexDigest(std::string_view(l).substr(identity.size() + 1))) {
          value = l.substr(identity.size() + 1);
          return;
        }
      }
    }
    value = fileSha256Hex(fd.get());
    if (!value.empty() && !cache.empty()) rememberFingerprint(cache, identity + " " + value, lines, identity);
  });
  return value;
}

std::chrono::milliseconds parseKeeperIdleTimeout(const char* v) {
  constexpr std::chrono::milliseconds def = std::chrono::hours(24);
  if (!v || !*v) return def;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1) return def;
  // strtoll skips leading white space and accepts '+'; a strict base-10 parse does not.
  if (v[0] == ' ' || v[0] == '\t' || v[0] == '\n' || v[0] == '\r' || v[0] == '\v' || v[0] == '\f') return def;
  return std::chrono::milliseconds(n);
}

void initKeeperIdleTimeout() { gKeeperIdleMs = parseKeeperIdleTimeout(::getenv("YORBE_KEEPER_IDLE_MS")).count(); }

std::chrono::milliseconds keeperIdleTimeout() { return std::chrono::milliseconds(gKeeperIdleMs.load()); }

}  // namespace yorbe
