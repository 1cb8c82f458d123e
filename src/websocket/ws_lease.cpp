/*
 * Decodes a WebSocket client's auth frame and checks its token against a lease file on disk. Both
 * records are read from JSON by the same typed helpers, which fail the whole decode on a member of
 * the wrong kind. consumeWebSocketLease reads the file under a process-wide mutex, compares
 * version, expiry, session and token hash in turn, and removes a single-use lease once all of them
 * match. Failures carry one of the lease errors or a system error, which leaseCloseReason reduces
 * to a short text for the peer.
 */
#include "websocket/ws_lease.h"
#include "common/strings.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <unistd.h>

#include "common/fd.h"
#include "common/json.h"

namespace yorbe {

namespace {

// Optional typed members: a null or absent member keeps the default; a member of the
// wrong kind makes the whole record invalid.
bool takeString(const json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().as_string());
  return true;
}

bool takeInt(const json::object& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  const auto& v = it->value();
  if (v.is_int64()) {
    out = v.as_int64();
    return true;
  }
  if (v.is_uint64()) {
    // An unsigned value above INT64_MAX would turn negative in the cast, so it is refused.
    if (v.as_uint64() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.as_uint64());
    return true;
  }
  // A number written with a fraction or an exponent is not an integer field.
  return false;
}

bool takeBool(const json::object& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_bool()) return false;
  out = it->value().as_bool();
  return true;
}

// Zero and negative sizes count as not given and take the default, while large ones are cut to
// 65535: 0 with a default of 80 gives 80, and 70000 gives 65535.
int clampSize(int64_t v, int dflt) {
  if (v < 1) return dflt;
  if (v > 65535) return 65535;
  return static_cast<int>(v);
}

bool validUTF8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off at the end of the text is invalid. truncateWebSocketCloseReason depends
    // on this to notice that it has split a character.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects code points written in more bytes than they need, surrogates and values above
    // 0x10FFFF. The bytes C0 80 decode to 0, which is below 0x80 and so fails as a two-byte form.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// One lock for every lease check of the process, so that two connections never both
// pass a single-use lease.
std::mutex& leaseMutex() {
  static std::mutex mu;
  return mu;
}

// A lease holds a few hundred bytes; anything near this is not one.
constexpr size_t leaseFileMax = 65536;

// Reads the lease file only when it can be one we were meant to trust: a regular file
// (not a link, FIFO or device, so opening and reading never block) owned by us, which
// no one else can write, of a sane size. Anything else is a rejected lease.
result<std::string> readLeaseFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from waiting for a
  // writer. Only ENOENT is reported as a missing lease; other open errors count as rejected.
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(errAttachLeaseMissing());
    return std::unexpected(errAttachLeaseRejected());
  }
  struct stat st;
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size > static_cast<off_t>(leaseFileMax))
    return std::unexpected(errAttachLeaseRejected());
  std::string out;
  char buf[4096];
  for (;;) {
    auto r = readSome(fd.get(), buf, sizeof buf);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
    // The file may grow after fstat, so the limit is enforced again on the bytes actually read.
    if (out.size() > leaseFileMax) return std::unexpected(errAttachLeaseRejected());
  }
  return out;
}

}  // namespace

error errAttachLeaseMissing() { return error("attach lease missing", leaseErrMissing); }
error errAttachLeaseExpired() { return error("attach lease expired", leaseErrExpired); }
error errAttachLeaseRejected() { return error("attach lease rejected", leaseErrRejected); }

std::optional<wsAuthFrame> decodeWSAuthFrame(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  wsAuthFrame f;
  int64_t cols = 0, rows = 0;
  if (!takeString(o, "type", f.Type) || !takeString(o, "token", f.Token) || !takeString(o, "session_id", f.SessionID) ||
      !takeString(o, "attachment_id", f.AttachmentID) || !takeInt(o, "cols", cols) || !takeInt(o, "rows", rows))
    return std::nullopt;
  if (f.Type != "auth" || f.Token.empty()) return std::nullopt;
  // Out-of-range sizes are clamped by normalisation; keep them within int here.
  f.Cols = cols < 0 ? 0 : static_cast<int>(std::min<int64_t>(cols, 65536));
  f.Rows = rows < 0 ? 0 : static_cast<int>(std::min<int64_t>(rows, 65536));
  return f;
}

