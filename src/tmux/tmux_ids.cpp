// Small tmux ids issued and kept in the store, the hash ids before them, and selector tokens.
#include "tmux/tmux_ids.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <ctime>

#include "common/strings.h"

namespace yorbe {

std::string tmuxStableNumericId(std::string_view id) {
  // Blank ids all hash as the same word and so share one number, which is why tmuxNumericIdMatches
  // skips blank candidates.
  std::string t = trimSpace(id);
  if (t.empty()) t = "yorbe";
  // This is 64-bit FNV-1a: XOR the byte, then multiply by the prime. Changing the order or the
  // constants would change every id derived from a hash.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : t) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  // Clearing the top bit keeps the number within a signed 64-bit integer, and 0 is replaced so
  // that it never appears as an id.
  h &= ~(1ULL << 63);
  if (h == 0) h = 1;
  return std::to_string(h);
}

std::string tmuxTrimIdSigil(std::string_view s) { return tmuxSelectorToken(s).first; }

std::pair<std::string, bool> tmuxSelectorToken(std::string_view s) {
  std::string t = trimSpace(s);
  bool had = false;
  // Repeated sigils and the blanks between them are all removed, so " $ %12" gives "12" and true.
  while (!t.empty() && (t[0] == '$' || t[0] == '%' || t[0] == '@')) {
    had = true;
    t = trimSpace(std::string_view(t).substr(1));
  }
  return {t, had};
}

bool tmuxNumericIdMatches(std::string_view token, const std::vector<std::string>& candidates) {
  std::string t = tmuxTrimIdSigil(token);
  if (t.empty()) return false;
  for (const auto& c : candidates)
    if (!trimSpace(c).empty() && tmuxStableNumericId(c) == t) return true;
  return false;
}

bool tmuxIndexMatches(std::string_view token, long long index) {
  // The comparison is of text, so "%3" matches index 3 but "03" does not.
  return index >= 0 && tmuxTrimIdSigil(token) == std::to_string(index);
}

bool tmuxIsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

namespace {

std::optional<long long> numberOf(std::string_view token) {
  std::string t = tmuxTrimIdSigil(token);
  // Up to 18 digits always fit a long long. A longer token, as hash ids usually are, gives nothing
  // here and is left to tmuxNumericIdMatches.
  if (t.empty() || t.size() > 18) return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  // The whole token has to be a number: "12a" stops at the a and is refused. from_chars accepts a
  // minus sign, so "-3" is caught by the last test.
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

long long tmuxStandInPanePid() {
  // The leader of the caller's session is used as the pid, or the parent process if the session
  // cannot be read.
  pid_t sid = ::getsid(0);
  return sid > 0 ? sid : ::getppid();
}

const tmuxPaneRecord* tmuxPaneRecordOf(const tmuxRuntime& rt, const std::string& paneId) {
  const auto& panes = rt.store().Panes;
  auto it = panes.find(paneId);
  // The pointer refers to an entry inside the store, so callers look it up again after an update.
  return it == panes.end() ? nullptr : &it->second;
}

const tmuxWorkspaceRecord* tmuxWorkspaceRecordOf(const tmuxRuntime& rt, const std::string& workspaceId) {
  const auto& wss = rt.store().Workspaces;
  auto it = wss.find(workspaceId);
  return it == wss.end() ? nullptr : &it->second;
}

std::string tmuxPaneIdText(const tmuxRuntime& rt, const std::string& paneId, const std::string& workspaceId) {
  const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, paneId);
  // A record kept without its workspace goes through issuing again once the workspace is known, so
  // that both can be stored together.
  if (!r || (r->WorkspaceId.empty() && !workspaceId.empty())) {
    (void)rt.updateStore([&](tmuxCompatStore& st) {
      return tmuxIssuePaneNumber(st, paneId, workspaceId, tmuxStandInPanePid());
    });
    r = tmuxPaneRecordOf(rt, paneId);
  }
  // A store that cannot be written still gives a stable id: the hash of the app id.
  if (!r) return "%" + tmuxStableNumericId(paneId);
  return "%" + std::to_string(r->Number);
}

std::string tmuxWorkspaceNumberText(const tmuxRuntime& rt, const std::string& workspaceId) {
  const tmuxWorkspaceRecord* r = tmuxWorkspaceRecordOf(rt, workspaceId);
  if (!r) {
    (void)rt.updateStore([&](tmuxCompatStore& st) {
      return tmuxIssueWorkspaceNumber(st, workspaceId, static_cast<long long>(::time(nullptr)));
    });
    r = tmuxWorkspaceRecordOf(rt, workspaceId);
  }
  // If no record exists even after the update, the hash of the id serves as a number that stays
  // the same between calls.
  if (!r) return tmuxStableNumericId(workspaceId);
  return std::to_string(r->Number);
}

bool tmuxPaneNumberMatches(const tmuxRuntime& rt, std::string_view token, const std::string& paneId,
                           std::string_view ref) {
  if (paneId.empty()) return false;
  // The issued number is tried first; after that the token may still be the hash of the id or of
  // the ref, so ids in the older form keep working.
  if (auto n = numberOf(token)) {
    if (const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, paneId); r && r->Number == *n) return true;
  }
  return tmuxNumericIdMatches(token, {paneId, std::string(ref)});
}

bool tmuxWorkspaceNumberMatches(const tmuxRuntime& rt, std::string_view token, const std::string& workspaceId,
                                std::string_view ref) {
  if (workspaceId.empty()) return false;
  if (auto n = numberOf(token)) {
    if (const tmuxWorkspaceRecord* r = tmuxWorkspaceRecordOf(rt, workspaceId); r && r->Number == *n) return true;
  }
  return tmuxNumericIdMatches(token, {workspaceId, std::string(ref)});
}

std::optional<tmuxKnownPane> tmuxPaneByNumber(const tmuxRuntime& rt, std::string_view token) {
  auto n = numberOf(token);
  if (!n) return std::nullopt;
  // Numbers are not a key of the map, so this walks all records. Hash ids are not tried here, only
  // issued numbers.
  for (const auto& [id, r] : rt.store().Panes)
    if (r.Number == *n) return tmuxKnownPane{id, r};
  return std::nullopt;
}

std::optional<std::string> tmuxWorkspaceByNumber(const tmuxRuntime& rt, std::string_view token) {
  auto n = numberOf(token);
  if (!n) return std::nullopt;
  for (const auto& [id, r] : rt.store().Workspaces)
    if (r.Number == *n) return id;
  return std::nullopt;
}

}  // namespace yorbe
