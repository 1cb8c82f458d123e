/*
 * Works out where a slot's daemons and keepers put their directory, token, lock, log and socket,
 * and creates or checks those places. Derived paths are a first proposal: the ensure functions
 * make the directories and may move the socket elsewhere under the same file name, so the paths
 * they return are the ones to use. A fallback socket directory is recorded in the slot directory's
 * socket-dir file, which later starts and the read-only lookup consult. Token and record are
 * published by hard link, so among racing processes the first one wins and the others read its
 * result.
 */
#include "persistent/slot_paths.h"
#include "common/strings.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "common/build_identity.h"
#include "common/fd.h"
#include "common/home_dir.h"
#include "rpc/rpc_protocol.h"

namespace yorbe {

namespace {

constexpr std::string_view kDaemonDirWhat = "persistent daemon directory";

// The slash is not accepted, so a slot or version component built from these characters stays a
// single path level.
bool safeChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// The digest functions of libcrypto's SHA-256 itself: the EVP interface would first
// set up the provider machinery (and read openssl.cnf), about a millisecond that every
// stdio proxy pays before its first byte, for a few dozen hashed bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_CTX ctx;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, data.data(), data.size());
  SHA256_Final(md, &ctx);
  return hexEncode(md, sizeof md);
}
#pragma GCC diagnostic pop

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", a bare name gives ".", and "/a/"
// gives "/a" because a trailing slash is not stripped first.
std::string dirName(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

std::string baseName(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

result<std::string> daemonRoot(const char* homeError) {
  std::string root = daemonRootDir();
  if (root.empty()) return fail(homeError);
  return root;
}

}  // namespace

result<std::string> persistentDaemonRoot() { return daemonRoot("cannot resolve home directory"); }

namespace {

// Keeps errno as the error's code beside the text, so callers can branch on it.
error pathError(const std::string& op, const std::string& path, int err) {
  return error(op + " " + path + ": " + errnoText(err), err);
}

// Creates a file with a unique name from prefix + random + ".tmp" in dir, mode 0600.
result<std::pair<std::string, uniqueFd>> createTemp(const std::string& dir, const std::string& prefix) {
  // Only a name that is already taken earns another try with new random digits; any other open
  // error ends the loop at once.
  for (int i = 0; i < 100; ++i) {
    auto rnd = randomHex(8);
    if (!rnd) return std::unexpected(rnd.error());
    std::string path = dir + "/" + prefix + *rnd + ".tmp";
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(path, uniqueFd(fd));
    if (errno != EEXIST) return std::unexpected(pathError("open", path, errno));
  }
  return fail("cannot create temporary file in " + dir);
}

// Returns the error number instead of leaving it in errno, where the caller's unlink of the
// temporary file could overwrite it.
int linkRetry(const std::string& from, const std::string& to) {
  for (;;) {
    if (::link(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Publishes content at target by hard link; EEXIST when something is already there.
result<int> publishFile(const std::string& dir, const std::string& prefix, const std::string& target,
                        const std::string& content) {
  // The content is written in full under a temporary name before target exists, so a reader of
  // target never sees half a file. Unlike rename, link refuses to replace an existing target.
  auto tmp = createTemp(dir, prefix);
  if (!tmp) return std::unexpected(tmp.error());
  auto& [tmpPath, fd] = *tmp;
  ::fchmod(fd.get(), 0600);
  auto st = writeAll(fd.get(), content);
  fd.reset();
  int linkErr = 0;
  if (st) linkErr = linkRetry(tmpPath, target);
  ::unlink(tmpPath.c_str());
  // Errors are reported only after the unlink, so the temporary name is removed on failure too.
  if (!st) return std::unexpected(st.error());
  if (linkErr != 0 && linkErr != EEXIST) return std::unexpected(error("link " + tmpPath + " " + target + ": " + errnoText(linkErr), linkErr));
  // Zero means this call created target. EEXIST is handed back as a value, not as an error,
  // because a lost race is something the callers resolve themselves.
  return linkErr;
}

int mkdirRetry(const std::string& dir, mode_t mode) {
  for (;;) {
    if (::mkdir(dir.c_str(), mode) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// Creates missing parents first, each with the same mode. The stat follows links, so a symlink to
// a directory counts as an existing directory.
status mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = dirName(dir);
  // The recursion ends at "/" or ".", which are what dirName finally yields for absolute and
  // relative paths.
  if (parent != dir && parent != "/" && parent != ".") {
    if (auto r = mkdirAll(parent, mode); !r) return r;
  }
  int e = mkdirRetry(dir, mode);
  // EEXIST means another process made the directory after the stat above, which is as good as
  // having made it here.
  if (e != 0 && e != EEXIST) return std::unexpected(pathError("mkdir", dir, e));
  return {};
}

}  // namespace

// The result has two digits per byte, so randomHex(8) gives 16 characters.
result<std::string> randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    return fail("crypto/rand: cannot read random bytes");
  return hexEncode(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

// Sixteen hex digits, 64 bits of the hash, keep socket names short; a Unix socket address has room
// for only about a hundred bytes of path.
std::string shortDigest(std::string_view data) { return sha256Hex(data).substr(0, 16); }

// The slot becomes a directory name, so it must be 1 to 128 accepted characters after trimming and
// not "." or "..". Callers must go on with the returned, trimmed form; the error quotes the input
// as given.
result<std::string> validatePersistentDaemonSlot(std::string_view slot) {
  std::string t = trimSpace(slot);
  if (t.empty()) return fail("persistent daemon slot is required");
  bool ok = t.size() <= 128 && t != "." && t != "..";
  for (unsigned char c : t) ok = ok && safeChar(c);
  if (!ok) return fail("invalid persistent daemon slot " + quoteString(slot));
  return t;
}

// Turns any version text into one path component. Blank input becomes "dev", and each character
// outside the accepted set becomes one underscore: "1.2+é" gives "1.2__", although é is two bytes.
std::string persistentDaemonVersionComponent(std::string_view version) {
  std::string v = trimSpace(version);
  if (v.empty()) v = "dev";
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  for (size_t i = 0; i < v.size();) {
    unsigned char c = p[i];
    size_t len = 1;
    if (c >= 0xC0) {
      // One replacement per multi-byte character (invalid bytes count one each).
      size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      size_t k = 1;
      while (k < want && i + k < v.size() && (p[i + k] & 0xC0) == 0x80) ++k;
      // A sequence cut short is consumed one byte at a time: E2 82 followed by "a" gives "__a".
      len = k == want ? want : 1;
    }
    out += (len == 1 && safeChar(c)) ? static_cast<char>(c) : '_';
    i += len;
  }
  if (out.empty() || out == "." || out == "..") return "dev";
  if (out.size() <= 64) return out;
  // Long results shrink to 48 + 1 + 8 = 57 characters. The digest covers the whole trimmed
  // version, so versions that share their first 48 characters, or differ only in replaced ones,
  // still get different names.
  return out.substr(0, 48) + "-" + sha256Hex(v).substr(0, 8);
}

// Two builds with the same version get separate directories through the first 12 digits of the
// build digest. Without a digest the version stands alone.
std::string persistentDaemonRouterDirComponent() {
  std::string c = persistentDaemonVersionComponent(kVersion);
  std::string sha = selfBuildSha256();
  if (!sha.empty()) c += "-" + sha.substr(0, 12);
  return c;
}

// The uid in the name keeps users apart in a shared parent such as /tmp. A blank environment value
// counts as unset.
std::string persistentDaemonSocketBase() {
  std::string uid = std::to_string(::getuid());
  if (const char* d = ::getenv("YORBE_REMOTE_DAEMON_SOCKET_DIR")) {
    std::string t = trimSpace(d);
    if (!t.empty()) return t + "/yorbed-" + uid;
  }
  return "/tmp/yorbed-" + uid;
}

namespace {

result<persistentDaemonPaths> deriveDaemonPaths(std::string_view slotIn, bool holder) {
  auto slot = validatePersistentDaemonSlot(slotIn);
  if (!slot) return std::unexpected(slot.error());
  auto root = daemonRoot(holder ? "cannot resolve home directory for holder" : "cannot resolve remote home directory");
  if (!root) return std::unexpected(root.error());
  persistentDaemonPaths p;
  p.slot = *slot;
  // The holder's directory carries no version or build, so holders of different builds meet at the
  // same lock and token. The router's directory changes with the build.
  p.dir = *root + "/" + (holder ? std::string("holder") : persistentDaemonRouterDirComponent()) + "/" + *slot;
  // The NUL bytes keep the fields apart, since neither a path nor a validated slot can contain
  // one. Changing the key's layout changes the socket name and so hides a running daemon from new
  // clients.
  std::string key = holder ? std::string("holder") + '\0' + p.dir + '\0' + *slot : p.dir + '\0' + *slot;
  p.socketPath = persistentDaemonSocketBase() + (holder ? "/yorbed-holder-" : "/yorbed-") + shortDigest(key) + ".sock";
  p.tokenPath = p.dir + "/auth.token";
  p.logPath = p.dir + (holder ? "/holder.log" : "/daemon.log");
  p.lockPath = p.dir + (holder ? "/holder.lock" : "/daemon.lock");
  return p;
}

}  // namespace

result<persistentDaemonPaths> persistentDaemonPathsForSlot(std::string_view slot) {
  return deriveDaemonPaths(slot, false);
}

result<persistentDaemonPaths> holderPathsForSlot(std::string_view slot) { return deriveDaemonPaths(slot, true); }

// The session id only has to be non-blank: it goes into file names through the digest, so its
// characters don't matter. It is not trimmed, so "a" and " a" lead to different keepers.
result<keeperPaths> keeperPathsFor(std::string_view slotIn, const std::string& session, uint8_t kind, uint64_t anon) {
  auto slot = validatePersistentDaemonSlot(slotIn);
  if (!slot) return std::unexpected(slot.error());
  if (trimSpace(session).empty()) return fail("keeper: empty session id");
  auto root = daemonRoot("cannot resolve home directory for keeper");
  if (!root) return std::unexpected(root.error());
  keeperPaths k;
  k.slot = *slot;
  k.session = session;
  k.kind = kind;
  k.anon = anon;
  k.root = *root + "/keeper/" + *slot;
  std::string key = std::string("keeper") + '\0' + k.root + '\0' + session + '\0' + std::to_string(kind) + '\0' +
                    std::to_string(anon);
  // One digest names the socket, lock, log and meta files, which ties the four to the same slot,
  // session, kind and anon.
  std::string h = shortDigest(key);
  k.socket = persistentDaemonSocketBase() + "/yorbed-keeper-" + h + ".sock";
  k.lockFile = k.root + "/k-" + h + ".lock";
  k.logFile = k.root + "/k-" + h + ".log";
  k.metaFile = k.root + "/k-" + h + ".meta";
  return k;
}

result<keeperPaths> ensureKeeperDirectory(keeperPaths k) {
  if (auto r = mkdirAll(k.root, 0700); !r) return std::unexpected(r.error());
  // The holder writes command files here and keepers keep their locks here: a
  // directory that someone else made first, or can swap, is not used.
  if (auto r = verifyPrivateDaemonDirectory(k.root); !r) return std::unexpected(r.error());
  // Keeper sockets live where the holder's does: its recorded socket directory (a
  // private fallback when the preferred one is unusable) or the preferred one.
  auto holder = holderPathsForSlot(k.slot);
  if (!holder) return std::unexpected(holder.error());
  // This also creates the holder's own slot directory when it is missing, so a keeper can be
  // prepared before any holder has run.
  auto ensured = ensurePersistentDaemonDirectory(*holder);
  if (!ensured) return std::unexpected(ensured.error());
  // Only the directory part changes; the digest in the file name still identifies the keeper.
  k.socket = dirName(ensured->socketPath) + "/" + baseName(k.socket);
  return k;
}

namespace {

// Checks every directory on the way to (and including) the one that path, written
// with a trailing slash, names.
status checkAncestors(const std::string& path, const std::string& shown, std::string_view what) {
  // Each slash closes one prefix, so "/a/b/" checks "/", "/a" and "/a/b". Without the trailing
  // slash the last one would be skipped.
  for (size_t pos = 0; pos < path.size(); ++pos) {
    if (path[pos] != '/') continue;
    std::string anc = pos == 0 ? std::string("/") : path.substr(0, pos);
    struct stat st;
    if (::stat(anc.c_str(), &st) != 0) return std::unexpected(pathError("stat", anc, errno));
    // The owner of a directory may rename what is in it, sticky bit or not.
    if (st.st_uid != 0 && st.st_uid != ::getuid())
      return fail(std::string(what) + " " + quoteString(shown) + " is under " + quoteString(anc) +
                  ", which is owned by uid " + std::to_string(st.st_uid));
    // Group write counts only for a group other than this process's effective one. A root-owned
    // /tmp with mode 1777 passes, because the sticky bit keeps other users from renaming entries
    // they don't own.
    bool othersWrite = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid());
    if (S_ISDIR(st.st_mode) && othersWrite && (st.st_mode & S_ISVTX) == 0)
      return fail(std::string(what) + " " + quoteString(shown) + " is under " + quoteString(anc) +
                  ", which other users can write and which lacks the sticky bit");
  }
  return {};
}

}  // namespace

namespace {

status verifyParents(const std::string& dir, std::string_view what) {
  std::string abs = dir;
  // The walk in checkAncestors needs a full path from the root, so a relative one is put under the
  // working directory.
  if (abs.empty() || abs.front() != '/') {
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return std::unexpected(sysError("getwd", errno));
    abs = std::string(buf) + "/" + dir;
  }
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  // Only the parents are examined here, not dir itself. For a directory directly under the root
  // the parent is "/", and the resulting "//" merely checks the root twice.
  std::string parent = dirName(abs);
  // The path as written (each link's own directory) and the path the links lead to.
  if (auto r = checkAncestors(parent + "/", dir, what); !r) return r;
  char real[PATH_MAX];
  // realpath fails on a missing path, so the parent has to exist before this is called.
  if (::realpath(parent.c_str(), real) == nullptr) return std::unexpected(pathError("realpath", parent, errno));
  return checkAncestors(std::string(real) + "/", dir, what);
}

}  // namespace

status verifyDaemonDirectoryParents(const std::string& dir) { return verifyParents(dir, kDaemonDirWhat); }

// Besides checking, this tightens the mode to 0700 when the directory is the user's own. Use
// inspectPrivateDaemonDirectory where nothing may be changed.
status verifyPrivateDirectory(const std::string& dir, std::string_view what) {
  const std::string prefix = std::string(what) + " " + quoteString(dir);
  struct stat st;
  // lstat rather than stat, so that a symlink is seen as one instead of as the directory behind
  // it.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(pathError("lstat", dir, errno));
  // A directory that others may rename away and replace is not ours to trust.
  if (auto r = verifyParents(dir, what); !r) return r;
  auto check = [&](const struct stat& s) -> status {
    if (S_ISLNK(s.st_mode)) return fail(prefix + " is a symlink");
    if (!S_ISDIR(s.st_mode)) return fail(prefix + " is not a directory");
    if (s.st_uid != ::getuid()) return fail(prefix + " is not owned by uid " + std::to_string(::getuid()));
    return {};
  };
  if (auto r = check(st); !r) return r;
  // The mask includes the setuid, setgid and sticky bits, so a directory with mode 02700 also goes
  // through the chmod below.
  if ((st.st_mode & 07777) == 0700) return {};
  // Fix the mode on the directory itself, never through a link swapped in meanwhile.
  uniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(pathError("chmod", dir, errno));
  if (::fchmod(fd.get(), 0700) != 0) return std::unexpected(pathError("chmod", dir, errno));
  // The fchmod acted on the opened directory, so the name is looked up again to confirm that it
  // still leads to a private directory of this user.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(pathError("lstat", dir, errno));
  if (!check(st) || (st.st_mode & 07777) != 0700) return fail(prefix + " is not private");
  return {};
}

// Missing parents get 0755 and only the last directory 0700. One that already exists is accepted
// at this point, and the verification then decides whether it can be used.
status ensurePrivateDirectory(const std::string& dir, std::string_view what) {
  if (auto r = mkdirAll(dirName(dir), 0755); !r) return r;
  int e = mkdirRetry(dir, 0700);
  if (e != 0 && e != EEXIST) return std::unexpected(pathError("mkdir", dir, e));
  return verifyPrivateDirectory(dir, what);
}

status verifyPrivateDaemonDirectory(const std::string& dir) { return verifyPrivateDirectory(dir, kDaemonDirWhat); }

status ensurePrivateDaemonLeafDirectory(const std::string& dir) { return ensurePrivateDirectory(dir, kDaemonDirWhat); }

// A missing record keeps the error code of the failed read, which lets callers tell "never
// recorded" (ENOENT) from a record they cannot read.
result<std::string> readPersistentDaemonSocketDir(const std::string& slotDir) {
  auto data = readFile(slotDir + "/socket-dir");
  if (!data) return std::unexpected(data.error());
  std::string d = trimSpace(*data);
  if (d.empty()) return fail("persistent daemon socket directory file is empty");
  return d;
}

// An existing record is never overwritten. The EEXIST code tells the fallback creator that another
// process recorded its directory first.
status writePersistentDaemonSocketDir(const std::string& slotDir, const std::string& socketDir) {
  auto r = publishFile(slotDir, ".socket-dir.", slotDir + "/socket-dir", socketDir + "\n");
  if (!r) return std::unexpected(r.error());
  if (*r == EEXIST) return std::unexpected(error("link " + slotDir + "/socket-dir: file exists", EEXIST));
  return {};
}

namespace {

// A record that is already gone counts as removed, since another process may be clearing the same
// one.
status removeSocketDirRecord(const std::string& slotDir) {
  std::string p = slotDir + "/socket-dir";
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(pathError("remove", p, errno));
  return {};
}

result<std::string> createPersistentDaemonFallbackSocketDir(const std::string& slotDir) {
  const char* tmpEnv = ::getenv("TMPDIR");
  std::string tmp = tmpEnv && *tmpEnv ? tmpEnv : "/tmp";
  // Another round follows a name clash, or a lost race whose recorded directory failed its check;
  // other failures return at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto rnd = randomHex(8);
    if (!rnd) return std::unexpected(rnd.error());
    std::string dir = tmp + "/yorbed-" + std::to_string(::getuid()) + "-" + *rnd;
    int e = mkdirRetry(dir, 0700);
    if (e == EEXIST) continue;
    if (e != 0) return std::unexpected(pathError("mkdir", dir, e));
    // A parent that fails the check would fail it for any random name, so this ends the search
    // instead of trying again.
    if (auto parents = verifyDaemonDirectoryParents(dir); !parents) {
      ::rmdir(dir.c_str());
      return std::unexpected(parents.error());
    }
    // The random name can't be derived by anyone else, so the directory is returned only after it
    // has been recorded. If recording fails, it is removed again.
    auto w = writePersistentDaemonSocketDir(slotDir, dir);
    if (w) return dir;
    ::rmdir(dir.c_str());
    if (w.error().code != EEXIST) return std::unexpected(w.error());
    // Someone else recorded a directory first: adopt it when it is sound.
    if (auto rec = readPersistentDaemonSocketDir(slotDir); rec && ensurePrivateDaemonLeafDirectory(*rec)) return *rec;
    // The winner's directory is unusable, and its record would make the next attempt fail with
    // EEXIST as well.
    if (auto rm = removeSocketDirRecord(slotDir); !rm) return std::unexpected(rm.error());
  }
  return fail("failed to create private persistent daemon socket directory");
}

}  // namespace

// Tries the recorded directory, then the preferred one, then a new fallback. The record comes
// first so that later processes join the daemon already there, even if the preferred directory has
// become usable since. Choosing the preferred directory writes no record.
result<std::string> ensurePersistentDaemonSocketDirectory(const std::string& slotDir, const std::string& preferred) {
  auto rec = readPersistentDaemonSocketDir(slotDir);
  if (rec) {
    if (ensurePrivateDaemonLeafDirectory(*rec)) return *rec;
    // The stale record has to go before a fallback is made, because publishing a new one does not
    // replace it.
    if (auto rm = removeSocketDirRecord(slotDir); !rm) return std::unexpected(rm.error());
  } else if (rec.error().code != ENOENT) {
    // With a record that exists but can't be read, picking a directory could split the slot's
    // processes over two sockets, so the error is returned instead.
    return std::unexpected(rec.error());
  }
  if (ensurePrivateDaemonLeafDirectory(preferred)) return preferred;
  return createPersistentDaemonFallbackSocketDir(slotDir);
}

result<persistentDaemonPaths> ensurePersistentDaemonDirectory(persistentDaemonPaths p) {
  if (auto r = mkdirAll(p.dir, 0700); !r) return std::unexpected(r.error());
  // The slot directory is verified before the socket record inside it is read, since whoever
  // controls that directory decides where the record points.
  if (auto r = verifyPrivateDaemonDirectory(p.dir); !r) return std::unexpected(r.error());
  auto sockDir = ensurePersistentDaemonSocketDirectory(p.dir, dirName(p.socketPath));
  if (!sockDir) return std::unexpected(sockDir.error());
  p.socketPath = *sockDir + "/" + baseName(p.socketPath);
  return p;
}

// Checks without creating anything or changing modes. It asks only that group and others have no
// access, so 0500 passes here while verifyPrivateDirectory would reset it to 0700.
status inspectPrivateDaemonDirectory(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(pathError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return fail("persistent daemon directory " + quoteString(dir) + " is a symlink");
  if (!S_ISDIR(st.st_mode)) return fail("persistent daemon directory " + quoteString(dir) + " is not a directory");
  if (st.st_uid != ::getuid())
    return fail("persistent daemon directory " + quoteString(dir) + " is not owned by uid " +
                std::to_string(::getuid()));
  if ((st.st_mode & 077) != 0) return fail("persistent daemon directory " + quoteString(dir) + " is not private");
  return verifyDaemonDirectoryParents(dir);
}

// Gives the path where the slot's socket belongs, following the same record-then-preferred order
// as the ensure step but creating nothing. Whether a socket exists there is left to the caller to
// find out.
result<std::string> locatePersistentDaemonSocket(const persistentDaemonPaths& p) {
  if (auto r = inspectPrivateDaemonDirectory(p.dir); !r) return std::unexpected(r.error());
  std::string name = baseName(p.socketPath);
  auto rec = readPersistentDaemonSocketDir(p.dir);
  // A recorded directory that fails its inspection does not end the lookup; the preferred one is
  // still tried.
  if (rec && inspectPrivateDaemonDirectory(*rec)) return *rec + "/" + name;
  if (!rec && rec.error().code != ENOENT) return std::unexpected(rec.error());
  std::string preferred = dirName(p.socketPath);
  if (auto r = inspectPrivateDaemonDirectory(preferred); !r) {
    // A recorded directory that failed its check is the better report.
    if (rec) return std::unexpected(inspectPrivateDaemonDirectory(*rec).error());
    return std::unexpected(r.error());
  }
  return p.socketPath;
}

result<std::string> readPersistentDaemonTokenFile(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::unexpected(data.error());
  std::string t = trimSpace(*data);
  if (t.empty()) return fail("persistent daemon token file is empty");
  return t;
}

result<std::string> persistentDaemonToken(const persistentDaemonPaths& p) {
  auto existing = readPersistentDaemonTokenFile(p.tokenPath);
  if (existing) return existing;
  // Only a missing file leads to a new token. An unreadable or blank one is reported and left in
  // place.
  if (existing.error().code != ENOENT) return existing;
  // 32 random bytes become 64 hex digits.
  auto token = randomHex(32);
  if (!token) return token;
  auto r = publishFile(dirName(p.tokenPath), ".auth.token.", p.tokenPath, *token + "\n");
  if (!r) return std::unexpected(r.error());
  // Another process published its token first. Reading that one back, and dropping the token made
  // here, leaves both with the same value.
  if (*r == EEXIST) return readPersistentDaemonTokenFile(p.tokenPath);
  return token;
}

bool persistentDaemonTokensEqual(std::string_view a, std::string_view b) {
  std::string x = trimSpace(a), y = trimSpace(b);
  // A blank token matches nothing, not even another blank one.
  if (x.empty() || y.empty() || x.size() != y.size()) return false;
  unsigned char acc = 0;
  // Differences are gathered over the whole length without an early exit, so the time taken does
  // not show where the first mismatch lies. Only unequal lengths return sooner.
  for (size_t i = 0; i < x.size(); ++i) acc |= static_cast<unsigned char>(x[i] ^ y[i]);
  return acc == 0;
}

persistentDaemonTokenVerifier persistentDaemonFileTokenVerifier(std::string startToken, std::string tokenPath) {
  return [startToken = std::move(startToken), tokenPath = std::move(tokenPath)](std::string_view presented) {
    auto current = readPersistentDaemonTokenFile(tokenPath);
    // Once the file holds a new token, the one from the start is no longer accepted. A blank file
    // counts as a failed read and brings the start token back.
    return persistentDaemonTokensEqual(current ? *current : startToken, presented);
  };
}

}  // namespace yorbe
