// What one tmux command runs with: the app connection, the caller's environment,
// standard output and the store's path.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_socket.h"
#include "common/json.h"
#include "common/result.h"
#include "tmux/tmux_args.h"
#include "tmux/tmux_store.h"

namespace yorbe {

struct tmuxRuntime {
  rpcContext rpc;
  tmuxEnv env;
  std::function<void(std::string_view)> out;  // standard output
  std::string storePath;                      // the compat store's file
  std::string socketPath;                     // the server socket named with -S or -L, or ""
  // The store as last read or written by this command: read once, refreshed by
  // every locked update, so lookups of ids and options cost no further reads.
  mutable std::optional<tmuxCompatStore> storeCache;

  const tmuxCompatStore& store() const {
    if (!storeCache) storeCache = loadTmuxCompatStore(storePath);
    return *storeCache;
  }
  // A locked read-modify-write of the file; the cache follows what was written.
  status updateStore(const std::function<bool(tmuxCompatStore&)>& change) const {
    return updateTmuxCompatStore(storePath, [&](tmuxCompatStore& st) {
      bool changed = change(st);
      storeCache = st;
      return changed;
    });
  }

  // One v2 call; a result that is not an object reads as an empty object.
  result<json::object> call(std::string_view method, const json::object& params) const {
    auto r = rpc.call(method, params);
    if (!r) return std::unexpected(r.error());
    if (!*r) return json::object();
    return std::move(**r);
  }
  void print(std::string_view text) const {
    if (out) out(text);
  }
};

// {"workspace_id": id}, the start of most requests.
inline json::object tmuxWorkspaceParams(const std::string& workspaceId) {
  json::object p;
  p["workspace_id"] = workspaceId;
  return p;
}

// Words joined by single spaces.
inline std::string tmuxJoinWords(const std::vector<std::string>& words) {
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace yorbe
