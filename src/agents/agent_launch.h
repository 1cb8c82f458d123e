// `yorbe claude-teams`, `yorbe omo`, `yorbe omx` and `yorbe omc`: start a coding agent
// in the current app terminal with a `tmux` shim first on its PATH and a tmux-like
// environment taken from the app's focused pane, so the agent's multi-pane features
// drive the app. Each launcher replaces this process with the agent; it returns only
// after a failure (exit code 1, the reason on standard error).
#pragma once

#include <string>
#include <vector>

#include "cli/app_socket.h"
#include "cli/cli.h"

namespace yorbe {

int runClaudeTeamsRelay(const std::string& socketAddr, const std::vector<std::string>& words,
                        const addrRefresher& refresh);
int runOMORelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh);
int runOMXRelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh);
int runOMCRelay(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh);

// The CLI's entries.
int runClaudeTeamsFamily(const cliInvocation& inv);
int runOMOFamily(const cliInvocation& inv);
int runOMXFamily(const cliInvocation& inv);
int runOMCFamily(const cliInvocation& inv);

// The arguments with the launcher's own additions in front, unless the user gave them.
std::vector<std::string> withTeammateMode(const std::vector<std::string>& args);
std::vector<std::string> withOpenCodePort(const std::vector<std::string>& args, const std::string& port);

}  // namespace yorbe
