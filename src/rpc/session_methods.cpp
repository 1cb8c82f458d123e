// Session size bookkeeping methods.
#include "rpc/rpc_server.h"

namespace yorbe {

struct sessionState {};

void registerSessionMethods(rpcMethodTable&) {}

}  // namespace yorbe
