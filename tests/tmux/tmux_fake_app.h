// A stateful stand-in for the app behind the control socket, for the tmux layer:
// workspaces holding panes holding surfaces, focus, the text each surface was sent
// (surface.read_text returns it), and a log of every call. Plus an in-process runner
// for `yorbe __tmux-compat` with its own arguments, environment and output streams.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/spawn.h"

#include "../cli/fake_app.h"
#include "tmux/tmux_compat.h"

namespace yorbe::testing {

// text keeps everything sent to the surface, joined in order, even when runs is set. What a
// running surface's shell prints is held apart, in tmuxFakeApp::screens_.
struct fakeSurface {
  std::string id, ref, title, text, cwd;
  bool runs = false;  // typed text runs in a shell (tmuxFakeApp::runTypedText)
};
struct fakePane {
  std::string id, ref;
  std::vector<fakeSurface> surfaces;
  // Index into surfaces, so it has to stay below surfaces.size(). surface.close puts it back to 0
  // when a removal leaves it past the end.
  size_t selected = 0;
  // Reported by pane.list as they stand. Neither pane.resize nor surface.split changes them, so a
  // test that needs other sizes sets them through edit().
  long columns = 80, rows = 24, cellW = 8, cellH = 16;
  double x = 0, y = 0;
};
struct fakeWorkspace {
  std::string id, ref, title, cwd;
  std::vector<fakePane> panes;
  // Holds the id of a pane rather than an index, so inserting or erasing panes does not shift the
  // focus.
  std::string focusedPane;
};
struct fakeCall {
  std::string method;
  json::object params;
};

// Each request goes through answer(), which logs it and passes it to handle(), all under mu_.
// Tests reach the same state through the public methods, which take the lock themselves, so a test
// sees a request's changes to the model either whole or not at all.
class tmuxFakeApp {
 public:
  explicit tmuxFakeApp(const std::string& socketPath) : app_(fakeApp::onUnix(socketPath)) {
    // Each run of the script reads one request line and writes one answer line. When no line can
    // be read it returns without answering.
    app_->setScript([this](fakeConn& c, fakeApp&) {
      auto line = c.readLine();
      if (!line) return;
      c.write(answer(*line) + "\n");
    });
  }

  ~tmuxFakeApp() {
    // The shells are moved out under the lock but joined after it is released. A reader takes mu_
    // to append output, so joining it with the lock held could deadlock.
    std::vector<std::unique_ptr<shell>> shells;
    {
      std::lock_guard lk(mu_);
      for (auto& [id, sh] : shells_) shells.push_back(std::move(sh));
      shells_.clear();
    }
    // The negative pid signals the whole process group, which also ends commands the shell started
    // in it. That works because shellFor starts each shell as the leader of a new session.
    for (auto& sh : shells) {
      ::kill(-sh->pid, SIGKILL);
      ::close(sh->in);
      // The reader wakes from poll at least every 100 ms and then sees the stop request, so the
      // join does not depend on the pipe reaching end of file.
      sh->reader.request_stop();
      if (sh->reader.joinable()) sh->reader.join();
      int st = 0;
      ::waitpid(sh->pid, &st, 0);
    }
  }

  const std::string& addr() const { return app_->addr(); }

  // From now on, the surfaces that splits and new workspaces make run what is typed
  // into them in a real /bin/sh (through pipes, with this environment), and
  // surface.read_text returns what that shell printed: agents wait for their
  // workers' screens. The surfaces that exist already only collect the text.
  void runTypedText(std::vector<std::string> env) {
    std::lock_guard lk(mu_);
    runEnv_ = std::move(env);
    running_ = true;
  }
  // What a running surface's shell has printed.
  std::string screen(const std::string& surfaceId) {
    // A surface whose shell has printed nothing yet gives an empty string. The lookup adds an
    // empty entry, which is harmless.
    std::lock_guard lk(mu_);
    return screens_[surfaceId];
  }

