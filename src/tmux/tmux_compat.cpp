#include "tmux/tmux_compat.h"

#include <unordered_map>

#include "tmux/tmux_commands.h"
#include "tmux/tmux_store.h"

namespace yorbe {

namespace {

status printVersion(const tmuxRuntime& rt, const tmuxParsed&) {
  rt.print("tmux 3.4\n");
  return {};
}

std::vector<tmuxCommandEntry> buildTable() {
  return {
      {"-V", {"-v"}, {}, {}, printVersion},
      {"new-session", {"new"}, {"-c", "-F", "-n", "-s"}, {"-A", "-d", "-P"}, tmuxNewSession},
      {"new-window", {"neww"}, {"-c", "-F", "-n", "-t"}, {"-d", "-P"}, tmuxNewWindow},
      {"split-window", {"splitw"}, {"-c", "-F", "-l", "-t"}, {"-P", "-b", "-d", "-h", "-v"}, tmuxSplitWindow},
      {"select-window", {"selectw"}, {"-t"}, {}, tmuxSelectWindow},
      {"select-pane", {"selectp"}, {"-P", "-T", "-t"}, {}, tmuxSelectPane},
      {"kill-window", {"killw"}, {"-t"}, {}, tmuxKillWindow},
      {"kill-pane", {"killp"}, {"-t"}, {}, tmuxKillPane},
      {"rename-window", {"renamew"}, {"-t"}, {}, tmuxRenameWindow},
      {"resize-pane", {"resizep"}, {"-t", "-x", "-y"}, {"-D", "-L", "-R", "-U"}, tmuxResizePane},
      {"last-pane", {}, {"-t"}, {}, tmuxLastPane},
      {"has-session", {"has"}, {"-t"}, {}, tmuxHasSession},
      {"select-layout", {}, {"-t"}, {}, tmuxSelectLayout},
      {"send-keys", {"send"}, {"-t"}, {"-l"}, tmuxSendKeys},
      {"capture-pane", {"capturep"}, {"-E", "-S", "-t"}, {"-J", "-N", "-p"}, tmuxCapturePane},
      {"display-message", {"display", "displayp"}, {"-F", "-t"}, {"-p"}, tmuxDisplayMessage},
      {"list-windows", {"lsw"}, {"-F", "-t"}, {}, tmuxListWindows},
      {"list-panes", {"lsp"}, {"-F", "-t"}, {}, tmuxListPanes},
      {"wait-for", {}, {"--timeout"}, {"-S"}, tmuxWaitFor},
      {"show-buffer", {"showb"}, {"-b"}, {}, tmuxShowBuffer},
      {"save-buffer", {"saveb"}, {"-b"}, {}, tmuxSaveBuffer},
      // Accepted and ignored: they succeed at once and call nothing.
      {"set-option", {"set"}, {}, {}, nullptr},
      {"set-window-option", {"setw"}, {}, {}, nullptr},
      {"set-hook", {}, {}, {}, nullptr},
      {"set-buffer", {}, {}, {}, nullptr},
      {"source-file", {}, {}, {}, nullptr},
      {"last-window", {}, {}, {}, nullptr},
      {"next-window", {}, {}, {}, nullptr},
      {"previous-window", {}, {}, {}, nullptr},
      {"list-buffers", {}, {}, {}, nullptr},
      {"attach-session", {}, {}, {}, nullptr},
      {"detach-client", {}, {}, {}, nullptr},
      {"refresh-client", {}, {}, {}, nullptr},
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
  return it == byName.end() ? nullptr : it->second;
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
