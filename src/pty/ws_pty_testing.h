// Views into a hub for tests and benchmarks: what a session's state is, what its
// model shows, what waits in its input queue, and a PTY allocation of the test's
// choosing. Production code never includes this header; it reaches past the hub's
// public face.
#pragma once

#include <deque>
#include <functional>
#include <iterator>
#include <vector>

#include "pty/ws_pty.h"
#include "pty/ws_pty_session.h"

namespace yorbe {

class wsPTYHubTesting {
 public:
  struct sessionProbe {
    bool found = false, closed = false, exited = false;
    int exitCode = 0, pid = 0, resizeConfirms = 0;
    size_t inputQueued = 0;
  };

  static sessionProbe probeSession(wsPTYHub& hub, const wsPTYSessionKey& key) {
    auto s = hub.findSession(key);
    if (!s) return {};
    sessionProbe p;
    p.found = true;
    p.pid = s->endpoint->pid();
    p.inputQueued = s->input.size();
    checkedLock lk(hub.mu_);
    auto& st = hub.locked(*s);
    p.closed = st.closed;
    p.exited = st.exited;
    p.exitCode = st.exitCode;
    p.resizeConfirms = st.resizeConfirms;
    return p;
  }

  // Runs fn on the session's model, caught up with all output; false without one.
  static bool inspectSessionModel(wsPTYHub& hub, const wsPTYSessionKey& key,
                                  const std::function<void(const ptyModel&)>& fn) {
    auto s = hub.findSession(key);
    return s && s->recorder.inspectModel(fn);
  }

  // Takes the chunks waiting in the session's input queue.
  static std::vector<wsPTYInputChunk> takeQueuedInput(wsPTYHub& hub, const wsPTYSessionKey& key) {
    auto s = hub.findSession(key);
    if (!s) return {};
    std::deque<wsPTYInputChunk> q;
    s->input.drain(q);
    return {std::make_move_iterator(q.begin()), std::make_move_iterator(q.end())};
  }

  // Local sessions get their PTYs from open; call before the hub's first session.
  static void setPTYOpener(wsPTYHub& hub, ptyOpener open) {
    hub.source_ = newLocalPTYSource(hub.shell_, std::move(open), hub.stderrSink_);
  }

  // Lines of scrollback the terminal model of the hub's sessions keeps.
  static size_t modelScrollbackCap(const wsPTYHub& hub) { return hub.modelScrollbackCap(); }
};

}  // namespace yorbe
