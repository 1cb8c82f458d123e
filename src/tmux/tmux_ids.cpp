#include "tmux/tmux_ids.h"

#include <unistd.h>

#include <charconv>
#include <ctime>

#include "tmux/tmux_args.h"

namespace yorbe {

namespace {

std::optional<long long> numberOf(std::string_view token) {
  std::string t = tmuxTrimIdSigil(token);
  if (t.empty() || t.size() > 18) return std::nullopt;
  long long n = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n < 0) return std::nullopt;
  return n;
}

}  // namespace

long long tmuxStandInPanePid() {
  pid_t sid = ::getsid(0);
  return sid > 0 ? sid : ::getppid();
}

const tmuxPaneRecord* tmuxPaneRecordOf(const tmuxRuntime& rt, const std::string& paneId) {
  const auto& panes = rt.store().Panes;
  auto it = panes.find(paneId);
  return it == panes.end() ? nullptr : &it->second;
}

const tmuxWorkspaceRecord* tmuxWorkspaceRecordOf(const tmuxRuntime& rt, const std::string& workspaceId) {
  const auto& wss = rt.store().Workspaces;
  auto it = wss.find(workspaceId);
  return it == wss.end() ? nullptr : &it->second;
}

std::string tmuxPaneIdText(const tmuxRuntime& rt, const std::string& paneId, const std::string& workspaceId) {
  const tmuxPaneRecord* r = tmuxPaneRecordOf(rt, paneId);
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
  if (!r) return tmuxStableNumericId(workspaceId);
  return std::to_string(r->Number);
}

bool tmuxPaneNumberMatches(const tmuxRuntime& rt, std::string_view token, const std::string& paneId,
                           std::string_view ref) {
  if (paneId.empty()) return false;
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
