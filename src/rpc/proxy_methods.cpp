// TCP proxy stream methods.
#include "rpc/rpc_server.h"

namespace yorbe {

struct streamState {};

void registerProxyMethods(rpcMethodTable&) {}
void closeProxyStream(const std::shared_ptr<streamState>&) {}

}  // namespace yorbe
