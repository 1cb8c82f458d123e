// Where a hub's sessions come from. The hub finds or creates every session on one
// path and asks its source for the terminal of a new one: a program it starts on a
// local PTY, or a stream to a session that lives in another process behind a
// backend (the router's holder, the holder's keepers). Everything else about a
// session (attachments, record, sizes, input, exit) is the hub's and the same for
// both; what differs per session afterwards is its endpoint (session_endpoint.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/fault.h"
#include "common/result.h"
#include "common/task_group.h"
#include "pty/pty_process.h"
#include "pty/session_endpoint.h"

namespace yorbe {

// What a new session is asked to be.
struct sessionSpec {
  std::string id;  // the session id, exported to the program as YORBE_SESSION_ID
  int cols = 80, rows = 24;
  std::string command, cwd;
  // Only a session that exists already (behind a backend) may be taken up; none is
  // started.
  bool requireExisting = false;
};

// The terminal of a new session, as its source made it.
struct openedTerminal {
  std::unique_ptr<sessionEndpoint> endpoint;
  // The terminal's size where the source knows it better than the request (a
  // session that existed already); 0 leaves the requested value.
  int cols = 0, rows = 0;
  // The endpoint delivers its events already (output may have been recorded while
  // it opened). Otherwise the hub starts it once the session's first client is in
  // place, so that a program that ends at once still reaches that client.
  bool started = false;
};

class sessionSource {
 public:
  virtual ~sessionSource() = default;

  // The events of the new session's record for an endpoint of it.
  using eventsBinder = std::function<sessionEvents(const sessionEndpoint&)>;

  // Opens the terminal of the session under the key. A source whose output can
  // arrive before this returns starts the endpoint itself, in tasks, with bind's
  // events. Nothing is left behind on failure.
  virtual result<openedTerminal> open(const wsPTYSessionKey& key, const sessionSpec& spec, taskGroup& tasks,
                                      const eventsBinder& bind) = 0;
  // The sessions live on without this hub (behind a backend): when a router shuts
  // down it lets go of them instead of ending them.
  virtual bool sessionsOutliveHub() const = 0;
  // Hub shutdown: releases what the source holds (a backend and its connections).
  virtual status close() = 0;
};

// Programs on local PTYs: the configured shell (resolved per session), or the
// command through /bin/sh, with the child environment of every session.
std::unique_ptr<sessionSource> newLocalPTYSource(std::string shell, ptyOpener openPTY, logFn log);

// Sessions behind a backend, each reached through a stream of its own (stream ids
// 1, 2, 3, ... for the source's life, never reused).
std::unique_ptr<sessionSource> newBackendSessionSource(std::shared_ptr<ptyBackend> backend, logFn log);

}  // namespace yorbe
