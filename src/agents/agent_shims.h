// The scripts a launcher puts in front of an agent: the `tmux` shims that forward to
// `yorbe __tmux-compat`, the `terminal-notifier` shim of omo, and the module that
// gives a Node agent's children the user's NODE_OPTIONS back. Scripts are replaced
// atomically and only when their content differs.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

// The `tmux` shim for claude-teams: forwards everything.
std::string claudeTeamsTmuxShim();
// The `tmux` shim for omx and omc (with their own-program variable): answers -V/-v as
// the first word itself, forwards everything else.
std::string versionAnsweringTmuxShim(std::string_view ownProgramVar);
// The same for omo, with a note on why only the first word is looked at.
std::string omoTmuxShim();
std::string omoTerminalNotifierShim();
// The CommonJS module that restores NODE_OPTIONS in the process that preloads it.
std::string nodeOptionsRestoreModule();

// Writes content to path with mode 0755 unless the file already holds exactly that:
// a temporary file ".<base>.tmp-<random>" in the same directory, renamed over path.
// Readers see the old or the new file, never a part; the temporary file never stays.
status writeShimIfChanged(const std::string& path, std::string_view content);
// The same without the comparison, with the given mode: replaces whatever entry is
// at path (a symbolic link included) instead of writing through it.
status replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode);

// Creates directories as mkdir -p does, with mode for the new ones.
status makeDirectories(const std::string& dir, mode_t mode);

// ~/.yorbeterm/<name> holding its `tmux` script; returns the directory.
result<std::string> createTmuxShimDir(const std::string& home, std::string_view name, std::string_view script);
// ~/.yorbeterm/omo-bin with `tmux` and `terminal-notifier`.
result<std::string> createOMOShimDir(const std::string& home);

// <TMPDIR or /tmp>/yorbe-claude-node-options-<uid>/restore-node-options.cjs: a name of
// this user's, so users sharing a temporary directory do not compete for one entry.
std::string restoreModulePath(std::string_view tmpDir);
// ~/.yorbeterm/node-options/restore-node-options.cjs, used when the first is taken.
std::string fallbackRestoreModulePath(const std::string& home);
// Writes the restore module into its directory, which is made (or found) private to
// this user: mode 0700, owned by us, not a link. When the temporary directory's entry
// fails those checks (another user made it first), the copy under home serves; the
// error of the first place is returned only when neither works.
result<std::string> ensureClaudeNodeOptionsRestoreModule(std::string_view tmpDir, const std::string& home);

}  // namespace yorbe
