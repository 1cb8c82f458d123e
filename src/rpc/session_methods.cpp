// Session size bookkeeping: per-connection records of logical sessions and the sizes
// their attachments report. The effective size is the smallest width and the smallest
// height among the attachments; with none left, the last one computed is kept.
#include <ctime>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "rpc/rpc_server.h"
#include "common/strings.h"
#include "rpc/session_time.h"

namespace yorbe {

// The size one attachment last reported through attach or resize. The entry lasts until that
// attachment is detached or the session goes.
struct sessionAttachment {
  long long Cols = 0;
  long long Rows = 0;
  std::chrono::system_clock::time_point UpdatedAt;
};

// Read and changed under rpcServer::mu. All four sizes are 0 until the first attach; from then on
// applySizeRule sets the effective and last known pairs together.
struct sessionState {
  std::map<std::string, sessionAttachment> attachments;  // ordered by id, bytewise
  long long effectiveCols = 0;
  long long effectiveRows = 0;
  long long lastKnownCols = 0;
  long long lastKnownRows = 0;
};

std::string formatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1500000000 ns gives -1 s
  // and -500000000 ns, which becomes -2 s and 500000000 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  // localtime_r also fills tm_gmtoff, the zone offset in force at that moment, which the suffix
  // below is made from.
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char fb[16];
    // The padding keeps leading zeros: 50000000 ns prints as 050000000 and is trimmed to 05, so
    // the result ends in .05 and not .5.
    std::snprintf(fb, sizeof fb, "%09lld", frac);
    std::string f(fb);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken first and the rest works on the magnitude: an offset of -12600 s gives
    // 12600 / 3600 = 3 and 210 % 60 = 30, so -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
    out += buf;
  }
  return out;
}

