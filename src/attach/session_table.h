// The --list output: the slot's sessions as a table for people.
#pragma once

#include <string>

#include "common/json.h"

namespace yorbe {

// "5s", "3m07s", "2h05m", "4d03h".
std::string formatIdleDuration(long long ms);

// One row per session record of pty.list: id, size, clients and idle time (how long
// the last client has been gone; "-" while clients are attached).
std::string formatSessionTable(const json::array& sessions);

}  // namespace yorbe
