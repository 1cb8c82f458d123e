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

// What tmux's server keeps and runs.
status tmuxIfShell(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxRunShell(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxShowOptions(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxShowWindowOptions(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSetOption(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSetWindowOption(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxListSessions(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxKillSession(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxRespawnPane(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxClearHistory(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxSetBuffer(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxDeleteBuffer(const tmuxRuntime& rt, const tmuxParsed& args);
status tmuxPasteBuffer(const tmuxRuntime& rt, const tmuxParsed& args);

// tmux's command strings (if-shell's commands): words with tmux's quoting, commands
// separated by ';' or newlines, '#' comments, {...} blocks as one word.
result<std::vector<std::vector<std::string>>> tmuxParseCommandString(std::string_view text);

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