namespace {

// Must follow each change to the attachments and precede the snapshot, with rpcServer::mu held by
// the caller. Width and height are minimized apart: 120x30 and 80x50 give 80x30, a size neither
// attachment has.
void applySizeRule(sessionState& s) {
  if (s.attachments.empty()) {
    s.effectiveCols = s.lastKnownCols;
    s.effectiveRows = s.lastKnownRows;
    return;
  }
  long long cols = 0, rows = 0;
  bool first = true;
  for (const auto& [id, a] : s.attachments) {
    // Without first, the starting 0 would win each comparison.
    cols = first ? a.Cols : std::min(cols, a.Cols);
    rows = first ? a.Rows : std::min(rows, a.Rows);
    first = false;
  }
  s.effectiveCols = s.lastKnownCols = cols;
  s.effectiveRows = s.lastKnownRows = rows;
}

// Called under rpcServer::mu; the reply is written after the lock is released, so the values are
// gathered here. Attachments come in map order, so id 10 is listed before id 9.
json::value sessionSnapshot(const std::string& id, const sessionState& s) {
  json::array atts;
  for (const auto& [aid, a] : s.attachments) {
    json::object rec;
    rec["attachment_id"] = aid;
    rec["cols"] = a.Cols;
    rec["rows"] = a.Rows;
    rec["updated_at"] = formatRFC3339Nano(a.UpdatedAt);
    atts.push_back(std::move(rec));
  }
  json::object r;
  r["attachments"] = std::move(atts);
  r["effective_cols"] = s.effectiveCols;
  r["effective_rows"] = s.effectiveRows;
  r["last_known_cols"] = s.lastKnownCols;
  r["last_known_rows"] = s.lastKnownRows;
  r["session_id"] = id;
  return r;
}

// A string parameter that must be present and non-empty, used as sent.
std::optional<std::string> requiredString(const json::object* params, std::string_view name) {
  auto v = getStringParam(params, name);
  // A missing parameter and an empty one are reported alike.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

struct sessionAttachmentParams {
  std::string sessionID;
  std::string attachmentID;
  long long cols = 0;
  long long rows = 0;
};

// Reads and checks the parameters shared by attach and resize; ids are trimmed.
result<sessionAttachmentParams> parseSessionAttachmentParams(std::string_view method, const json::object* params) {
  sessionAttachmentParams p;
  // Builds messages such as "session.attach requires cols > 0". Checking stops at the first
  // failure, ids before sizes.
  auto need = [&](std::string_view what) { return fail(std::string(method) + " requires " + std::string(what)); };
  auto sid = getStringParam(params, "session_id");
  p.sessionID = sid ? trimSpace(*sid) : std::string();
  if (p.sessionID.empty()) return need("session_id");
  auto aid = getStringParam(params, "attachment_id");
  p.attachmentID = aid ? trimSpace(*aid) : std::string();
  if (p.attachmentID.empty()) return need("attachment_id");
  auto cols = getIntParam(params, "cols");
  // Zero must be refused because applySizeRule takes minimums: a single 0 would pull the whole
  // session down to 0.
  if (!cols || *cols <= 0) return need("cols > 0");
  auto rows = getIntParam(params, "rows");
  if (!rows || *rows <= 0) return need("rows > 0");
  p.cols = *cols;
  p.rows = *rows;
  return p;
}

// Opening is repeatable: a known id returns the existing session with its attachments untouched.
// Without an id, one is numbered from the connection's counter, starting at sess-1.
rpcResponse handleSessionOpen(rpcServer& srv, const json::value* id, const json::object* params) {
  std::string sid = getStringParam(params, "session_id").value_or("");
  std::lock_guard lk(srv.mu);
  if (sid.empty()) sid = "sess-" + std::to_string(srv.nextSessionID++);
  // operator[] inserts a null pointer for a new id, which must be filled before the snapshot
  // dereferences it.
  auto& slot = srv.sessions[sid];
  if (!slot) slot = std::make_shared<sessionState>();
  return rpcOK(id, sessionSnapshot(sid, *slot));
}

// Shared body of attach and resize. With create set, an unknown attachment is added and a known
// one just gets the new size; without it, an unknown attachment is an error. Neither creates a
// session, so session.open must come first.
rpcResponse attachOrResize(rpcServer& srv, const json::value* id, const json::object* params, bool create,
                           std::string_view method) {
  // Parameters are checked before mu is taken, so a bad request never touches session state.
  auto p = parseSessionAttachmentParams(method, params);
  if (!p) return rpcFail(id, "invalid_params", p.error().msg);
  std::lock_guard lk(srv.mu);
  auto it = srv.sessions.find(p->sessionID);
  if (it == srv.sessions.end()) return rpcFail(id, "not_found", "session not found");
  auto& s = *it->second;
  auto at = s.attachments.find(p->attachmentID);
  if (at == s.attachments.end()) {
    if (!create) return rpcFail(id, "not_found", "attachment not found");
    at = s.attachments.emplace(p->attachmentID, sessionAttachment{}).first;
  }
  at->second.Cols = p->cols;
  at->second.Rows = p->rows;
  at->second.UpdatedAt = std::chrono::system_clock::now();
  applySizeRule(s);
  return rpcOK(id, sessionSnapshot(p->sessionID, s));
}

rpcResponse handleSessionAttach(rpcServer& srv, const json::value* id, const json::object* params) {
  // The name passed here goes into error messages and has to match the one in
  // registerSessionMethods.
  return attachOrResize(srv, id, params, true, "session.attach");
}

rpcResponse handleSessionResize(rpcServer& srv, const json::value* id, const json::object* params) {
  return attachOrResize(srv, id, params, false, "session.resize");
}

// Removing the smallest attachment lets the session grow: with 80x24 and 120x40, dropping the
// first gives 120x40. Dropping the last one leaves the size as it was.
rpcResponse handleSessionDetach(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = requiredString(params, "session_id");
  if (!sid) return rpcFail(id, "invalid_params", "session.detach requires session_id");
  auto aid = requiredString(params, "attachment_id");
  if (!aid) return rpcFail(id, "invalid_params", "session.detach requires attachment_id");
  std::lock_guard lk(srv.mu);
  auto it = srv.sessions.find(*sid);
  if (it == srv.sessions.end()) return rpcFail(id, "not_found", "session not found");
  auto& s = *it->second;
  if (s.attachments.erase(*aid) == 0) return rpcFail(id, "not_found", "attachment not found");
  applySizeRule(s);
  return rpcOK(id, sessionSnapshot(*sid, s));
}

rpcResponse handleSessionStatus(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = requiredString(params, "session_id");
  if (!sid) return rpcFail(id, "invalid_params", "session.status requires session_id");
  std::lock_guard lk(srv.mu);
  auto it = srv.sessions.find(*sid);
  if (it == srv.sessions.end()) return rpcFail(id, "not_found", "session not found");
  return rpcOK(id, sessionSnapshot(*sid, *it->second));
}

rpcResponse handleSessionClose(rpcServer& srv, const json::value* id, const json::object* params) {
  auto sid = requiredString(params, "session_id");
  if (!sid) return rpcFail(id, "invalid_params", "session.close requires session_id");
  // Declared outside the locked block so that the record, if this is its last owner, is destroyed
  // after mu is released. Attachments still listed in it go with it.
  std::shared_ptr<sessionState> gone;
  {
    std::lock_guard lk(srv.mu);
    auto it = srv.sessions.find(*sid);
    if (it == srv.sessions.end()) return rpcFail(id, "not_found", "session not found");
    gone = std::move(it->second);
    srv.sessions.erase(it);
  }
  return rpcOK(id, json::object{{"closed", true}, {"session_id", *sid}});
}

}  // namespace

// Called by methodTable while it builds the shared table; the keys are the exact method names
// clients send.
void registerSessionMethods(rpcMethodTable& t) {
  t["session.open"] = handleSessionOpen;
  t["session.attach"] = handleSessionAttach;
  t["session.resize"] = handleSessionResize;
  t["session.detach"] = handleSessionDetach;
  t["session.status"] = handleSessionStatus;
  t["session.close"] = handleSessionClose;
}

}  // namespace yorbe
