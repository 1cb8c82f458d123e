// Per-slot directories, socket paths and the slot token shared by the daemon family
// (router, holder, keepers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

struct persistentDaemonPaths {
  std::string slot;
  std::string dir;
  std::string socketPath;
  std::string tokenPath;
  std::string logPath;
  std::string lockPath;
};

struct keeperPaths {
  std::string slot;
  std::string session;
  uint8_t kind = 0;
  uint64_t anon = 0;
  std::string root;
  std::string socket;
  std::string lockFile;
  std::string logFile;
  std::string metaFile;
};

result<std::string> validatePersistentDaemonSlot(std::string_view slot);
// Where the daemon family keeps its directories: YORBE_REMOTE_DAEMON_ROOT, else
// ~/.yorbe/daemon.
result<std::string> persistentDaemonRoot();
std::string persistentDaemonVersionComponent(std::string_view version);
std::string persistentDaemonRouterDirComponent();
std::string persistentDaemonSocketBase();

result<persistentDaemonPaths> persistentDaemonPathsForSlot(std::string_view slot);
result<persistentDaemonPaths> holderPathsForSlot(std::string_view slot);
result<keeperPaths> keeperPathsFor(std::string_view slot, const std::string& session, uint8_t kind, uint64_t anon);
// Creates the keeper directory and its missing parents (0700) and verifies that it
// is private; returns k with the socket moved into the socket directory that the
// slot's holder uses (its recorded fallback, or the preferred one).
result<keeperPaths> ensureKeeperDirectory(keeperPaths k);

// Creates and verifies the slot directory and picks the socket directory; returns the
// record with its final socket path.
result<persistentDaemonPaths> ensurePersistentDaemonDirectory(persistentDaemonPaths p);
status verifyPrivateDaemonDirectory(const std::string& dir);
// Fails when an ancestor of dir is owned by another user than us or root, or is
// writable by other users and lacks the sticky bit.
status verifyDaemonDirectoryParents(const std::string& dir);
// The checks of verifyPrivateDaemonDirectory without changing anything: a mode other
// than owner-only fails instead of being fixed.
status inspectPrivateDaemonDirectory(const std::string& dir);
// Where the router (or holder) of p listens, found without creating or changing
// anything: the slot directory must be sound, the recorded socket directory is used
// when it passes, else the default one must. An error with code ENOENT means a
// directory does not exist (nothing has been started yet).
result<std::string> locatePersistentDaemonSocket(const persistentDaemonPaths& p);
status ensurePrivateDaemonLeafDirectory(const std::string& dir);

// The same checks for any directory that must be the user's alone: created with mode
// 0700 (parents 0755) when missing; a link, a non-directory, another owner, an
// ancestor of another owner (root aside) or one that others may write without the
// sticky bit is refused, a wider mode is
// narrowed to 0700. what names the directory in errors ("... directory \"path\" is a symlink").
status ensurePrivateDirectory(const std::string& dir, std::string_view what);
status verifyPrivateDirectory(const std::string& dir, std::string_view what);
result<std::string> ensurePersistentDaemonSocketDirectory(const std::string& slotDir, const std::string& preferred);
result<std::string> readPersistentDaemonSocketDir(const std::string& slotDir);
status writePersistentDaemonSocketDir(const std::string& slotDir, const std::string& socketDir);

result<std::string> persistentDaemonToken(const persistentDaemonPaths& p);
result<std::string> readPersistentDaemonTokenFile(const std::string& path);
bool persistentDaemonTokensEqual(std::string_view a, std::string_view b);

using persistentDaemonTokenVerifier = std::function<bool(std::string_view presented)>;
persistentDaemonTokenVerifier persistentDaemonFileTokenVerifier(std::string startToken, std::string tokenPath);

// Random bytes from the system's cryptographic source, as lowercase hex.
result<std::string> randomHex(size_t bytes);
// First 8 bytes of SHA-256 over data, as 16 hex digits.
std::string shortDigest(std::string_view data);

}  // namespace yorbe
