// Lowering the scheduling priority of pane programs on request.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace yorbe {

// The priority asked for by YORBE_PANE_NICE: an integer n > 0 gives min(n, 19);
// anything else gives none.
std::optional<int> paneNiceFromEnv(std::string_view value);

// Applies YORBE_PANE_NICE from the environment to the process; errors are ignored.
void applyWorkloadNice(pid_t pid);

}  // namespace yorbe
