// The tmux command handlers. Each receives its arguments already parsed against the
// value options and switches that the command table declares for it, and its target
// (-t) read as the kind the table declares, resolved when the handler first asks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_runtime.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

// Windows, panes and layout.
status tmuxNewSession(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxNewWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSplitWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSelectWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSelectPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxKillWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxKillPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxRenameWindow(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxResizePane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxLastPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxHasSession(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSelectLayout(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);

// What tmux's server keeps and runs.
status tmuxIfShell(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxRunShell(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxShowOptions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxShowWindowOptions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSetOption(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSetWindowOption(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxListSessions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxKillSession(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxRespawnPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxClearHistory(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSetBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxDeleteBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxPasteBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);

// tmux's command strings (if-shell's commands): words with tmux's quoting, commands
// separated by ';' or newlines, '#' comments, {...} blocks as one word.
result<std::vector<std::vector<std::string>>> tmuxParseCommandString(std::string_view text);

// Keys, text, buffers and queries.
status tmuxSendKeys(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxCapturePane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxShowBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxSaveBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxDisplayMessage(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxListWindows(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxListPanes(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);
status tmuxWaitFor(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target);

// Pieces the handlers share.

// The paste buffer that -b names, or "default".
std::string tmuxBufferName(const tmuxParsed& args);

// Types text into a surface (surface.send_text); the app's error, or nothing.
status tmuxSendText(const tmuxRuntime& rt, const std::string& workspaceId, const std::string& surfaceId,
                    const std::string& text);

// Closes a workspace (workspace.close) and drops what the store keeps for it.
status tmuxCloseWorkspace(const tmuxRuntime& rt, const std::string& workspaceId);

// One line a workspace of the app's list, in its order: the format rendered with the
// workspace's variables, with the fallback built from them for an empty format. A
// workspace whose variables cannot be read is left out; only a failing list fails.
status tmuxPrintWorkspaceLines(const tmuxRuntime& rt, std::string_view format,
                               const std::function<std::string(const std::string& workspaceId,
                                                               tmuxFormatVars& vars)>& fallback);

// The text typed into a new terminal for a command and a directory, or "".
std::string tmuxShellCommandText(const std::vector<std::string>& words, std::string_view dir);

// What is typed into a new pane's shell: the -e assignments (K=V) are written to a
// private file that the typed line sources and removes, so no value reaches the
// screen or the shell's history; then the directory and the command. "" for nothing.
std::string tmuxPaneStartText(const tmuxRuntime& rt, const std::vector<std::string>& words, std::string_view dir,
                              const std::vector<std::string>& envAssignments);
// The private directory for those files (created 0700): ~/.yorbeterm/tmux-env.
std::string tmuxPaneEnvDir(const tmuxRuntime& rt);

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
