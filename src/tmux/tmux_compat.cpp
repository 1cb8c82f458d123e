/*
 * Runs one tmux command line from its words to an exit code. The words are split into global
 * options, a command name and arguments; the name is looked up in a table, the arguments are
 * parsed with the flags that entry declares, and its handler is called with the runtime, the
 * parsed arguments and a target. The table is built once and then shared, and the name index holds
 * pointers into it, so it must not change after that. The runtime has to be completed before
 * dispatch, because handlers receive it as const. Failures from splitting, lookup and handlers
 * meet in one place, which prints the message and returns 1.
 */
#include "tmux/tmux_compat.h"

#include <unordered_map>

#include "tmux/tmux_commands.h"
#include "tmux/tmux_store.h"

namespace yorbe {

namespace {

// The version the agents were tested against; some of them check it.
status printVersion(const tmuxRuntime& rt, const tmuxParsed&, tmuxTarget&) {
  // splitTmuxCmd passes -V or -v on as the command name, so the version is reached through the
  // table like the other commands.
  rt.print("tmux 3.3a\n");
  return {};
}

// Names and aliases of commands must be lower case, because splitTmuxCmd lower-cases the word
// before the lookup. The flag lists decide how words are read: a letter in neither list makes its
// word a positional, and a value option listed as a switch would leave its value among the
// positionals. The views point at string literals, so they stay valid for the life of the program.
std::vector<tmuxCommandEntry> buildTable() {
  constexpr auto none = tmuxTargetKind::none;
  constexpr auto workspace = tmuxTargetKind::workspace;
  constexpr auto containing = tmuxTargetKind::containingWorkspace;
  constexpr auto pane = tmuxTargetKind::pane;
  constexpr auto surface = tmuxTargetKind::surface;
  // name, aliases, value options, switches, what -t names, handler
  return {
      {"-V", {"-v"}, {}, {}, none, printVersion},
      // A new session or window is a new workspace; -t (a group, an index) is ignored.
      {"new-session", {"new"}, {"-c", "-e", "-F", "-f", "-n", "-s", "-t", "-x", "-y"}, {"-A", "-D", "-d", "-E", "-P", "-X"},
       none, tmuxNewSession},
      {"new-window", {"neww"}, {"-c", "-e", "-F", "-n", "-t"}, {"-a", "-b", "-d", "-k", "-P", "-S"}, none,
       tmuxNewWindow},
      {"split-window", {"splitw"}, {"-c", "-e", "-F", "-l", "-p", "-t"}, {"-P", "-b", "-d", "-f", "-h", "-I", "-v", "-Z"},
       surface, tmuxSplitWindow},
      {"select-window", {"selectw"}, {"-t"}, {"-l", "-n", "-p", "-T"}, workspace, tmuxSelectWindow},
      {"select-pane", {"selectp"}, {"-P", "-T", "-t"}, {"-D", "-d", "-e", "-L", "-l", "-M", "-m", "-R", "-U", "-Z"},
       pane, tmuxSelectPane},
      {"kill-window", {"killw"}, {"-t"}, {"-a"}, workspace, tmuxKillWindow},
      {"kill-pane", {"killp"}, {"-t"}, {"-a"}, surface, tmuxKillPane},
      {"rename-window", {"renamew"}, {"-t"}, {}, workspace, tmuxRenameWindow},
      {"resize-pane", {"resizep"}, {"-t", "-x", "-y"}, {"-D", "-L", "-M", "-R", "-T", "-U", "-Z"}, pane,
       tmuxResizePane},
      {"last-pane", {"lastp"}, {"-t"}, {"-d", "-e", "-Z"}, workspace, tmuxLastPane},
      {"has-session", {"has"}, {"-t"}, {}, workspace, tmuxHasSession},
      {"select-layout", {"selectl"}, {"-t"}, {"-E", "-n", "-o", "-p"}, containing, tmuxSelectLayout},
      {"send-keys", {"send"}, {"-c", "-N", "-t"}, {"-F", "-H", "-K", "-l", "-M", "-R", "-X"}, surface, tmuxSendKeys},
      {"capture-pane", {"capturep"}, {"-b", "-E", "-S", "-t"}, {"-a", "-C", "-e", "-J", "-N", "-p", "-P", "-q", "-T"},
       surface, tmuxCapturePane},
      {"display-message", {"display", "displayp"}, {"-c", "-d", "-F", "-t"}, {"-a", "-I", "-N", "-p", "-v"}, surface,
       tmuxDisplayMessage},
      // Every window is listed whatever -t names.
      {"list-windows", {"lsw"}, {"-F", "-f", "-t"}, {"-a"}, none, tmuxListWindows},
      {"list-panes", {"lsp"}, {"-F", "-f", "-t"}, {"-a", "-s"}, containing, tmuxListPanes},
      {"list-sessions", {"ls"}, {"-F", "-f"}, {}, none, tmuxListSessions},
      {"kill-session", {}, {"-t"}, {"-a", "-C"}, workspace, tmuxKillSession},
      {"respawn-pane", {"respawnp"}, {"-c", "-e", "-t"}, {"-k"}, surface, tmuxRespawnPane},
      {"clear-history", {"clearhist"}, {"-t"}, {"-H"}, pane, tmuxClearHistory},
      // The target of the formats that the condition and the command expand.
      {"if-shell", {"if"}, {"-t"}, {"-b", "-F"}, surface, tmuxIfShell},
      {"run-shell", {"run"}, {"-c", "-d", "-t"}, {"-b", "-C"}, surface, tmuxRunShell},
      // Options live in the window or session of the target; -p reads it as a pane,
      // -g and -s make the options global and leave it unread.
      {"show-options", {"show", "show-option"}, {"-t"}, {"-A", "-g", "-H", "-p", "-q", "-s", "-v", "-w"}, containing,
       tmuxShowOptions},
      {"show-window-options", {"showw"}, {"-t"}, {"-g", "-q", "-v"}, containing, tmuxShowWindowOptions},
      {"set-option", {"set"}, {"-t"}, {"-a", "-F", "-g", "-o", "-p", "-q", "-s", "-u", "-U", "-w"}, containing,
       tmuxSetOption},
      {"set-window-option", {"setw"}, {"-t"}, {"-a", "-F", "-g", "-o", "-q", "-u"}, containing, tmuxSetWindowOption},
      {"wait-for", {"wait"}, {"--timeout"}, {"-L", "-S", "-U"}, none, tmuxWaitFor},
      {"show-buffer", {"showb"}, {"-b"}, {}, none, tmuxShowBuffer},
      {"save-buffer", {"saveb"}, {"-b"}, {"-a"}, none, tmuxSaveBuffer},
      // Buffers are global; set-buffer's -t (a client) is ignored.
      {"set-buffer", {"setb"}, {"-b", "-n", "-t"}, {"-a", "-w"}, none, tmuxSetBuffer},
      {"delete-buffer", {"deleteb"}, {"-b"}, {}, none, tmuxDeleteBuffer},
      {"paste-buffer", {"pasteb"}, {"-b", "-s", "-t"}, {"-d", "-p", "-r"}, surface, tmuxPasteBuffer},
      // Accepted and ignored: they succeed at once and call nothing.
      {"set-hook", {}, {}, {}, none, nullptr},
      {"source-file", {"source"}, {}, {}, none, nullptr},
      {"last-window", {"last"}, {}, {}, none, nullptr},
      {"next-window", {"next"}, {}, {}, none, nullptr},
      {"previous-window", {"prev"}, {}, {}, none, nullptr},
      {"list-buffers", {"lsb"}, {}, {}, none, nullptr},
      {"attach-session", {"attach"}, {}, {}, none, nullptr},
      {"detach-client", {"detach"}, {}, {}, none, nullptr},
      {"refresh-client", {"refresh"}, {}, {}, none, nullptr},
      {"start-server", {"start"}, {}, {}, none, nullptr},
      {"set-environment", {"setenv"}, {}, {}, none, nullptr},
  };
}

}  // namespace

const std::vector<tmuxCommandEntry>& tmuxCommandTable() {
  // Built on first use and kept until exit, which keeps the entry pointers given out by
  // findTmuxCommand valid.
  static const std::vector<tmuxCommandEntry> table = buildTable();
  return table;
}

// Exact names and aliases are tried before prefixes. Without that order "set" would fail as
// ambiguous, since set-option, set-hook, set-buffer and others start with it, although it is an
// alias of set-option.
const tmuxCommandEntry* findTmuxCommand(std::string_view name) {
  static const std::unordered_map<std::string_view, const tmuxCommandEntry*> byName = [] {
    std::unordered_map<std::string_view, const tmuxCommandEntry*> m;
    for (const auto& e : tmuxCommandTable()) {
      m.emplace(e.name, &e);
      // emplace keeps the first entry for a key, so if two entries shared an alias, the earlier
      // one in the table would win.
      for (auto a : e.aliases) m.emplace(a, &e);
    }
    return m;
  }();
  auto it = byName.find(name);
  if (it != byName.end()) return it->second;
  // tmux takes any unambiguous prefix of a command's name ("show-option").
  const tmuxCommandEntry* found = nullptr;
  // A single letter is never taken as a prefix, so "w" does not run wait-for. Dash words must
  // match exactly.
  if (name.size() < 2 || name.starts_with("-")) return nullptr;
  for (const auto& e : tmuxCommandTable()) {
    // Prefixes are compared with full names and not with aliases: "clear-h" finds clear-history,
    // while "clearh" finds nothing, though clearhist is an alias.
    if (!e.name.starts_with(name)) continue;
    // A second match makes the prefix ambiguous. "kill-s" finds kill-session, but "kill-" fits
    // three commands and gives null, which the dispatcher reports as unsupported.
    if (found) return nullptr;
    found = &e;
  }
  return found;
}

// Finds the entry, parses, builds the target and calls the handler, in that order: the flag lists
// come from the entry, and the target needs the parsed -t.
status dispatchTmuxCommand(const tmuxRuntime& rt, std::string_view name, const std::vector<std::string>& args) {
  const tmuxCommandEntry* e = findTmuxCommand(name);
  if (!e) return fail("unsupported tmux command: " + std::string(name));
  // Returns before parsing, so these commands succeed whatever arguments they are given.
  if (!e->handler) return {};
  tmuxParsed parsed = parseTmuxArgs(args, e->valueOptions, e->switches);
  // With several -t options the last one names the target. No -t at all gives "", the same as an
  // explicitly empty one.
  tmuxTarget target(rt, e->target, parsed.value("-t"));
  return e->handler(rt, parsed, target);
}

// The runtime is taken by value, so the paths filled in below do not reach the caller's copy.
int runTmuxCompatWith(tmuxRuntime rt, const std::vector<std::string>& words,
                      const std::function<void(std::string_view)>& err) {
  // Shared by both failure exits, so each prints a single prefixed message and gives exit code 1.
  auto report = [&](const error& e) {
    err("yorbe __tmux-compat: " + e.msg + "\n");
    return 1;
  };
  auto cmd = splitTmuxCmd(words);
  if (!cmd) return report(cmd.error());
  // A store path set by the caller wins, which lets a caller with its own runtime keep its data
  // apart. Otherwise the path is derived from the home directory.
  if (rt.storePath.empty()) rt.storePath = tmuxCompatStoreURL(rt.env.home());
  // Changes the path kept in the runtime and leaves rt.rpc alone, so -S and -L do not redirect the
  // calls to the app.
  if (!cmd->socketPath.empty()) rt.socketPath = cmd->socketPath;
  auto s = dispatchTmuxCommand(rt, cmd->name, cmd->args);
  if (!s) return report(s.error());
  return 0;
}

// Sets the app connection and the output; an empty store path is left for runTmuxCompatWith to
// fill in.
int runTmuxCompat(const std::string& socketAddr, const std::vector<std::string>& words, const addrRefresher& refresh) {
  tmuxRuntime rt;
  rt.rpc = rpcContext{socketAddr, refresh};
  rt.out = printOut;
  return runTmuxCompatWith(std::move(rt), words, printErr);
}

int runTmuxCompatFamily(const cliInvocation& inv) { return runTmuxCompat(inv.socketAddr, inv.words, inv.refresh); }

}  // namespace yorbe
