/*
 * Finds the running executable's path and SHA-256 digest through /proc, and holds the process-wide
 * keeper idle timeout. The digest is worked out on the first request and kept. The timeout stays
 * at 24 hours until initKeeperIdleTimeout reads YORBE_KEEPER_IDLE_MS, so that call must come
 * before the value is first used.
 */
#include "build_identity.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "common/fd.h"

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

std::string selfBuildSha256() {
  static std::once_flag once;
  static std::string value;
  // A failed attempt also counts as the one run: value then stays empty for the life of the
  // process.
  std::call_once(once, [] {
    // Open through /proc so a replaced or deleted file still reads as the one running.
    uniqueFd fd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size <= 0) return;
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map == MAP_FAILED) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    bool ok = EVP_Digest(map, size, md, &len, EVP_sha256(), nullptr) == 1;
    ::munmap(map, size);
    if (ok) value = hexEncode(md, len);
  });
  return value;
}

std::chrono::milliseconds parseKeeperIdleTimeout(const char* v) {
  constexpr std::chrono::milliseconds def = std::chrono::hours(24);
  if (!v || !*v) return def;
  errno = 0;
  char* end = nullptr;
  // "90000" gives 90 seconds; "90s" stops at the s, "0" is below 1 and an overflow sets errno, so
  // these three give 24 hours.
  long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1) return def;
  // strtoll skips leading white space and accepts '+'; a strict base-10 parse does not.
  if (v[0] == ' ' || v[0] == '\t' || v[0] == '\n' || v[0] == '\r' || v[0] == '\v' || v[0] == '\f') return def;
  return std::chrono::milliseconds(n);
}

void initKeeperIdleTimeout() { gKeeperIdleMs = parseKeeperIdleTimeout(::getenv("YORBE_KEEPER_IDLE_MS")).count(); }

std::chrono::milliseconds keeperIdleTimeout() { return std::chrono::milliseconds(gKeeperIdleMs.load()); }

}  // namespace yorbe
