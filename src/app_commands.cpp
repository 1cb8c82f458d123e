/*
 * Maps each command family's name to the function that runs it.
 */
#include "app_commands.h"

#include "agents/agent_launch.h"
#include "tmux/tmux_compat.h"

namespace yorbe {

namespace {

constexpr commandFamily kFamilies[] = {
    {"claude-teams", runClaudeTeamsFamily},
    {"omo", runOMOFamily},
    {"omx", runOMXFamily},
    {"omc", runOMCFamily},
    {"__tmux-compat", runTmuxCompatFamily},
};

}  // namespace

// The span views a static array, so it never dangles.
std::span<const commandFamily> appCommandFamilies() { return kFamilies; }

}  // namespace yorbe
