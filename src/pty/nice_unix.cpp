/*
 * Turns the text of YORBE_PANE_NICE into a nice value for one process; unusable text leaves its
 * priority alone.
 */
#include "pty/nice_unix.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "common/strings.h"

namespace yorbe {

std::optional<int> paneNiceFromEnv(std::string_view raw) {
  const std::string trimmed = trimSpace(raw);
  std::string_view value = trimmed;
  if (value.empty()) return std::nullopt;
  // from_chars accepts no plus sign, so one is dropped: "+5" gives 5.
  if (value.front() == '+') value.remove_prefix(1);
  long long n = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || p != value.data() + value.size() || n <= 0) return std::nullopt;
  return static_cast<int>(std::min<long long>(n, 19));
}

void applyWorkloadNice(pid_t pid) {
  // setpriority takes 0 as the calling process, which would lower the caller itself.
  if (pid <= 0) return;
  const char* v = ::getenv("YORBE_PANE_NICE");
  if (!v) return;
  auto n = paneNiceFromEnv(v);
  if (!n) return;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), *n);
}

}  // namespace yorbe
