// The holder's backend over keepers: every session key has its own keeper process,
// found by dialling the socket derived from the key and started when there is none.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/thread_annotations.h"
#include "holder/holder_client.h"
#include "persistent/slot_paths.h"
#include "pty/session_endpoint.h"

namespace yorbe {

class multiKeeperBackend : public ptyBackend {
 public:
  // self: the executable that keepers are started from.
  multiKeeperBackend(std::string self, std::string slot, int errFd);
  ~multiKeeperBackend() override;
  multiKeeperBackend(const multiKeeperBackend&) = delete;
  multiKeeperBackend& operator=(const multiKeeperBackend&) = delete;

  result<attachResult> attachOrCreate(const wsPTYSessionKey& key, uint32_t streamID, bool requireExisting, int cols,
                                      int rows, const std::string& command, const std::string& cwd,
                                      std::function<void(std::string_view)> onData,
                                      std::function<void(int)> onExit) override EXCLUDES(mu_);
  status close() override EXCLUDES(mu_);
  status closeSession(const wsPTYSessionKey& key) override EXCLUDES(mu_);
  status detach(uint32_t streamID) override EXCLUDES(mu_);
  status input(uint32_t streamID, std::string_view data) override EXCLUDES(mu_);
  // The meta records of this slot's keepers.
  result<std::vector<holderSessionInfo>> list() override;
  status resize(const wsPTYSessionKey& key, int cols, int rows) override EXCLUDES(mu_);

 private:
  struct keeperSinks {
    std::function<void(std::string_view)> onData;
    std::function<void(int)> onExit;
  };
  struct keeperConnection {
    wsPTYSessionKey key;
    // The current receiver of output and exit; swapped without a lock so that the
    // read thread always delivers to the latest one.
    std::atomic<std::shared_ptr<keeperSinks>> sinks;
    std::atomic<bool> exitSeen{false};
    std::atomic<bool> let{false};  // closed on purpose (or dropped after its exit)
    bool retired = false;          // in retired_ (under the backend's mu_)
    std::unique_ptr<holderClient> client;  // last: its read thread ends before the rest goes
  };
  using connPtr = std::shared_ptr<keeperConnection>;

  result<connPtr> dialOrSpawnKeeper(const wsPTYSessionKey& key, bool requireExisting, int cols, int rows,
                                    const std::string& command, const std::string& cwd,
                                    std::function<void(std::string_view)> onData, std::function<void(int)> onExit);
  // A keeper whose program ended (or whose socket broke) is let go at once, so the
  // key can have a new keeper; called on the connection's read thread.
  void dropConnection(const connPtr& c) EXCLUDES(mu_);
  // Destroys let-go connections whose read loop has ended (never on their own thread).
  void sweepRetired() EXCLUDES(mu_);

  std::string self_;
  std::string slot_;
  int errFd_;
  std::once_flag pruned_;  // stale files of killed keepers, swept before the first start

  checkedMutex mu_;
  std::map<wsPTYSessionKey, connPtr> conns_ GUARDED_BY(mu_);
  std::map<uint32_t, connPtr> byStream_ GUARDED_BY(mu_);
  std::vector<connPtr> retired_ GUARDED_BY(mu_);
};

// Starts a keeper for the key and waits until it listens. The command travels in a
// private file in the keeper directory, never on the command line.
status spawnKeeper(const std::string& self, const wsPTYSessionKey& key, int cols, int rows, const keeperPaths& paths,
                   const std::string& command, const std::string& cwd, int errFd);

}  // namespace yorbe
