// PTY methods: attach, write, resize, detach, close and list, and the per-attachment
// pump that turns the hub's frames into events. RPC clients name an attachment by
// session id, attachment id and their token; this is where that becomes the hub's
// session key and attachment.
#include <chrono>
#include <stop_token>

#include "common/base64.h"
#include "common/strings.h"
#include "pty/output_cork.h"
#include "pty/ws_pty.h"
#include "pty/ws_pty_event_frame.h"
#include "rpc/rpc_server.h"

namespace yorbe {

// One attachment made through this connection. Its pump runs in the connection's task
// group, which joins it on teardown.
struct rpcPTYAttachment {
  // Shared ownership lets the pump keep calling the hub for as long as it runs, whatever else lets
  // go of it.
  std::shared_ptr<wsPTYHub> hub;
  std::shared_ptr<wsPTYAttachment> att;
  // Comes from the hub's attach result. Once fired, the pump sends the frames still queued and
  // then reports the exit, whereas a cancelled attachment reports the exit without draining.
  std::shared_ptr<oneShot> done;
  // Key in the connection's attachment table, built once at attach and reused when the pump
  // removes its entry.
  std::string key;
  // sessionID is the trimmed id the client asked for; attachmentID is the one the hub returned,
  // which matters when the client sent none.
  std::string sessionID, attachmentID, token;
};

namespace {

// Joins the fields with colons, so session "a", attachment "b" and token "t" give the kind's
// number followed by ":a:0:b:t". As the token is part of the key, attaching with another token
// makes a separate entry.
std::string rpcPTYAttachmentKey(const wsPTYSessionKey& k, const std::string& attachmentID,
                                const std::string& token) {
  return std::to_string(k.kind) + ":" + k.sessionID + ":" + std::to_string(k.anonymousID) + ":" + attachmentID + ":" +
         token;
}

// A missing parameter and one of only blanks both come back empty, so callers need a single
// empty() check; " s1 " becomes "s1".
std::string trimmedParam(const json::object* params, std::string_view name) {
  auto v = getStringParam(params, name);
  return v ? trimSpace(*v) : std::string();
}

rpcResponse invalid(const json::value* id, std::string msg) { return rpcFail(id, "invalid_params", std::move(msg)); }

// Limits only the upper side, which also makes the cast to int fit: 70000 becomes 65536. Zero and
// negative sizes must be refused before, as attach and resize do.
int clampSize(long long v) { return static_cast<int>(std::min<long long>(v, 65536)); }

// The attachment that ids and token name: one of the live named session of that id
// (never a private one), whose token matches in constant time. Ids and token come
// trimmed.
std::shared_ptr<wsPTYAttachment> attachmentByID(wsPTYHub& hub, const std::string& sessionID,
                                                const std::string& attachmentID, const std::string& clientToken) {
  if (sessionID.empty() || attachmentID.empty()) return nullptr;
  auto a = hub.findAttachment(wsPTYSessionKey{wsPTYSessionPersistent, sessionID, 0}, attachmentID);
  // An unknown attachment and a wrong token give the same null, so the handlers answer "not_found"
  // for both.
  if (!a || !constantTimeEquals(clientToken, a->clientToken)) return nullptr;
  return a;
}

// Attachment entries carry no client token: pty.list asks its caller for none, and the token is
// what write, resize and detach are checked against.
json::object sessionSnapshotJSON(const ptySessionSnapshot& s) {
  json::object o;
  o["attachment_count"] = s.attachmentCount;
  json::array atts;
  for (auto& a : s.attachments)
    atts.push_back(json::object{
        {"attachment_id", a.attachmentID}, {"cols", a.cols}, {"persistent", a.persistent}, {"rows", a.rows}});
  o["attachments"] = std::move(atts);
  o["effective_cols"] = s.effectiveCols;
  o["effective_rows"] = s.effectiveRows;
  o["last_known_cols"] = s.lastKnownCols;
  o["last_known_rows"] = s.lastKnownRows;
  o["scrollback_bytes"] = s.scrollbackBytes;
  o["session_id"] = s.sessionID;
  o["unattached_for_ms"] = s.unattachedForMs;
  return o;
}

// One hub frame to one event.
rpcEvent rpcPTYEventForFrame(const rpcPTYAttachment& r, const wsPTYOutgoingFrame& f) {
  // Starts as a data event with this attachment's own ids; a frame that is not binary then changes
  // the name and perhaps the ids.
  rpcEvent ev;
  ev.Event = "pty.data";
  ev.SessionID = r.sessionID;
  ev.AttachmentID = r.attachmentID;
  ev.AttachmentToken = r.token;
  if (f.messageType == wsPTYMessageBinary) {
    ev.DataBytes = f.payload;
    return ev;
  }
  // Anything not binary should be an encoded event. If it does not decode, or its type is blank,
  // the raw payload still reaches the client as "pty.message".
  auto decoded = decodeEventFrame(f.payload);
  std::string type = decoded ? trimSpace(decoded->Type) : std::string();
  if (!decoded || type.empty()) {
    ev.Event = "pty.message";
    ev.Message = f.payload;
    return ev;
  }
  // The decoded type becomes the suffix, so type "ready" is sent as "pty.ready".
  ev.Event = "pty." + type;
  ev.Message = decoded->Message;
  // Ids inside the event win only when not blank; the token stays that of this attachment.
  if (auto s = trimSpace(decoded->SessionID); !s.empty()) ev.SessionID = s;
  if (auto a = trimSpace(decoded->AttachmentID); !a.empty()) ev.AttachmentID = a;
  return ev;
}

// Erases the entry only if it still holds this very attachment. A second attach with the same
// session, attachment id and token replaces the entry, and the older pump must not remove the
// newer one when it ends.
void untrackPTYAttachment(rpcServer& srv, const std::shared_ptr<rpcPTYAttachment>& r) {
  std::lock_guard lk(srv.mu);
  auto it = srv.ptyAttachments.find(r->key);
  if (it == srv.ptyAttachments.end() || it->second != r) return;
  srv.ptyAttachments.erase(it);
}

// Takes frames from the attachment's queue and writes them as events until a write fails, the
// attachment is cancelled, done fires or a stop is requested. Only cancellation and done lead to
// "pty.exit". Every way out passes the clean-up after the loop.
void ptyAttachmentPump(rpcServer& srv, const std::shared_ptr<rpcPTYAttachment>& r, const std::stop_token& stop) {
  auto& a = *r->att;
  auto& hub = *r->hub;
  rpcFrameWriter& w = srv.frameWriter;
  // Merges the three end signals into one, so that pop has a single thing to wait on besides the
  // queue. The listeners hold their own references to it.
  auto wake = std::make_shared<oneShot>();
  oneShot::token t1{}, t2{};
  bool l1 = r->done->listen([wake] { wake->fire(); }, &t1);
  bool l2 = a.ctx->listen([wake] { wake->fire(); }, &t2);
  // The connection's teardown wakes the pump through the hub; a stop request of the
  // group (teardown being done) ends it even if that did not happen.
  std::stop_callback onStop(stop, [wake] { wake->fire(); });

  // The last values reported, so that only changes are sent. An empty directory is never reported,
  // but a foreground that turns empty is, to let the client clear it.
  std::string lastCwd, lastForeground;
  std::optional<std::chrono::steady_clock::time_point> lastIntrospect;
  // The write result is ignored because the pump leaves right after this event.
  auto exitEvent = [&] {
    rpcEvent ev;
    ev.Event = "pty.exit";
    ev.SessionID = r->sessionID;
    ev.AttachmentID = r->attachmentID;
    ev.AttachmentToken = r->token;
    (void)w.writeEvent(ev);
  };
  // False means the client can no longer be reached: the attachment is dropped in the hub and the
  // pump must stop without an exit event.
  auto writeFrame = [&](const wsPTYOutgoingFrame& f) -> bool {
    if (w.writeEvent(rpcPTYEventForFrame(*r, f))) return true;
    hub.dropAttachment(r->att);
    return false;
  };
  for (;;) {
    wsPTYOutgoingFrame f;
    auto st = a.send.pop(f, wake.get());
    if (st == popStatus::item) {
      // The attachment judges each popped frame before it is sent: a skipped one is discarded, and
      // one that calls for catching up goes to the hub instead of the client.
      auto act = a.taken(f);
      if (act == wsPTYAttachment::take::skip) continue;
      if (act == wsPTYAttachment::take::catchUp) {
        hub.lagging(r->att, f);
        continue;
      }
      // This frame is a marker in the queue, not output. It asks the hub to catch the attachment
      // up and must not reach the client.
      if (f.messageType == wsPTYMessageCatchUp) {
        hub.catchUp(r->att);
        continue;
      }
      auto now = std::chrono::steady_clock::now();
      // Looks up directory and foreground at most every 200 ms, and only when a frame is about to
      // go out: frames at 0, 150 and 210 ms cause lookups at 0 and 210. A change during silence is
      // therefore reported with the next frame, just ahead of it.
      if (!lastIntrospect || now - *lastIntrospect >= std::chrono::milliseconds(200)) {
        lastIntrospect = now;
        std::string cwd = hub.sessionCwd(a.sessionKey);
        if (!cwd.empty() && cwd != lastCwd) {
          rpcEvent ev;
          ev.Event = "pty.cwd";
          ev.SessionID = r->sessionID;
          ev.Cwd = cwd;
          (void)w.writeEvent(ev);
          lastCwd = cwd;
        }
        std::string fg = hub.sessionForeground(a.sessionKey);
        if (fg != lastForeground) {
          rpcEvent ev;
          ev.Event = "pty.foreground";
          ev.SessionID = r->sessionID;
          ev.Foreground = fg;
          (void)w.writeEvent(ev);
          lastForeground = fg;
        }
      }
      if (!writeFrame(f)) break;
      // See outputCorks; the end of the attachment, its connection or its session
      // ends the pause at once.
      if (f.live && outputCorks(f.payload.size(), a.queuedBytes(), wsPTYReadBytes))
        (void)wake->waitFor(outputCorkDelay);
      // The end checks below are reached only when pop brought no frame.
      continue;
    }
    // Tested before done, so when both hold the exit is reported at once and frames still queued
    // are not sent.
    if (a.cancelled()) {
      exitEvent();
      break;
    }
    if (r->done->fired()) {
      // Sends what was queued before the end, so the client gets the last output ahead of
      // "pty.exit".
      std::deque<wsPTYOutgoingFrame> rest;
      a.send.drain(rest);
      bool ok = true;
      for (auto& fr : rest) {
        if (fr.messageType == wsPTYMessageCatchUp) continue;  // queued behind it already
        // The assignment is intended: a failed write ends the loop and also suppresses the exit
        // event.
        if (!(ok = writeFrame(fr))) break;
      }
      if (ok) exitEvent();
      break;
    }
    // Nobody is told of an exit here, since the connection's tasks are being stopped; the
    // attachment is only released in the hub. If none of the three ends holds, the loop pops
    // again.
    if (stop.stop_requested()) {
      hub.dropAttachment(r->att);
      break;
    }
  }
  // Only listeners that were really registered are removed.
  if (l1) r->done->unlisten(t1);
  if (l2) a.ctx->unlisten(t2);
  untrackPTYAttachment(srv, r);
}

// Checks the parameters, attaches in the hub, records the attachment and starts its pump, in that
// order. Parameters come before the hub check, so a malformed request gets "invalid_params" even
// when there is no hub.
rpcResponse handlePTYAttach(rpcServer& srv, const json::value* id, const json::object* params) {
  const std::string m = "pty.attach";
  std::string sid = trimmedParam(params, "session_id");
  if (sid.empty()) return invalid(id, m + " requires session_id");
  std::string token = trimmedParam(params, "client_attachment_token");
  if (token.empty()) return invalid(id, m + " requires client_attachment_token");
  auto cols = getIntParam(params, "cols");
  if (!cols || *cols <= 0) return invalid(id, m + " requires cols > 0");
  auto rows = getIntParam(params, "rows");
  if (!rows || *rows <= 0) return invalid(id, m + " requires rows > 0");
  // Optional, unlike in the other methods; the response carries the id to use from then on.
  std::string aid = trimmedParam(params, "attachment_id");
  std::string command = getStringParam(params, "command").value_or("");
  std::string cwd = getStringParam(params, "cwd").value_or("");
  bool requireExisting = getBoolParam(params, "require_existing");
  if (!srv.ptyHub) return rpcFail(id, "unavailable", "PTY hub is not available");

  attachRequest req;
  req.sessionID = sid;
  req.attachmentID = aid;
  req.cols = clampSize(*cols);
  req.rows = clampSize(*rows);
  req.command = command;
  // The directory is trimmed, while the command is passed on exactly as sent.
  req.cwd = trimSpace(cwd);
  req.clientToken = token;
  req.requireExisting = requireExisting;
  auto out = srv.ptyHub->attach(req);
  // The code follows the request, not the cause: with require_existing every attach failure is
  // reported as a session not found.
  if (!out) return rpcFail(id, requireExisting ? "pty_session_not_found" : "pty_start_failed", out.error().msg);

  auto r = std::make_shared<rpcPTYAttachment>();
  r->hub = srv.ptyHub;
  r->att = out->attachment;
  r->done = out->done;
  r->sessionID = sid;
  r->attachmentID = out->attachment->id;
  r->token = token;
  r->key = rpcPTYAttachmentKey(wsPTYSessionKey{wsPTYSessionPersistent, sid, 0}, r->attachmentID, token);
  bool started;
  {
    // A pump that ends at once finds its entry only after this lock is released.
    std::lock_guard lk(srv.mu);
    // Recorded before the pump starts, because the pump removes its own entry at the end; the
    // other order could leave a finished attachment in the table.
    srv.ptyAttachments[r->key] = r;
    started = srv.tasks.spawn("pty attachment pump",
                              [&srv, r](std::stop_token stop) { ptyAttachmentPump(srv, r, stop); });
    if (!started) srv.ptyAttachments.erase(r->key);
  }
  // The hub already holds the attachment, and with no pump nobody would take its frames, so it is
  // dropped again.
  if (!started) {
    srv.ptyHub->dropAttachment(r->att);
    return rpcFail(id, "pty_start_failed", "cannot start the attachment task");
  }
  json::object res;
  res["attached"] = true;
  res["attachment_id"] = r->attachmentID;
  res["attachment_token"] = token;
  // The pid is left out of the response when the hub has no positive one to give.
  int pid = srv.ptyHub->sessionPid(out->attachment->sessionKey);
  if (pid > 0) res["pid"] = pid;
  res["session_id"] = sid;
  return rpcOK(id, std::move(res));
}

// The three trimmed values that name an attachment, as write and detach read them.
struct identity {
  std::string sid, aid, token;
};

rpcResponse handlePTYWrite(rpcServer& srv, const json::value* id, const json::object* params) {
  const std::string m = "pty.write";
  identity x{trimmedParam(params, "session_id"), trimmedParam(params, "attachment_id"),
             trimmedParam(params, "client_attachment_token")};
  if (x.sid.empty()) return invalid(id, m + " requires session_id");
  if (x.aid.empty()) return invalid(id, m + " requires attachment_id");
  if (x.token.empty()) return invalid(id, m + " requires client_attachment_token");
  auto data = getStringParam(params, "data_base64");
  if (!data) return invalid(id, "pty.write requires data_base64");
  auto bytes = base64Decode(*data);
  if (!bytes) return invalid(id, "data_base64 must be valid base64");
  if (!srv.ptyHub) return rpcFail(id, "not_found", "PTY attachment not found");
  auto a = attachmentByID(*srv.ptyHub, x.sid, x.aid, x.token);
  // A failed lookup is folded into the hub's own notFound outcome. A full queue keeps a separate
  // code, so a client can tell a backlog from an attachment that is gone.
  auto rc = a ? srv.ptyHub->writeInput(a, *bytes) : inputOutcome::notFound;
  if (rc == inputOutcome::queueFull) return rpcFail(id, "pty_input_queue_full", "PTY input queue is full");
  if (rc != inputOutcome::accepted) return rpcFail(id, "not_found", "PTY attachment not found");
  // Counts decoded bytes, not base64 characters: "aGk=" reports 2.
  return rpcOK(id, json::object{{"written", static_cast<int64_t>(bytes->size())}});
}

rpcResponse handlePTYResize(rpcServer& srv, const json::value* id, const json::object* params) {
  const std::string m = "pty.resize";
  std::string sid = trimmedParam(params, "session_id");
  if (sid.empty()) return invalid(id, m + " requires session_id");
  std::string aid = trimmedParam(params, "attachment_id");
  if (aid.empty()) return invalid(id, m + " requires attachment_id");
  auto cols = getIntParam(params, "cols");
  if (!cols || *cols <= 0) return invalid(id, m + " requires cols > 0");
  auto rows = getIntParam(params, "rows");
  if (!rows || *rows <= 0) return invalid(id, m + " requires rows > 0");
  std::string token = trimmedParam(params, "client_attachment_token");
  if (token.empty()) return invalid(id, m + " requires client_attachment_token");
  auto a = srv.ptyHub ? attachmentByID(*srv.ptyHub, sid, aid, token) : nullptr;
  if (!a) return rpcFail(id, "not_found", "PTY attachment not found");
  srv.ptyHub->resize(a, clampSize(*cols), clampSize(*rows));
  return rpcOK(id, json::object{{"resized", true}});
}

rpcResponse handlePTYDetach(rpcServer& srv, const json::value* id, const json::object* params) {
  const std::string m = "pty.detach";
  identity x{trimmedParam(params, "session_id"), trimmedParam(params, "attachment_id"),
             trimmedParam(params, "client_attachment_token")};
  if (x.sid.empty()) return invalid(id, m + " requires session_id");
  if (x.aid.empty()) return invalid(id, m + " requires attachment_id");
  if (x.token.empty()) return invalid(id, m + " requires client_attachment_token");
  auto a = srv.ptyHub ? attachmentByID(*srv.ptyHub, x.sid, x.aid, x.token) : nullptr;
  // Also "not_found" when the hub itself declines the detach after the lookup succeeded.
  if (!a || !srv.ptyHub->detach(a)) return rpcFail(id, "not_found", "PTY attachment not found");
  return rpcOK(id, json::object{{"detached", true}});
}

// Ends the whole session, named by its id alone, and not just one attachment.
rpcResponse handlePTYClose(rpcServer& srv, const json::value* id, const json::object* params) {
  std::string sid = trimmedParam(params, "session_id");
  if (sid.empty()) return invalid(id, "pty.close requires session_id");
  if (!srv.ptyHub || !srv.ptyHub->closeSessionByID(sid)) return rpcFail(id, "not_found", "PTY session not found");
  return rpcOK(id, json::object{{"closed", true}, {"session_id", sid}});
}

// Without a hub the answer is an empty list, not an error.
rpcResponse handlePTYList(rpcServer& srv, const json::value* id, const json::object*) {
  json::array out;
  if (srv.ptyHub)
    for (auto& s : srv.ptyHub->sessionSnapshots()) out.push_back(sessionSnapshotJSON(s));
  return rpcOK(id, json::object{{"sessions", std::move(out)}});
}

}  // namespace

void registerPTYMethods(rpcMethodTable& t) {
  t["pty.attach"] = handlePTYAttach;
  t["pty.write"] = handlePTYWrite;
  t["pty.resize"] = handlePTYResize;
  t["pty.detach"] = handlePTYDetach;
  t["pty.close"] = handlePTYClose;
  t["pty.list"] = handlePTYList;
}

void dropPTYAttachment(rpcServer&, const std::shared_ptr<rpcPTYAttachment>& a) {
  // The pump sees its attachment end and finishes; the teardown joins it.
  if (a && a->hub && a->att) a->hub->dropAttachment(a->att);
}

// The wait is bounded and its result ignored, so a session that does not finish holds the caller
// up for five seconds at most.
void closePTYHub(const std::shared_ptr<wsPTYHub>& hub) {
  if (!hub) return;
  hub->closeAll();
  // Let the killed sessions finish, so their processes are reaped and their
  // descriptors closed before the connection's owner goes on.
  (void)hub->waitTasksIdle(std::chrono::seconds(5));
}

}  // namespace yorbe
