// The keeper: a process that owns one terminal session (its PTY, its program and a
// 4 MiB ring of recent output) and serves it over the framed holder protocol to one
// client at a time, so that the session outlives the holder.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"

namespace yorbe {

inline constexpr size_t keeperRingBytes = 4u << 20;

struct keeperOptions {
  std::string slot;
  std::string sessionID;
  std::string command;  // as given; trimmed before use
  std::string cwd;
  uint8_t kind = 0;
  uint64_t anon = 0;
  int cols = 80, rows = 24;
};

// Reads the command file that the holder wrote for a keeper: only a regular file of
// ours with mode 0600, opened without following a link.
result<std::string> readKeeperCommandFile(const std::string& path);

// The keeper's life: `serve --keeper ...`. Returns once the program has ended and
// its client is gone, or after the keeper idle time without a client.
status runKeeper(const keeperOptions& opts, int errFd);

}  // namespace yorbe
