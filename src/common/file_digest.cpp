// Whole-file SHA-256 through one read-only mapping of the file.
#include "common/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "common/fd.h"
#include "common/strings.h"

namespace yorbe {

std::string fileSha256Hex(int fd) {
  struct stat st;
  // An empty file must be turned away here because mmap refuses a length of zero.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return {};
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The outcome is held in ok so that the mapping is released on success and failure alike.
  bool ok = EVP_Digest(map, size, md, &len, EVP_sha256(), nullptr) == 1;
  ::munmap(map, size);
  return ok ? hexEncode(md, len) : std::string();
}

std::string fileSha256Hex(const std::string& path) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // The descriptor stays open until the digest has been computed, then closes on return.
  return fd ? fileSha256Hex(fd.get()) : std::string();
}

}  // namespace yorbe