  // A workspace with one pane holding one surface; returns the workspace id.
  std::string addWorkspace(std::string title = "", std::string id = "") {
    std::lock_guard lk(mu_);
    fakeWorkspace w;
    // With no id given, the first workspace takes counter value 1, its pane 2 and its surface 3,
    // since all three draw on nextId().
    w.id = id.empty() ? nextId() : id;
    w.ref = "workspace:" + std::to_string(++wsRefs_);
    w.title = std::move(title);
    w.panes.push_back(newPaneLocked());
    w.focusedPane = w.panes.back().id;
    workspaces_.push_back(std::move(w));
    // Only the first workspace becomes current by itself. Adding more leaves the selection alone.
    if (current_.empty()) current_ = workspaces_.back().id;
    return workspaces_.back().id;
  }
  // Has the same effect as the workspace.select request, but adds nothing to the call log and does
  // not check that the id exists.
  void selectWorkspace(const std::string& id) {
    std::lock_guard lk(mu_);
    last_ = current_;
    current_ = id;
  }
  // Edits the model under its lock.
  template <typename F>
  auto edit(F&& f) {
    // The lock is held while f runs and is not recursive, so f must not call other public methods
    // of this class. Pointers into the model must not be kept after f returns, because later
    // requests can move or erase what they point to.
    std::lock_guard lk(mu_);
    return f(workspaces_);
  }
  // The calls received, in order; with a method, only those.
  std::vector<fakeCall> calls(std::string_view method = {}) {
    std::lock_guard lk(mu_);
    std::vector<fakeCall> out;
    // The matching calls are copied, so the result stays usable while further requests arrive.
    for (const auto& c : calls_)
      if (method.empty() || c.method == method) out.push_back(c);
    return out;
  }
  void clearCalls() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }
  // Methods that answer with an error.
  void failMethod(std::string method) {
    std::lock_guard lk(mu_);
    // Calls to a failing method are still logged, but they never reach handle(), so the model
    // stays unchanged. There is no way to take a method off this list.
    failing_.push_back(std::move(method));
  }
  // What system.identify answers (an empty object unless set).
  void setIdentify(json::object result) {
    std::lock_guard lk(mu_);
    identify_ = std::move(result);
  }
  std::string surfaceText(const std::string& surfaceId) {
    std::lock_guard lk(mu_);
    for (auto& w : workspaces_)
      for (auto& p : w.panes)
        for (auto& s : p.surfaces)
          if (s.id == surfaceId) return s.text;
    return {};
  }
  // Ids of the first pane and surface of a workspace.
  std::pair<std::string, std::string> firstPaneSurface(const std::string& ws) {
    std::lock_guard lk(mu_);
    // Reading surfaces[0] relies on every pane holding at least one surface. newPaneLocked creates
    // one, and surface.close removes a pane it empties; edits through edit() must keep to this.
    for (auto& w : workspaces_)
      if (w.id == ws && !w.panes.empty()) return {w.panes[0].id, w.panes[0].surfaces[0].id};
    return {};
  }
  size_t paneCount(const std::string& ws) {
    std::lock_guard lk(mu_);
    for (auto& w : workspaces_)
      if (w.id == ws) return w.panes.size();
    return 0;
  }

 private:
  // Owned by shells_ from the first text typed into a surface until the fake app is destroyed.
  // Closing the surface does not end it.
  struct shell {
    pid_t pid = -1;
    int in = -1;
    std::jthread reader;
  };

