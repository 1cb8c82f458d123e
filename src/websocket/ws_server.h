// `serve --ws`: HTTP on a local TCP address with a health check, the terminal endpoint
// and the RPC endpoint, all connections sharing one PTY hub.
#pragma once

#include <memory>
#include <string>

#include "common/fault.h"
#include "common/queue.h"
#include "common/result.h"
#include "pty/ws_pty.h"

namespace yorbe {

// Runs the server until serving fails or ctx fires (then shuts down gracefully, at most
// 2 seconds, and closes the hub). Writes "yorbed ws listening on ADDR\n" to errSink once
// listening.
status runWebSocketPTYServer(std::shared_ptr<oneShot> ctx, logFn errSink, const wsPTYServerConfig& config);

}  // namespace yorbe
