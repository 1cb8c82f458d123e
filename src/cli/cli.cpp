#include "cli/cli.h"

#include "common/fd.h"

namespace yorbe {

int runCLI(const std::vector<std::string>& args) {
  (void)args;
  (void)writeAll(2, "yorbe: the app-control commands are not built yet\n");
  return 1;
}

}  // namespace yorbe
