// The command families of `yorbe` that build on the command line's own layer: the
// agent launchers and the tmux shim. The entry points (main, `yorbed cli`) hand
// them to runCLI, so the command-line layer never depends on what builds on it.
#pragma once

#include <span>

#include "cli/cli.h"

namespace yorbe {

std::span<const commandFamily> appCommandFamilies();

}  // namespace yorbe
