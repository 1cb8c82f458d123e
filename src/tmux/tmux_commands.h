// The tmux command handlers. Each receives its arguments already parsed against the
// value options and switches that the command table declares for it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_runtime.h"

namespace yorbe {

// Windows, panes and layout.
status tmuxNewSession(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxNewWindow(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSplitWindow(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSelectWindow(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSelectPane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxKillWindow(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxKillPane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxRenameWindow(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxResizePane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxLastPane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxHasSession(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSelectLayout(const tmuxRuntime& rt, const tmuxParsed& args);

// Keys, text, buffers and queries.
status tmuxSendKeys(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxCapturePane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxShowBuffer(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSaveBuffer(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxDisplayMessage(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxListWindows(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxListPanes(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxWaitFor(const tmuxRuntime& rt, const tmuxParsed& args);

// The text typed into a new terminal for a command and a directory, or "".
std::string tmuxShellCommandText(const std::vector<std::string>& words, std::string_view dir);

struct tmuxSplitAnchor {
  std::string targetSurfaceId;
  std::string callerSurfaceId;  // "" when the split continues an existing column
  std::string direction;        // "right" or "down"
};
std::optional<tmuxSplitAnchor> tmuxAnchoredSplitTarget(const tmuxRuntime& rt, const std::string& workspaceId);

// The bytes of a send-keys key name ("Enter", "C-c"), or "".
std::string tmuxSpecialKeyText(std::string_view word);
std::string tmuxSendKeysText(const std::vector<std::string>& words, bool literal);
// Where wait-for keeps its signal files: ~/.yorbeterm/wait-for, a directory nobody
// else can create or write; /tmp/yorbe-wait-for-<uid> when the home is unknown.
std::string tmuxWaitForDirectory(std::string_view home);
// <dir>/<name>.sig with every character outside [A-Za-z0-9._-] as '_'.
std::string tmuxWaitForSignalPath(std::string_view dir, std::string_view name);

}  // namespace yorbe
