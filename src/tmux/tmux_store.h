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

struct tmuxCompatStore {
  std::map<std::string, std::string> Buffers;                     // "buffers"
  std::map<std::string, std::string> Hooks;                       // "hooks"
  std::map<std::string, mainVerticalState> MainVerticalLayouts;   // "mainVerticalLayouts"
  std::map<std::string, std::string> LastSplitSurface;            // "lastSplitSurface"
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

// The changes the commands make; each returns whether the store changed.
bool tmuxPruneWorkspaceEntries(tmuxCompatStore& store, const std::string& workspaceId);
bool tmuxPruneSurfaceEntries(tmuxCompatStore& store, const std::string& workspaceId, const std::string& surfaceId);

status tmuxPruneCompatWorkspaceState(const std::string& path, const std::string& workspaceId);
status tmuxPruneCompatSurfaceState(const std::string& path, const std::string& workspaceId,
                                   const std::string& surfaceId);

}  // namespace yorbe
