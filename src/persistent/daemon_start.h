// Starting a daemon of the family in the background and waiting for it to listen.
#pragma once

#include <string>
#include <vector>

#include "common/fd.h"
#include "common/result.h"

namespace yorbe {

// Starts the running executable with args in a new session: stdin from /dev/null,
// stdout and stderr appended to logPath (created 0600), the parent's environment plus
// YORBE_REMOTE_DAEMON_READY_FD=3, and the write end of a readiness pipe as descriptor
// 3. The child is never waited for. Returns the read end of the pipe.
result<uniqueFd> startPersistentDaemonChild(const std::vector<std::string>& args, const std::string& logPath);
// The same with a given executable.
result<uniqueFd> startPersistentDaemonChild(const std::string& exe, const std::vector<std::string>& args,
                                            const std::string& logPath);

// Waits up to 5 s for "ready\n" on the pipe.
status waitPersistentDaemonReady(uniqueFd readEnd, const std::string& logPath);

// Opens the daemon's lock file (created 0600) and takes its exclusive lock without
// waiting; when another process holds it, fails with busyText.
result<uniqueFd> takeDaemonLock(const std::string& path, const std::string& busyText);
// Replaces whatever is at path with a listening unix socket of mode 0600.
result<uniqueFd> listenDaemonSocket(const std::string& path);

// Called by a daemon once its socket listens.
void signalPersistentDaemonReady();

}  // namespace yorbe
