// `serve --stdio --persistent`: make sure the slot's router runs, then pipe bytes.
#pragma once

#include <optional>
#include <string>

#include "common/fd.h"
#include "common/result.h"
#include "persistent/slot_paths.h"

namespace yorbe {

status runPersistentStdioProxy(int inFd, int outFd, int errFd, const std::string& slot, bool noSpawn);
// An authenticated connection to the slot's router, starting the router when its
// socket is missing or refuses connections.
result<uniqueFd> ensurePersistentDaemonRunning(const std::string& token, int errFd,
                                               const persistentDaemonPaths& paths);
status proxyPersistentDaemonConn(int inFd, int outFd, int connFd);
// Errors that only say the other side is gone are no errors for the pipe.
std::optional<error> persistentProxyCopyError(const std::optional<error>& e);

}  // namespace yorbe
