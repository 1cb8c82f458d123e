// One connection to a slot's daemon: a child process that speaks the line protocol on
// its standard input and output (`yorbed serve --stdio --persistent`, locally or
// through ssh). Calls wait for their response by id; events go to handlers. The
// output of one watched attachment takes a fast path that decodes its data without a
// general JSON parse.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "common/result.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"

namespace yorbe {

struct daemonCommand {
  std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH without a '/'
  std::string sshDest;            // the ssh destination, when the daemon is remote
};

// `yorbed serve --stdio --persistent --slot SLOT` next to this executable (else on
// PATH), or `ssh DEST yorbed serve ...`. noSpawn asks the proxy not to start a daemon.
result<daemonCommand> daemonCommandFor(const std::string& sshDest, const std::string& slot, bool noSpawn);

class daemonLink {
 public:
  struct handlers {
    // Decoded output of the watched attachment, in order. Runs on the link's reader.
    std::function<void(std::string_view data)> onData;
    // Called after the lines of each read were handled (before the reader waits for
    // more): the moment to pass collected output on in one write.
    std::function<void()> onBatchEnd;
    // Every other event. Runs on the link's reader.
    std::function<void(const json::object& event)> onEvent;
    // The daemon's output ended (the link is down). Runs on the link's reader.
    std::function<void()> onEnd;
  };
  struct exitInfo {
    int code = -1;  // -1 when killed by a signal
    std::string stderrText;
  };

  static result<std::unique_ptr<daemonLink>> start(const daemonCommand& cmd, handlers h);
  ~daemonLink();
  daemonLink(const daemonLink&) = delete;
  daemonLink& operator=(const daemonLink&) = delete;

  // Sends a request and waits for its response ({"ok":...,"result"/"error"}). Fails
  // when the link ends first or, with a timeout, when the time runs out.
  result<json::object> call(std::string_view method, json::object params,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Sends a request; done gets the response, or an object without "ok" when the link
  // ends first. done runs on the link's reader (or at once when sending fails).
  void callAsync(std::string_view method, json::object params, std::function<void(const json::object&)> done);

  // From now on, pty.data of this attachment goes to onData.
  void watchAttachment(const std::string& sessionID, const std::string& attachmentID, const std::string& token);

  bool ended();
  // Why the link was cut on this side (the daemon broke the protocol), or empty.
  std::string failure();
  // Closes the daemon's input, gives the process grace to end, then kills it; joins
  // the reader. Returns how the process ended and what it wrote to standard error.
  exitInfo close(std::chrono::milliseconds grace);

 private:
  daemonLink() = default;
  void readLoop(const std::stop_token& st);
  void stderrLoop(const std::stop_token& st);
  void handleLine(std::string_view line);
  void endPending();
  // Writes one request line.
  status sendRequest(long long id, std::string_view method, json::object params) EXCLUDES(writeMu_);

  pid_t pid_ = -1;
  uniqueFd toDaemon_, fromDaemon_, errFromDaemon_;
  handlers h_;
  taskGroup tasks_;
  std::optional<exitInfo> exit_;

  checkedMutex writeMu_;  // one request line at a time

  struct pendingCall {
    bool sync = false;
    bool done = false;
    json::object response;
    std::function<void(const json::object&)> callback;
  };
  checkedMutex mu_;
  checkedCondition changed_;
  long long nextID_ GUARDED_BY(mu_) = 1;
  std::map<long long, std::shared_ptr<pendingCall>> pending_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::string dataPrefix_ GUARDED_BY(mu_);
  std::string watchedAttachment_ GUARDED_BY(mu_);  // the start of a pty.data line of the watched attachment
  std::string stderrText_ GUARDED_BY(mu_);
  std::string failure_ GUARDED_BY(mu_);
};

}  // namespace yorbe
