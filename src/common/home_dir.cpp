#include "common/home_dir.h"

#include <unistd.h>

#include <string_view>

#include "common/fd.h"

namespace yorbe {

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
    if (n >= 6 && fields[2] == uid) return std::string(fields[5]);
  }
  return {};
}

}  // namespace yorbe
