// File, git and watch methods.
#include "rpc/rpc_server.h"

namespace yorbe {

struct fsWatchState {};

void registerFsMethods(rpcMethodTable&) {}
void closeFsWatch(const std::shared_ptr<fsWatchState>&) {}

}  // namespace yorbe
