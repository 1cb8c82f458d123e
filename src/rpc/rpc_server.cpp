/*
 * Serves one RPC connection: requests are read, run and answered one at a time, so responses leave
 * in request order. runRPCServerWithReader takes a frame, has decodeRPCRequest turn it into a
 * request, and rpcServer::handleRequest finds the handler in a table shared by all connections.
 * Malformed input is answered with an error and the loop goes on; end of input, a read error or a
 * failed write ends it. closeAll then empties the connection's tables under mu and runs the
 * teardown hooks after releasing it.
 */
#include "rpc/rpc_server.h"

#include <vector>

#include "common/build_identity.h"
#include "pty/ws_pty.h"

namespace yorbe {

namespace {

rpcResponse handlePing(rpcServer&, const json::value* id, const json::object*) {
  return rpcOK(id, json::object{{"pong", true}});
}

rpcResponse handleHello(rpcServer&, const json::value* id, const json::object*) {
  json::array caps = {"session.basic", "session.resize.min", "proxy.http_connect", "proxy.socks5",
                      "proxy.stream",  "proxy.stream.push",  "pty.session",        "pty.session.token",
                      "pty.session.persistent_daemon",       "pty.cwd.proc",       "pty.foreground.proc",
                      "git.exec"};
  // Assignment order does not matter: ResultInWireOrder stays false, so appendResponse sorts these
  // keys.
  json::object r;
  r["name"] = "yorbed";
  r["version"] = kVersion;
  r["build_sha256"] = selfBuildSha256();
  r["goos"] = "linux";
  r["goarch"] = "amd64";
  r["capabilities"] = std::move(caps);
  return rpcOK(id, std::move(r));
}

const rpcMethodTable& methodTable() {
  // Built on first use by a static initializer, which C++ runs once even with concurrent callers;
  // afterwards the table is only read and needs no lock.
  static const rpcMethodTable table = [] {
    rpcMethodTable t;
    t["ping"] = handlePing;
    t["hello"] = handleHello;
    registerPTYMethods(t);
    registerSessionMethods(t);
    registerProxyMethods(t);
    registerFsMethods(t);
    return t;
  }();
  return table;
}

}  // namespace

rpcServer::rpcServer(std::shared_ptr<wsPTYHub> hub, bool ownsHub, rpcFrameWriter& writer)
    : ptyHub(std::move(hub)), ownsPTYHub(ownsHub), frameWriter(writer) {}

// Repeats the teardown when closeAll has already run: the tables were emptied then, but an owned
// hub is passed to closePTYHub again.
rpcServer::~rpcServer() { closeAll(); }

rpcResponse rpcServer::handleRequest(const json::value* id, std::string_view method, const json::object* params) {
  if (method.empty()) return rpcFail(id, "invalid_request", "method is required");
  const auto& t = methodTable();
  auto it = t.find(method);
  if (it == t.end()) return rpcFail(id, "method_not_found", "unknown method " + quoteString(method));
  return it->second(*this, id, params);
}

void rpcServer::closeAll() {
  std::vector<std::shared_ptr<streamState>> takenStreams;
  std::vector<std::shared_ptr<rpcPTYAttachment>> takenAttachments;
  std::vector<std::shared_ptr<fsWatchState>> takenWatches;
  {
    std::lock_guard lk(mu);
    for (auto& [k, v] : streams) takenStreams.push_back(v);
    streams.clear();
    // Sessions are plain size records, so they need no teardown hook.
    sessions.clear();
    for (auto& [k, v] : ptyAttachments) takenAttachments.push_back(v);
    ptyAttachments.clear();
    for (auto& [k, v] : fsWatches) takenWatches.push_back(v);
    fsWatches.clear();
  }
  // The hooks run without mu, because one that locks it would otherwise deadlock.
  for (auto& s : takenStreams) closeProxyStream(s);
  for (auto& a : takenAttachments) dropPTYAttachment(*this, a);
  for (auto& w : takenWatches) closeFsWatch(w);
  // Every pump has been woken above; the stop request is a backstop for any that
  // were not in a table any more. The connection stays usable for whoever still
  // holds it.
  tasks.stopAndJoinCurrent();
  // Comes last, once the tasks are joined; a hub that is not owned is left open for its other
  // holders.
  if (ownsPTYHub && ptyHub) closePTYHub(ptyHub);
}

std::optional<rpcRequest> decodeRPCRequest(std::string_view line) {
  auto v = parseJSON(line);
  if (!v) return std::nullopt;
  rpcRequest req;
  // A bare null decodes to an empty request, which handleRequest then rejects with "method is
  // required".
  if (v->is_null()) return req;
  if (!v->is_object()) return std::nullopt;
  auto& obj = v->get_object();
  if (auto it = obj.find("id"); it != obj.end()) req.ID = it->value();
  if (auto it = obj.find("method"); it != obj.end()) {
    // A method of the wrong type rejects the whole line, so {"id":1,"method":5} is answered
    // without its id.
    if (it->value().is_string()) req.Method = std::string(it->value().get_string());
    else if (!it->value().is_null()) return std::nullopt;
  }
  if (auto it = obj.find("params"); it != obj.end()) {
    if (it->value().is_object()) req.Params = std::move(it->value().get_object());
    else if (!it->value().is_null()) return std::nullopt;
  }
  return req;
}

status runRPCServerWithReader(bufferedReader& reader, stdioFrameWriter& writer, std::shared_ptr<wsPTYHub> hub,
                              bool ownsHub) {
  rpcServer srv(std::move(hub), ownsHub, writer);
  status result;
  for (;;) {
    frameRead fr = readRPCFrame(reader, maxRPCFrameBytes);
    if (fr.err) {
      result = std::unexpected(*fr.err);
      break;
    }
    if (fr.eof) break;
    rpcResponse resp;
    if (fr.oversize) {
      // readRPCFrame has already consumed the line, so the loop can go on. No id was parsed, so
      // none is echoed.
      resp = rpcFail(nullptr, "invalid_request", "request frame exceeds maximum size");
    } else {
      std::string_view line = fr.bytes;
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      // Accepts CR LF line ends too; a line that is empty after this gets no reply at all.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      auto req = decodeRPCRequest(line);
      if (!req) {
        resp = rpcFail(nullptr, "invalid_request", "invalid JSON request");
      } else {
        // Both pointers point into req, so a handler must not keep them past its call.
        const json::value* id = req->ID ? &*req->ID : nullptr;
        const json::object* params = req->Params ? &*req->Params : nullptr;
        resp = srv.handleRequest(id, req->Method, params);
      }
    }
    if (auto st = writer.writeResponse(resp); !st) {
      result = st;
      break;
    }
  }
  (void)writer.flush();
  // Joins the background tasks while the writer they use still exists in the caller.
  srv.closeAll();
  return result;
}

status runRPCServer(int inFd, int outFd, std::shared_ptr<wsPTYHub> hub, bool ownsHub) {
  fdSource src(inFd);
  fdSink sink(outFd);
  // The reader and writer are declared after the source and sink they work on, so they are
  // destroyed first.
  bufferedReader reader(src, 65536);
  stdioFrameWriter writer(sink, 4096);
  return runRPCServerWithReader(reader, writer, std::move(hub), ownsHub);
}

}  // namespace yorbe

namespace yorbe {

status runStdioServer(int inFd, int outFd) {
  // The connection owns its hub: its sessions end with the input. Diagnostics are
  // discarded, since standard output carries the protocol.
  auto hub = newWebSocketPTYHub(nullptr, wsPTYServerConfig{});
  return runRPCServer(inFd, outFd, std::move(hub), true);
}

}  // namespace yorbe