void normalizeTerminalAuth(wsAuthFrame& f) {
  f.SessionID = trimSpace(f.SessionID);
  // Must be set before the default is filled in; afterwards a session named "default" by the
  // client could not be told from an omitted one.
  f.SessionIDExplicit = !f.SessionID.empty();
  f.Cols = clampSize(f.Cols, 80);
  f.Rows = clampSize(f.Rows, 24);
  if (f.SessionID.empty()) f.SessionID = "default";
}

void normalizeRPCAuth(wsAuthFrame& f) {
  if (f.SessionID.empty()) f.SessionID = "default";
}

std::optional<wsLease> decodeWSLease(std::string_view text) {
  auto v = parseJSON(text);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->as_object();
  wsLease l;
  if (!takeInt(o, "version", l.Version) || !takeString(o, "token_sha256", l.TokenSHA256) ||
      !takeInt(o, "expires_at_unix", l.ExpiresAtUnix) || !takeString(o, "session_id", l.SessionID) ||
      !takeBool(o, "single_use", l.SingleUse))
    return std::nullopt;
  return l;
}

status consumeWebSocketLease(const std::string& path, const wsAuthFrame& frame, std::optional<int64_t> nowUnix) {
  std::lock_guard lk(leaseMutex());
  auto data = readLeaseFile(path);
  if (!data) return std::unexpected(data.error());
  auto lease = decodeWSLease(*data);
  if (!lease || lease->Version != 1) return std::unexpected(errAttachLeaseRejected());
  int64_t now = nowUnix ? *nowUnix
                        : std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  // The expiry second itself is already too late: a lease expiring at 100 works at 99 and fails at
  // 100.
  if (now >= lease->ExpiresAtUnix) return std::unexpected(errAttachLeaseExpired());
  // A lease without a session id fits any session; otherwise the match is exact, including case
  // and blanks.
  if (!lease->SessionID.empty() && lease->SessionID != frame.SessionID)
    return std::unexpected(errAttachLeaseRejected());
  auto want = hexDecode(trimSpace(lease->TokenSHA256));
  // The comparison below reads exactly 32 bytes from each side, so a shorter decoded hash must be
  // turned away first.
  if (!want || want->size() != SHA256_DIGEST_LENGTH) return std::unexpected(errAttachLeaseRejected());
  unsigned char got[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(frame.Token.data()), frame.Token.size(), got);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of the hash matched.
  if (CRYPTO_memcmp(got, want->data(), SHA256_DIGEST_LENGTH) != 0) return std::unexpected(errAttachLeaseRejected());
  // The lease is removed last, so a wrong token or session does not use it up. If it can't be
  // removed the attach fails, because the file could be used again; ENOENT is fine since it is
  // already gone.
  if (lease->SingleUse && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(sysError("remove lease", errno));
  return {};
}

std::string leaseCloseReason(const error& e) {
  // Code and message must both match, so a system error that shares a code is reported as "lease
  // rejected" and its details stay out of the close reason.
  if (e.code == leaseErrMissing && e.msg == "attach lease missing") return "no active lease";
  if (e.code == leaseErrExpired && e.msg == "attach lease expired") return "lease expired";
  return "lease rejected";
}

std::string truncateWebSocketCloseReason(std::string_view text) {
  if (text.size() < 124) return std::string(text);
  // A WebSocket control frame holds 125 bytes and the close code takes two, which leaves 123. The
  // cut then moves back to a whole character: if a two-byte character starts at byte offset 122,
  // the result is 122 bytes long.
  size_t n = 123;
  while (n > 0 && !validUTF8(text.substr(0, n))) --n;
  return std::string(text.substr(0, n));
}

}  // namespace yorbe
