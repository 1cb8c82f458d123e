// One RPC connection: the serve loop, dispatch and teardown. Method groups register
// their handlers and their teardown in their own units.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/stream.h"
#include "common/task_group.h"
#include "rpc/rpc_protocol.h"

namespace yorbe {

class wsPTYHub;
struct streamState;
struct sessionState;
struct fsWatchState;
struct rpcPTYAttachment;

class rpcServer {
 public:
  rpcServer(std::shared_ptr<wsPTYHub> hub, bool ownsHub, rpcFrameWriter& writer);
  ~rpcServer();
  rpcServer(const rpcServer&) = delete;
  rpcServer& operator=(const rpcServer&) = delete;

  rpcResponse handleRequest(const json::value* id, std::string_view method, const json::object* params);
  // Connection teardown: closes streams, detaches attachments, stops watches, joins
  // every background task of the connection and, when owned, closes the hub. Safe to
  // call more than once; no task started before it runs after it returns.
  void closeAll();

  std::mutex mu;
  uint64_t nextStreamID = 1;
  uint64_t nextSessionID = 1;
  uint64_t nextFsWatchID = 0;
  std::map<std::string, std::shared_ptr<streamState>> streams;
  std::map<std::string, std::shared_ptr<sessionState>> sessions;
  std::map<std::string, std::shared_ptr<fsWatchState>> fsWatches;
  std::map<std::string, std::shared_ptr<rpcPTYAttachment>> ptyAttachments;

  const std::shared_ptr<wsPTYHub> ptyHub;
  const bool ownsPTYHub;
  rpcFrameWriter& frameWriter;

  // The connection's background tasks (attachment pumps, stream readers, watches).
  // They write through frameWriter, so the teardown joins them all before the
  // connection goes away. A task that cannot be started is reported by spawn().
  taskGroup tasks;
};

using rpcHandler = std::function<rpcResponse(rpcServer&, const json::value* id, const json::object* params)>;
using rpcMethodTable = std::map<std::string, rpcHandler, std::less<>>;

// Each method group adds its handlers here (defined in the group's unit).
void registerPTYMethods(rpcMethodTable& t);
void registerSessionMethods(rpcMethodTable& t);
void registerProxyMethods(rpcMethodTable& t);
void registerFsMethods(rpcMethodTable& t);

// Teardown hooks of the groups, called by closeAll outside the connection lock.
void closeProxyStream(const std::shared_ptr<streamState>& s);
void dropPTYAttachment(rpcServer& srv, const std::shared_ptr<rpcPTYAttachment>& a);
void closeFsWatch(const std::shared_ptr<fsWatchState>& w);
void closePTYHub(const std::shared_ptr<wsPTYHub>& hub);

// Serve loop over a pair of descriptors (65,536-byte input buffer, 4,096-byte output buffer).
status runRPCServer(int inFd, int outFd, std::shared_ptr<wsPTYHub> hub, bool ownsHub);
// The same loop over an already-buffered reader and frame writer.
status runRPCServerWithReader(bufferedReader& reader, stdioFrameWriter& writer, std::shared_ptr<wsPTYHub> hub,
                              bool ownsHub);

// Decodes one request line; false when it is not a valid request.
struct rpcRequest {
  std::optional<json::value> ID;
  std::string Method;
  std::optional<json::object> Params;
};
std::optional<rpcRequest> decodeRPCRequest(std::string_view line);

// The plain `serve --stdio` mode: a hub owned by this one connection.
status runStdioServer(int inFd, int outFd);

}  // namespace yorbe
