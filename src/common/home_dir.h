// The user's home directory without the name service switch, which a static
// executable cannot load on an arbitrary host, and the private directories kept in it.
#pragma once

#include <string>

#include "common/result.h"

namespace yorbe {

// The home directory of the real user in /etc/passwd, or empty.
std::string passwdHomeDir();
// The user's home directory: HOME; the password database only when HOME is unset.
std::string userHomeDir();
// Where the persistent daemon family keeps its directories: YORBE_REMOTE_DAEMON_ROOT
// (trimmed) when set, else <home>/.yorbe/daemon; empty when neither is known.
std::string daemonRootDir();

// ~/.yorbeterm for the given home ("" when home is empty). It holds paste buffers,
// agent configuration with API keys and signal files, so it is the user's alone.
std::string yorbetermDir(const std::string& home);

// Creates dir with mode 0700 (missing parents 0755). An existing directory of ours
// that others may enter is narrowed to 0700; one of another owner is left as it is
// (a root shell with another user's HOME must not take that user's files).
status makeOwnerOnlyDirectory(const std::string& dir);

}  // namespace yorbe
