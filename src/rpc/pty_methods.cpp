// PTY methods: attach, write, resize, detach, close and list.
#include "rpc/rpc_server.h"

namespace yorbe {

struct rpcPTYAttachment {};

void registerPTYMethods(rpcMethodTable&) {}
void dropPTYAttachment(rpcServer&, const std::shared_ptr<rpcPTYAttachment>&) {}
void closePTYHub(const std::shared_ptr<wsPTYHub>&) {}

}  // namespace yorbe