  // Starts the shell of a running surface (under mu_).
  shell* shellFor(const std::string& surfaceId) {
    // The shell starts lazily on the first typed text and is reused afterwards, so variables and
    // the working directory carry over between sends.
    if (auto it = shells_.find(surfaceId); it != shells_.end()) return it->second.get();
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return nullptr;
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return nullptr;
    spawnOptions o;
    o.path = "/bin/sh";
    o.argv = {"sh"};
    o.env = runEnv_;
    // The destructor's group kill needs the shell to lead its own process group.
    o.newSession = true;
    o.stdinFd = inPipe[0];
    o.stdoutFd = outPipe[1];
    o.stderrFd = outPipe[1];
    // The parent closes its copies of the child's ends right after the spawn. Holding on to
    // outPipe[1] would keep the reader from ever seeing end of file.
    auto pid = spawnProcess(o);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    if (!pid) {
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      return nullptr;
    }
    auto sh = std::make_unique<shell>();
    sh->pid = *pid;
    sh->in = inPipe[1];
    int out = outPipe[0];
    // The thread uses this, so it must be joined before the members go away; the destructor does
    // that. It owns the read end and closes it when the loop finishes.
    sh->reader = std::jthread([this, surfaceId, out](std::stop_token stop) {
      char buf[4096];
      while (!stop.stop_requested()) {
        pollfd pfd{out, POLLIN, 0};
        // A timeout goes back to the loop condition, which is where a stop request is noticed
        // while the shell is silent.
        if (::poll(&pfd, 1, 100) <= 0) continue;
        ssize_t n = ::read(out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Locked only after the blocking poll and read, so a quiet shell does not hold up
        // requests. The lock is dropped at the end of each pass.
        std::lock_guard lk(mu_);
        screens_[surfaceId].append(buf, static_cast<size_t>(n));
      }
      ::close(out);
    });
    return (shells_[surfaceId] = std::move(sh)).get();
  }
  // The caller holds mu_. Carriage returns become newlines because a pipe has no terminal to
  // translate the Enter key: "ls\r" reaches the shell as "ls\n". If no shell could be started, the
  // text is dropped here.
  void typeInto(const std::string& surfaceId, std::string text) {
    shell* sh = shellFor(surfaceId);
    if (!sh) return;
    for (auto& c : text)
      if (c == '\r') c = '\n';
    (void)!::write(sh->in, text.data(), text.size());
  }

  std::string nextId() {
    char buf[40];
    const unsigned n = ++ids_;
    // Builds a distinct id in UUID shape from the counter. For n = 1 it gives
    // abc00001-0000-4000-8000-000000000007. The result has 36 characters, which fits buf with its
    // terminator.
    std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012x", 0xabc00000u + n, n * 7u);
    return buf;
  }
  fakePane newPaneLocked() {
    fakePane p;
    p.id = nextId();
    p.ref = "pane:" + std::to_string(++paneRefs_);
    fakeSurface s;
    s.id = nextId();
    s.ref = "surface:" + std::to_string(++surfaceRefs_);
    // Copied once at creation, which is why runTypedText does not affect surfaces that already
    // exist.
    s.runs = running_;
    p.surfaces.push_back(std::move(s));
    return p;
  }
  // Gives null when workspace_id is missing, is not a string or matches nothing. The pointer leads
  // into workspaces_, so it must not be used after a workspace is added or erased.
  fakeWorkspace* findWs(const json::object& params) {
    auto* v = params.if_contains("workspace_id");
    if (!v || !v->is_string()) return nullptr;
    for (auto& w : workspaces_)
      if (w.id == v->get_string()) return &w;
    return nullptr;
  }
  // A missing key and a value that is not a string both give "", so callers cannot tell them from
  // an empty string. A workspace.rename without a title therefore clears the title.
  static std::string str(const json::object& params, std::string_view key) {
    auto* v = params.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  static std::string ok(const json::value& result) {
    json::object o;
    o["ok"] = true;
    o["result"] = result;
    return encodeJSON(o);
  }
  static std::string err(std::string code, std::string message) {
    json::object o, e;
    o["ok"] = false;
    e["code"] = code;
    e["message"] = message;
    o["error"] = e;
    return encodeJSON(o);
  }

  std::string answer(const std::string& line) {
    auto v = parseJSON(line);
    if (!v || !v->is_object()) return err("parse_error", "bad request");
    auto& o = v->get_object();
    std::string method = str(o, "method");
    json::object params;
    if (auto* p = o.if_contains("params"); p && p->is_object()) params = p->get_object();
    // Held until the reply is built, covering both the log entry and the handling. Requests that
    // do not parse were answered before this point and are not logged.
    std::lock_guard lk(mu_);
    calls_.push_back({method, params});
    for (const auto& f : failing_)
      if (f == method) return err("failed", method + " failed");
    return handle(method, params);
  }

  // i is the surface's place in its own pane, index its place in the whole workspace. With panes
  // of two and one surfaces, the last one has i = 0 and index = 2.
  json::object surfaceObj(const fakeWorkspace& w, const fakePane& p, size_t i, size_t index) {
    json::object s;
    s["id"] = p.surfaces[i].id;
    s["ref"] = p.surfaces[i].ref;
    s["index"] = static_cast<int64_t>(index);
    s["focused"] = w.focusedPane == p.id && p.selected == i;
    s["title"] = p.surfaces[i].title;
    if (!p.surfaces[i].cwd.empty()) s["current_directory"] = p.surfaces[i].cwd;
    return s;
  }

  // Runs with mu_ held. The order of the checks matters: methods that need no workspace come
  // first, then those that need one, and last those that name a surface.
  std::string handle(const std::string& method, const json::object& params) {
    if (method == "workspace.list") {
      json::array a;
      for (size_t i = 0; i < workspaces_.size(); ++i) {
        const auto& w = workspaces_[i];
        json::object o;
        o["id"] = w.id;
        o["ref"] = w.ref;
        o["index"] = static_cast<int64_t>(i);
        o["title"] = w.title;
        o["pane_count"] = static_cast<int64_t>(w.panes.size());
        o["selected"] = w.id == current_;
        if (!w.cwd.empty()) o["cwd"] = w.cwd;
        a.push_back(o);
      }
      return ok(json::object{{"workspaces", a}});
    }
    if (method == "workspace.current") {
      if (current_.empty()) return err("not_found", "no workspace");
      return ok(json::object{{"workspace_id", current_}});
    }
    if (method == "workspace.last") {
      if (last_.empty()) return err("not_found", "no previous workspace");
      return ok(json::object{{"workspace_id", last_}});
    }
    if (method == "workspace.create") {
      fakeWorkspace w;
      w.id = nextId();
      w.ref = "workspace:" + std::to_string(++wsRefs_);
      w.cwd = str(params, "cwd");
      w.panes.push_back(newPaneLocked());
      w.focusedPane = w.panes.back().id;
      // Stored as a copy because w.id is still needed for the reply. The new workspace is not
      // selected, so current_ stays as it was.
      workspaces_.push_back(w);
      return ok(json::object{{"workspace_id", w.id}});
    }
    fakeWorkspace* w = findWs(params);
    if (method == "system.identify") return ok(identify_);
    if (method == "notification.create") return ok(json::object{});
    // From here on w is valid. The two methods just above come before this check so that they
    // answer without a workspace_id. An unknown method without a valid workspace gets not_found
    // rather than method_not_found.
    if (!w) return err("not_found", "workspace not found");
    if (method == "workspace.rename") {
      w->title = str(params, "title");
      return ok(json::object{});
    }
    if (method == "workspace.select") {
      last_ = current_;
      current_ = w->id;
      return ok(json::object{});
    }
    if (method == "workspace.close") {
      // Copied first, because erase_if shifts or destroys the element w points to while the
      // predicate is still comparing ids.
      std::string id = w->id;
      std::erase_if(workspaces_, [&](const fakeWorkspace& x) { return x.id == id; });
      // Closing the current workspace selects the first one left. With none left current_ is
      // empty, and workspace.current answers not_found.
      if (current_ == id) current_ = workspaces_.empty() ? "" : workspaces_.front().id;
      return ok(json::object{});
    }
    // Accepted without changing anything; a test can check them only through the call log.
    if (method == "workspace.equalize_splits" || method == "pane.last") return ok(json::object{});
    if (method == "pane.list") {
      json::array a;
      for (size_t i = 0; i < w->panes.size(); ++i) {
        const auto& p = w->panes[i];
        json::object o;
        o["id"] = p.id;
        o["ref"] = p.ref;
        o["index"] = static_cast<int64_t>(i);
        o["focused"] = p.id == w->focusedPane;
        o["columns"] = static_cast<int64_t>(p.columns);
        o["rows"] = static_cast<int64_t>(p.rows);
        o["cell_width_px"] = static_cast<int64_t>(p.cellW);
        o["cell_height_px"] = static_cast<int64_t>(p.cellH);
        o["pixel_frame"] = json::object{{"x", p.x}, {"y", p.y}};
        a.push_back(o);
      }
      // The container size is fixed and does not grow as splits move panes to the right.
      return ok(json::object{{"panes", a}, {"container_frame", json::object{{"width", 1600.0}, {"height", 800.0}}}});
    }
    if (method == "pane.surfaces") {
      for (auto& p : w->panes)
        if (p.id == str(params, "pane_id")) {
          json::array a;
          for (size_t i = 0; i < p.surfaces.size(); ++i)
            a.push_back(json::object{{"id", p.surfaces[i].id}, {"selected", i == p.selected}});
          return ok(json::object{{"surfaces", a}});
        }
      return err("not_found", "pane not found");
    }
    if (method == "pane.focus") {
      for (auto& p : w->panes)
        if (p.id == str(params, "pane_id")) {
          w->focusedPane = p.id;
          return ok(json::object{});
        }
      return err("not_found", "pane not found");
    }
    // Checks only that the pane exists. The requested amounts are visible in the call log, not in
    // the pane's size.
    if (method == "pane.resize") {
      for (auto& p : w->panes)
        if (p.id == str(params, "pane_id")) return ok(json::object{});
      return err("not_found", "pane not found");
    }
    if (method == "surface.list") {
      json::array a;
      size_t index = 0;
      for (auto& p : w->panes)
        for (size_t i = 0; i < p.surfaces.size(); ++i) a.push_back(surfaceObj(*w, p, i, index++));
      return ok(json::object{{"surfaces", a}});
    }
    if (method == "surface.current") {
      for (auto& p : w->panes)
        if (p.id == w->focusedPane && !p.surfaces.empty())
          return ok(json::object{{"surface_id", p.surfaces[p.selected].id}, {"pane_id", p.id}, {"pane_ref", p.ref}});
      return err("not_found", "no focused surface");
    }
    // The rest name a surface.
    std::string sid = str(params, "surface_id");
    // Loops by index because split and close need positions for insert and erase. Those calls can
    // invalidate p, so each of these branches returns without using p again.
    for (size_t pi = 0; pi < w->panes.size(); ++pi) {
      auto& p = w->panes[pi];
      for (size_t si = 0; si < p.surfaces.size(); ++si) {
        if (p.surfaces[si].id != sid) continue;
        if (method == "surface.send_text") {
          p.surfaces[si].text += str(params, "text");
          // The shell's output arrives later on its reader thread, so a surface.read_text right
          // after this may not show it yet.
          if (p.surfaces[si].runs) typeInto(sid, str(params, "text"));
          return ok(json::object{});
        }
        if (method == "surface.read_text")
          return ok(json::object{{"text", p.surfaces[si].runs ? screens_[sid] : p.surfaces[si].text}});
        if (method == "surface.split") {
          fakePane np = newPaneLocked();
          // Each split lands 400 pixels right of the pane it divides: splitting a pane at 0 gives
          // 400, and splitting that one gives 800. No direction is read, and y stays 0.
          np.x = p.x + 400;
          // Both ids are copied before np is moved into the list, since the reply needs them
          // afterwards.
          std::string newSurface = np.surfaces[0].id, newPane = np.id;
          // The new pane goes directly after the one split, so splitting A in [A, B] gives [A,
          // new, B], and B's index in pane.list goes from 1 to 2.
          w->panes.insert(w->panes.begin() + static_cast<long>(pi) + 1, std::move(np));
          auto* focus = params.if_contains("focus");
          // Focus moves only for a boolean true. If the parameter is absent or has another type,
          // the old pane keeps it.
          if (focus && focus->is_bool() && focus->get_bool()) w->focusedPane = newPane;
          return ok(json::object{{"surface_id", newSurface}, {"pane_id", newPane}});
        }
        if (method == "surface.close") {
          p.surfaces.erase(p.surfaces.begin() + static_cast<long>(si));
          // A pane goes away with its last surface, and if it had the focus, the first remaining
          // pane gets it. The workspace itself stays, even with no panes.
          if (p.surfaces.empty()) {
            std::string closed = p.id;
            w->panes.erase(w->panes.begin() + static_cast<long>(pi));
            if (w->focusedPane == closed && !w->panes.empty()) w->focusedPane = w->panes.front().id;
          } else if (p.selected >= p.surfaces.size()) {
            // Example: with three surfaces and selected = 2, closing one leaves two, so 2 is out
            // of range and the first surface is selected.
            p.selected = 0;
          }
          return ok(json::object{});
        }
        return err("method_not_found", "unknown method " + method);
      }
    }
    // Reached when no surface matched, so even an unknown surface method gets not_found here. With
    // a matching surface it gets method_not_found from inside the loop.
    if (method.starts_with("surface.")) return err("not_found", "surface not found");
    return err("method_not_found", "unknown method " + method);
  }

  std::unique_ptr<fakeApp> app_;
  // Guards the members declared below it. Public methods lock it; the private helpers that touch
  // those members expect it to be held already.
  std::mutex mu_;
  std::vector<fakeWorkspace> workspaces_;
  std::string current_, last_;
  std::vector<fakeCall> calls_;
  std::vector<std::string> failing_;
  json::object identify_;
  bool running_ = false;
  std::vector<std::string> runEnv_;
  std::map<std::string, std::unique_ptr<shell>> shells_;
  // Kept apart from shells_ and the surfaces, so a closed surface's output can still be read
  // through screen().
  std::map<std::string, std::string> screens_;
  // One counter serves the ids of all three kinds, while refs count separately per kind, so the
  // first of each is workspace:1, pane:1 and surface:1.
  unsigned ids_ = 0;
  int wsRefs_ = 0, paneRefs_ = 0, surfaceRefs_ = 0;
};

struct tmuxRun {
  // Stays -1 until the command has returned its own code.
  int code = -1;
  std::string out, err;
};

// Runs one tmux command in this process against the app at addr, with exactly env.
inline tmuxRun runTmuxInProcess(const std::string& addr, const std::vector<std::string>& words,
                                std::map<std::string, std::string, std::less<>> env) {
  tmuxRun r;
  tmuxRuntime rt;
  rt.rpc = rpcContext{addr, {}};
  rt.env.useProcess = false;
  rt.env.vars = std::move(env);
  // Both output callbacks hold a reference to r, so they must not be called after this function
  // returns.
  rt.out = [&r](std::string_view s) { r.out.append(s); };
  r.code = runTmuxCompatWith(std::move(rt), words, [&r](std::string_view s) { r.err.append(s); });
  return r;
}

// Gives a parameter as text for comparison. The marker tells a missing key from an empty string,
// but the number 5 and the string "5" both come out as 5.
inline std::string paramOf(const fakeCall& c, std::string_view key) {
  auto* v = c.params.if_contains(key);
  if (!v) return "<absent>";
  if (v->is_string()) return std::string(v->get_string());
  return encodeJSON(*v);
}

}  // namespace yorbe::testing
