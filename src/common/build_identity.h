// What this build is: its version, its fingerprint and process-wide settings read at start.
#pragma once

#include <chrono>
#include <string>

#include "common/strings.h"

namespace yorbe {

inline constexpr const char* kVersion = YORBED_VERSION;

// SHA-256 of the running executable as 64 lowercase hex digits, computed once per
// process; empty when the executable cannot be read.
std::string selfBuildSha256();

// Keeper idle timeout, from YORBE_KEEPER_IDLE_MS at process start (24 h by default).
std::chrono::milliseconds keeperIdleTimeout();
// Reads the environment; called once before anything else runs.
void initKeeperIdleTimeout();
// The rule itself, for a given value of the variable (nullptr when unset).
std::chrono::milliseconds parseKeeperIdleTimeout(const char* value);

// Path of the running executable.
std::string selfExecutablePath();


}  // namespace yorbe
