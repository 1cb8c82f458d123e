#include "tmux/tmux_compat.h"

#include <unordered_map>

#include "tmux/tmux_commands.h"
#include "tmux/tmux_store.h"

namespace yorbe {

namespace {

// The version the agents were tested against; some of them check it.
status printVersion(const tmuxRuntime& rt, const tmuxParsed&) {
  rt.print("tmux 3.3a\n");
  return {};
}

std::vector<tmuxCommandEntry> buildTable() {
  return {
      {"-V", {"-v"}, {}, {}, printVersion},
      {"new-session", {"new"}, {"-c", "-e", "-F", "-f", "-n", "-s", "-t", "-x", "-y"}, {"-A", "-D", "-d", "-E", "-P", "-X"},
       tmuxNewSession},
      {"new-window", {"neww"}, {"-c", "-e", "-F", "-n", "-t"}, {"-a", "-b", "-d", "-k", "-P", "-S"}, tmuxNewWindow},
      {"split-window", {"splitw"}, {"-c", "-e", "-F", "-l", "-p", "-t"}, {"-P", "-b", "-d", "-f", "-h", "-I", "-v", "-Z"},
       tmuxSplitWindow},
      {"select-window", {"selectw"}, {"-t"}, {"-l", "-n", "-p", "-T"}, tmuxSelectWindow},
      {"select-pane", {"selectp"}, {"-P", "-T", "-t"}, {"-D", "-d", "-e", "-L", "-l", "-M", "-m", "-R", "-U", "-Z"},
       tmuxSelectPane},
      {"kill-window", {"killw"}, {"-t"}, {"-a"}, tmuxKillWindow},
      {"kill-pane", {"killp"}, {"-t"}, {"-a"}, tmuxKillPane},
      {"rename-window", {"renamew"}, {"-t"}, {}, tmuxRenameWindow},
      {"resize-pane", {"resizep"}, {"-t", "-x", "-y"}, {"-D", "-L", "-M", "-R", "-T", "-U", "-Z"}, tmuxResizePane},
      {"last-pane", {"lastp"}, {"-t"}, {"-d", "-e", "-Z"}, tmuxLastPane},
      {"has-session", {"has"}, {"-t"}, {}, tmuxHasSession},
      {"select-layout", {"selectl"}, {"-t"}, {"-E", "-n", "-o", "-p"}, tmuxSelectLayout},
      {"send-keys", {"send"}, {"-c", "-N", "-t"}, {"-F", "-H", "-K", "-l", "-M", "-R", "-X"}, tmuxSendKeys},
      {"capture-pane", {"capturep"}, {"-b", "-E", "-S", "-t"}, {"-a", "-C", "-e", "-J", "-N", "-p", "-P", "-q", "-T"},
       tmuxCapturePane},
      {"display-message", {"display", "displayp"}, {"-c", "-d", "-F", "-t"}, {"-a", "-I", "-N", "-p", "-v"},
       tmuxDisplayMessage},
      {"list-windows", {"lsw"}, {"-F", "-f", "-t"}, {"-a"}, tmuxListWindows},
      {"list-panes", {"lsp"}, {"-F", "-f", "-t"}, {"-a", "-s"}, tmuxListPanes},
      {"list-sessions", {"ls"}, {"-F", "-f"}, {}, tmuxListSessions},
      {"kill-session", {}, {"-t"}, {"-a", "-C"}, tmuxKillSession},
      {"respawn-pane", {"respawnp"}, {"-c", "-e", "-t"}, {"-k"}, tmuxRespawnPane},
      {"clear-history", {"clearhist"}, {"-t"}, {"-H"}, tmuxClearHistory},
      {"if-shell", {"if"}, {"-t"}, {"-b", "-F"}, tmuxIfShell},
      {"run-shell", {"run"}, {"-c", "-d", "-t"}, {"-b", "-C"}, tmuxRunShell},
      {"show-options", {"show", "show-option"}, {"-t"}, {"-A", "-g", "-H", "-p", "-q", "-s", "-v", "-w"},
       tmuxShowOptions},
      {"show-window-options", {"showw"}, {"-t"}, {"-g", "-q", "-v"}, tmuxShowWindowOptions},
      {"set-option", {"set"}, {"-t"}, {"-a", "-F", "-g", "-o", "-p", "-q", "-s", "-u", "-U", "-w"}, tmuxSetOption},
      {"set-window-option", {"setw"}, {"-t"}, {"-a", "-F", "-g", "-o", "-q", "-u"}, tmuxSetWindowOption},
      {"wait-for", {"wait"}, {"--timeout"}, {"-L", "-S", "-U"}, tmuxWaitFor},
      {"show-buffer", {"showb"}, {"-b"}, {}, tmuxShowBuffer},
      {"save-buffer", {"saveb"}, {"-b"}, {"-a"}, tmuxSaveBuffer},
      {"set-buffer", {"setb"}, {"-b", "-n", "-t"}, {"-a", "-w"}, tmuxSetBuffer},
      {"delete-buffer", {"deleteb"}, {"-b"}, {}, tmuxDeleteBuffer},
      {"paste-buffer", {"pasteb"}, {"-b", "-s", "-t"}, {"-d", "-p", "-r"}, tmuxPasteBuffer},
      // Accepted and ignored: they succeed at once and call nothing.
      {"set-hook", {}, {}, {}, nullptr},
      {"source-file", {"source"}, {}, {}, nullptr},
      {"last-window", {"last"}, {}, {}, nullptr},
      {"next-window", {"next"}, {}, {}, nullptr},
      {"previous-window", {"prev"}, {}, {}, nullptr},
      {"list-buffers", {"lsb"}, {}, {}, nullptr},
      {"attach-session", {"attach"}, {}, {}, nullptr},
      {"detach-client", {"detach"}, {}, {}, nullptr},
      {"refresh-client", {"refresh"}, {}, {}, nullptr},
      {"start-server", {"start"}, {}, {}, nullptr},
      {"set-environment", {"setenv"}, {}, {}, nullptr},
  };
}

}  // namespace

const std::vector<tmuxCommandEntry>& tmuxCommandTable() {
  static const std::vector<tmuxCommandEntry> table = buildTable();
  return table;
}

const tmuxCommandEntry* findTmuxCommand(std::string_view name) {
  static const std::unordered_map<std::string_view, const tmuxCommandEntry*> byName = [] {
    std::unordered_map<std::string_view, const tmuxCommandEntry*> m;
    for (const auto& e : tmuxCommandTable()) {
      m.emplace(e.name, &e);
      for (auto a : e.aliases) m.emplace(a, &e);
    }
    return m;
  }();
  auto it = byName.find(name);
  if (it != byName.end()) return it->second;
  // tmux takes any unambiguous prefix of a command's name ("show-option").
  const tmuxCommandEntry* found = nullptr;
  if (name.size() < 2 || name.starts_with("-")) return nullptr;
  for (const auto& e : tmuxCommandTable()) {
    if (!e.name.starts_with(name)) continue;
    if (found) return nullptr;
    found = &e;
  }
  return found;
}

status dispatchTmuxCommand(const tmuxRuntime& rt, std::string_view name, const std::vector<std::string>& args) {
  const tmuxCommandEntry* e = findTmuxCommand(name);
  if (!e) return fail("unsupported tmux command: " + std::string(name));
  if (!e->handler) return {};
  return e->handler(rt, parseTmuxArgs(args, e->valueOptions, e->switches));
}

int runTmuxCompatWith(tmuxRuntime rt, const std::vector<std::string>& words,
                      const std::function<void(std::string_view)>& err) {
  auto report = [&](const error& e) {
    err("yorbe __tmux-compat: " + e.msg + "\n");
    return 1;
  };
  auto cmd = splitTmuxCmd(words);
  if (!cmd) return report(cmd.error());
  if (rt.storePath.empty()) rt.storePath = tmuxCompatStoreURL(rt.env.home());
  if (!cmd->socketPath.empty()) rt.socketPath = cmd->socketPath;
  auto s = dispatchTmuxCommand(rt, cmd->name, cmd->args);
  if (!s) return report(s.error());
  return 0;
}

int runTmuxCompat(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  tmuxRuntime rt;
  rt.rpc = rpcContext{socketAddr, refresh};
  rt.out = printOut;
  return runTmuxCompatWith(std::move(rt), words, printErr);
}

int runTmuxCompatFamily(const cliInvocation& inv) { return runTmuxCompat(inv.socketAddr, inv.words, inv.refresh); }

}  // namespace yorbe
