// The user's home directory without the name service switch, which a static
// executable cannot load on an arbitrary host.
#pragma once

#include <string>

namespace yorbe {

// The home directory of the real user in /etc/passwd, or empty.
std::string passwdHomeDir();

}  // namespace yorbe
