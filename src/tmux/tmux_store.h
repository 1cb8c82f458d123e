// The small JSON file in which state that tmux keeps in its server survives between
// invocations: paste buffers, hooks, the main-vertical arrangement per workspace and
// the surface made by the last split. Several agents run tmux commands at once, so
// every change is a locked read-modify-write that publishes the file by rename.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

struct mainVerticalState {
  std::string MainSurfaceId;        // "mainSurfaceId", always written
  std::string LastColumnSurfaceId;  // "lastColumnSurfaceId", left out when empty
  bool operator==(const mainVerticalState&) const = default;
};

// What tmux's server knows of a pane and the app cannot tell: its small number
// (%N), its workspace and surface, the process number reported as pane_pid, and the
// command it was started with.
struct tmuxPaneRecord {
  long long Number = -1;      // "id"
  std::string WorkspaceId;    // "workspace"
  std::string SurfaceId;      // "surface"
  long long Pid = 0;          // "pid"
  std::string StartCommand;   // "startCommand"
  bool operator==(const tmuxPaneRecord&) const = default;
};

// A workspace is a tmux session and its one window: @N and $N share the number.
struct tmuxWorkspaceRecord {
  long long Number = -1;  // "id"
  long long Created = 0;  // "created", Unix seconds of first sight
  bool operator==(const tmuxWorkspaceRecord&) const = default;
};

struct tmuxCompatStore {
  std::map<std::string, std::string> Buffers;                     // "buffers"
  std::map<std::string, std::string> Hooks;                       // "hooks"
  std::map<std::string, mainVerticalState> MainVerticalLayouts;   // "mainVerticalLayouts"
  std::map<std::string, std::string> LastSplitSurface;            // "lastSplitSurface"
  // Small tmux ids, issued once per app id and never reused.
  std::map<std::string, tmuxPaneRecord> Panes;                    // "panes", by app pane id
  std::map<std::string, tmuxWorkspaceRecord> Workspaces;          // "workspaces", by app workspace id
  long long NextPaneNumber = 0;                                   // "nextPaneId"
  long long NextWorkspaceNumber = 0;                              // "nextWorkspaceId"
  // Options set with set-option, by scope: "global", "session:<ws>", "window:<ws>",
  // "pane:<pane>"; user options keep their '@'.
  std::map<std::string, std::map<std::string, std::string>> Options;  // "options"
  bool operator==(const tmuxCompatStore&) const = default;
};

// ~/.yorbeterm/tmux-compat-store.json for the given home; "" when home is empty.
std::string tmuxCompatStoreURL(std::string_view home);

// Decodes the file's content; nothing when it is not a valid store.
result<tmuxCompatStore> decodeTmuxCompatStore(std::string_view text);
std::string encodeTmuxCompatStore(const tmuxCompatStore& store);

// A missing, unreadable or malformed file gives an empty store.
tmuxCompatStore loadTmuxCompatStore(const std::string& path);
// Creates the directory (0700, or narrows our own to 0700) and publishes the
// encoded store (0600) by rename.
status saveTmuxCompatStore(const std::string& path, const tmuxCompatStore& store);

// Loads, lets change() edit, and saves when change() returns true, all under an
// exclusive lock on "<path>.lock" so concurrent invocations never lose an update.
status updateTmuxCompatStore(const std::string& path, const std::function<bool(tmuxCompatStore&)>& change);

// The number of a pane or workspace, issued (and saved) at first sight. A pane seen
// for the first time records its workspace and `pid`.
long long tmuxPaneNumber(const std::string& path, const std::string& paneId, const std::string& workspaceId,
                         long long pid);
long long tmuxWorkspaceNumber(const std::string& path, const std::string& workspaceId);
// Issues numbers in a loaded store (under the caller's lock); returns whether it changed.
bool tmuxIssuePaneNumber(tmuxCompatStore& store, const std::string& paneId, const std::string& workspaceId,
                         long long pid);
bool tmuxIssueWorkspaceNumber(tmuxCompatStore& store, const std::string& workspaceId, long long now);

// The changes the commands make; each returns whether the store changed.
bool tmuxPruneWorkspaceEntries(tmuxCompatStore& store, const std::string& workspaceId);
bool tmuxPruneSurfaceEntries(tmuxCompatStore& store, const std::string& workspaceId, const std::string& surfaceId);

status tmuxPruneCompatWorkspaceState(const std::string& path, const std::string& workspaceId);
status tmuxPruneCompatSurfaceState(const std::string& path, const std::string& workspaceId,
                                   const std::string& surfaceId);

}  // namespace yorbe
