// What one tmux command runs with: the app connection, the caller's environment,
// standard output and the store's path.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "cli/app_socket.h"
#include "common/json.h"
#include "common/result.h"
#include "tmux/tmux_args.h"

namespace yorbe {

struct tmuxRuntime {
  rpcContext rpc;
  tmuxEnv env;
  std::function<void(std::string_view)> out;  // standard output
  std::string storePath;                      // the compat store's file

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

}  // namespace yorbe
