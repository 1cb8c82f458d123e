// yorbed-attach: a person's terminal attached to a session of a slot's daemon.
#pragma once

#include <string>
#include <vector>

namespace yorbe {

// Runs the command line (arguments after the program name) with the given terminal
// descriptors; returns the exit code: 0 after a detach or a listing, the session's
// exit status when it ends, 1 on errors, 2 on usage errors, 128+N after signal N.
int runAttachCommand(const std::vector<std::string>& args, int inFd, int outFd, int errFd);

}  // namespace yorbe
