// `yorbed-attach --status`: what runs for a slot on this machine. The processes (the
// routers of every build, the holder, the keepers) come from the slot directories and
// /proc; the sessions from the holder's list, with their clients and idle time from
// each running router's pty.list. Nothing is started and no lock is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace yorbe {

struct slotProcess {
  std::string role;         // "router", "holder" or "keeper"
  int pid = 0;
  std::string version;      // routers: the version and fingerprint prefix of their directory
  std::string buildSha256;  // SHA-256 of the running executable; empty when unreadable
  long long uptimeSec = -1;  // -1 when unknown
  std::string dir;
  std::string logPath;
  std::string socketPath;   // empty for keepers whose socket is not known
  std::string sessionID;    // keepers: their session
};

struct slotSession {
  std::string sessionID;
  int cols = 0, rows = 0;
  int pid = 0;                                // the session's program
  int clients = 0;                            // attachments at the running routers
  std::optional<long long> idleMs;            // since the last client left; none while attached or unknown
  std::optional<int64_t> recordedBytes;       // output recorded by the holder
  bool inHolder = false;                      // false: known only from a keeper's meta file
};

struct slotStatus {
  std::string slot;
  std::string root;  // the daemon root
  std::vector<slotProcess> routers;
  std::optional<slotProcess> holder;
  std::vector<slotProcess> keepers;
  std::vector<slotSession> sessions;  // sorted by id
  // What is wrong, each naming the directory or socket concerned.
  std::vector<std::string> problems;
};

// Reads the state of the slot (already validated). Never fails: what cannot be read
// is a problem in the report.
slotStatus collectSlotStatus(const std::string& slot);

// The report for people, and as JSON (keys sorted).
std::string formatSlotStatus(const slotStatus& s);
json::object slotStatusJSON(const slotStatus& s);

}  // namespace yorbe
