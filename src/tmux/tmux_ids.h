// tmux's ids for app objects: %N for panes, @N and $N for workspaces (one tmux
// session holding one window), small numbers issued at first sight and kept in the
// store with the app ids they stand for, so they stay the same for the object's life;
// the hash ids of earlier versions; and reading the sigils and forms of id selectors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tmux/tmux_runtime.h"

namespace yorbe {

// FNV-1a of the trimmed id (of "yorbe" when empty), top bit cleared, never 0.
std::string tmuxStableNumericId(std::string_view id);
std::string tmuxTrimIdSigil(std::string_view s);
// The trimmed text without sigils, and whether any sigil was removed.
std::pair<std::string, bool> tmuxSelectorToken(std::string_view s);
bool tmuxNumericIdMatches(std::string_view token, const std::vector<std::string>& candidates);
bool tmuxIndexMatches(std::string_view token, long long index);
// 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool tmuxIsUUID(std::string_view s);

// "%N" for a pane of a workspace (the number issued now if it is new).
std::string tmuxPaneIdText(const tmuxRuntime& rt, const std::string& paneId, const std::string& workspaceId);
// N for a workspace; "@N" and "$N" are written with it.
std::string tmuxWorkspaceNumberText(const tmuxRuntime& rt, const std::string& workspaceId);

// Whether a token (sigils removed) is the number of this pane or workspace; the
// hash ids of earlier versions still match.
bool tmuxPaneNumberMatches(const tmuxRuntime& rt, std::string_view token, const std::string& paneId,
                           std::string_view ref = {});
bool tmuxWorkspaceNumberMatches(const tmuxRuntime& rt, std::string_view token, const std::string& workspaceId,
                                std::string_view ref = {});

struct tmuxKnownPane {
  std::string paneId;
  tmuxPaneRecord record;
};
// The pane that a number was issued to, from the store alone.
std::optional<tmuxKnownPane> tmuxPaneByNumber(const tmuxRuntime& rt, std::string_view token);
std::optional<std::string> tmuxWorkspaceByNumber(const tmuxRuntime& rt, std::string_view token);
const tmuxPaneRecord* tmuxPaneRecordOf(const tmuxRuntime& rt, const std::string& paneId);
const tmuxWorkspaceRecord* tmuxWorkspaceRecordOf(const tmuxRuntime& rt, const std::string& workspaceId);

// What a new pane's pane_pid is: the session leader of the calling process (in the
// caller's own pane that is the pane's shell, as in tmux; for other panes it is a
// live stand-in, since the app does not report a pane's process).
long long tmuxStandInPanePid();

}  // namespace yorbe
