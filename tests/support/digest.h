// SHA-256 of test tokens, as lease files hold them.
#pragma once

#include <openssl/sha.h>

#include <string>
#include <string_view>

#include "common/strings.h"

namespace testsupport {

inline std::string sha256Hex(std::string_view s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return yorbe::hexEncode(d, sizeof d);
}

}  // namespace testsupport
