/*
 * Runs one command line: runCLI reads the global options, settles the socket address and hands the
 * remaining words to a command family or to a row of the command table. A table row is sent either
 * as a v1 text line by execV1 or as a v2 JSON request by execV2, with the row saying which flags
 * are accepted and how they are named. The flag parser, environment fallbacks and result
 * formatting are shared with the browser commands. Runners return the exit code: 0 for success, 1
 * for a failed exchange and 2 for wrong usage.
 */
#include "cli/cli.h"
#include "common/strings.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "cli/app_methods.h"
#include "cli/browser_commands.h"
#include "common/fd.h"

namespace yorbe {

namespace {

// claude-teams, omo, omx and omc have no row in the command table and no entry in kOwnFamilies;
// they are found only when the caller of runCLI passes a family for them.
constexpr std::string_view kUsage =
    "Usage: yorbe [--socket <path>] [--json] <command> [args...]\n"
    "\n"
    "Commands:\n"
    "  ping                     Check connectivity\n"
    "  capabilities              List server capabilities\n"
    "  list-workspaces           List all workspaces\n"
    "  new-window                Create a new window\n"
    "  new-workspace             Create a new workspace\n"
    "  new-surface               Create a new surface\n"
    "  new-split                 Split an existing surface\n"
    "  close-surface             Close a surface\n"
    "  close-workspace           Close a workspace\n"
    "  select-workspace          Select a workspace\n"
    "  send                      Send text to a surface\n"
    "  send-key                  Send a key to a surface\n"
    "  notify                    Create a notification\n"
    "  browser <sub>             Browser commands through the local yorbe browser relay\n"
    "  claude-teams [args...]     Launch Claude Code in teammate mode\n"
    "  omo [args...]              Launch OpenCode with yorbe integration\n"
    "  omx [args...]              Launch Oh My Codex with yorbe integration\n"
    "  omc [args...]              Launch Oh My Claude Code with yorbe integration\n"
    "  rpc <method> [json-params] Send arbitrary JSON-RPC\n";

// These two adapters unpack the invocation into the arguments of the real runners, so that both
// fit the family table.
int runRPCFamily(const cliInvocation& inv) { return runRPC(inv.socketAddr, inv.words, inv.jsonOutput, inv.refresh); }
int runBrowserFamily(const cliInvocation& inv) {
  return runBrowserRelay(inv.socketAddr, inv.words, inv.jsonOutput, inv.refresh);
}

// This layer's own families; the entry point hands in those that build on it.
constexpr commandFamily kOwnFamilies[] = {
    {"rpc", runRPCFamily},
    {"browser", runBrowserFamily},
};

// The order of flags matters for v1 rows: execV1 appends the values in this order, not in the
// order typed.
commandSpec v1Row(std::string_view name, std::string_view cmd, std::vector<std::string> flags, bool noParams) {
  commandSpec s;
  s.name = name;
  s.proto = protocolVersion::v1;
  s.v1Cmd = cmd;
  s.flagKeys = std::move(flags);
  s.noParams = noParams;
  return s;
}

commandSpec v2Row(std::string_view name, std::string_view method, std::vector<std::string> flags, bool noParams) {
  commandSpec s;
  s.name = name;
  s.proto = protocolVersion::v2;
  s.v2Method = method;
  s.flagKeys = std::move(flags);
  s.noParams = noParams;
  return s;
}

std::vector<commandSpec> buildCommandTable() {
  namespace m = appMethod;
  std::vector<commandSpec> t;
  // Room for the 24 rows below; a larger table would still work, at the cost of a reallocation.
  t.reserve(24);
  t.push_back(v1Row("ping", m::v1Ping, {}, true));
  t.push_back(v1Row("new-window", m::v1NewWindow, {}, true));
  t.push_back(v1Row("current-window", m::v1CurrentWindow, {}, true));
  t.push_back(v1Row("close-window", m::v1CloseWindow, {"window"}, false));
  t.push_back(v1Row("focus-window", m::v1FocusWindow, {"window"}, false));
  t.push_back(v1Row("list-windows", m::v1ListWindows, {}, true));
  t.push_back(v2Row("capabilities", m::systemCapabilities, {}, true));
  t.push_back(v2Row("list-workspaces", m::workspaceList, {}, true));
  t.push_back(v2Row("new-workspace", m::workspaceCreate, {"command", "working-directory", "name"}, false));
  t.push_back(v2Row("close-workspace", m::workspaceClose, {"workspace"}, false));
  t.push_back(v2Row("select-workspace", m::workspaceSelect, {"workspace"}, false));
  t.push_back(v2Row("current-workspace", m::workspaceCurrent, {}, true));
  t.push_back(v2Row("list-panels", m::surfaceList, {"workspace"}, false));
  t.push_back(v2Row("focus-panel", m::surfaceFocus, {"panel", "workspace"}, false));
  // Without this override flagParamKey would send "panel_id". Because the key becomes
  // "surface_id", YORBE_SURFACE_ID also serves as the default when --panel is left out. t.back()
  // refers to the row just added, so this line must stay directly below it.
  t.back().paramKeyOverrides["panel"] = "surface_id";
  t.push_back(v2Row("list-panes", m::paneList, {"workspace"}, false));
  t.push_back(v2Row("list-pane-surfaces", m::paneSurfaces, {"pane"}, false));
  t.push_back(v2Row("new-pane", m::paneCreate, {"workspace", "direction", "type", "url"}, false));
  // `new-pane` alone asks for "right"; `new-pane --direction down` overwrites it, since execV2
  // applies flags on top of the defaults.
  t.back().defaultParams["direction"] = "right";
  t.push_back(v2Row("new-surface", m::surfaceCreate, {"workspace", "pane", "type", "url"}, false));
  t.push_back(v2Row("new-split", m::surfaceSplit, {"surface", "direction"}, false));
  t.push_back(v2Row("close-surface", m::surfaceClose, {"surface"}, false));
  t.push_back(v2Row("send", m::surfaceSendText, {"surface", "text"}, false));
  t.push_back(v2Row("send-key", m::surfaceSendKey, {"surface", "key"}, false));
  t.push_back(v2Row("notify", m::notificationCreate, {"title", "body", "workspace"}, false));
  t.push_back(v2Row("refresh-surfaces", m::surfaceRefresh, {}, true));
  return t;
}

// A key that is present wins even when its value is empty, so `--surface ""` blocks the fallback.
// A variable set to an empty string counts as unset.
void setEnvFallback(json::object& params, std::string_view key, const char* var) {
  if (params.contains(key)) return;
  const char* v = std::getenv(var);
  if (v && *v) params[key] = v;
}

}  // namespace

// The write result is dropped in both functions, so a closed output does not change the exit code.
void printOut(std::string_view text) { (void)writeAll(1, text); }
void printErr(std::string_view text) { (void)writeAll(2, text); }

void cliUsage() { printErr(kUsage); }

const std::vector<commandSpec>& commandTable() {
  static const std::vector<commandSpec> table = buildCommandTable();
  return table;
}

// Returns null for an unknown name. The index is built on first use and points into the rows of
// commandTable(), so that table must be complete before then and must not change afterwards.
const commandSpec* findCommand(std::string_view name) {
  static const std::unordered_map<std::string_view, const commandSpec*> byName = [] {
    std::unordered_map<std::string_view, const commandSpec*> m;
    for (const auto& row : commandTable()) m.emplace(row.name, &row);
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// Splits words into flag values and positional words, and fails on the first unknown flag or
// missing value. Only the two-word form is understood: `--text hi` works, while `--text=hi` is
// looked up as a flag named "text=hi". Words with a single dash are positional, and a repeated
// flag keeps its last value.
result<parsedFlags> parseFlags(const std::vector<std::string>& words, const std::vector<std::string>& allowed) {
  parsedFlags out;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Everything after a bare "--" is positional, which lets a word such as "--help" be passed as
    // plain text.
    if (w == "--") {
      out.positional.insert(out.positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (w.starts_with("--")) {
      std::string key = w.substr(2);
      bool known = false;
      for (const auto& a : allowed) known = known || a == key;
      if (!known) return fail("unknown flag --" + key);
      if (i + 1 >= words.size()) return fail("flag --" + key + " requires a value");
      // Takes the next word whatever it looks like, so `--text --json` sets text to "--json", and
      // a "--" here is a value, not the end of the flags. The increment keeps the loop from
      // reading the value again.
      out.values[key] = words[++i];
      continue;
    }
    out.positional.push_back(w);
  }
  return out;
}

// Maps a flag name to its request key. Names missing from the map pass through unchanged, such as
// "url", so a new flag needs an entry only when the two names differ.
std::string flagParamKey(std::string_view flagKey) {
  static constexpr std::pair<std::string_view, std::string_view> kMap[] = {
      {"name", "title"},
      {"pane", "pane_id"},
      {"panel", "panel_id"},
      {"window", "window_id"},
      {"command", "initial_command"},
      {"surface", "surface_id"},
      {"max-depth", "max_depth"},
      {"workspace", "workspace_id"},
      {"load-state", "load_state"},
      {"timeout-ms", "timeout_ms"},
      {"url-contains", "url_contains"},
      {"working-directory", "working_directory"},
  };
  for (const auto& [from, to] : kMap)
    if (from == flagKey) return std::string(to);
  return std::string(flagKey);
}

void applyWorkspaceEnvFallback(json::object& params) { setEnvFallback(params, "workspace_id", "YORBE_WORKSPACE_ID"); }
void applySurfaceEnvFallback(json::object& params) { setEnvFallback(params, "surface_id", "YORBE_SURFACE_ID"); }

// Formats a result for people. Null and empty strings, objects and arrays become "OK", and strings
// are printed without quotes. Other values, including false and 0, are printed as JSON.
std::string defaultRelayOutput(std::string_view resultText) {
  auto v = parseJSON(resultText);
  // Text that does not parse as JSON is shown trimmed: "  pong\n" becomes "pong", and blank text
  // becomes "OK".
  if (!v) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    auto b = resultText.find_first_not_of(ws);
    if (b == std::string_view::npos) return "OK";
    auto e = resultText.find_last_not_of(ws);
    return std::string(resultText.substr(b, e - b + 1));
  }
  switch (v->kind()) {
    case json::kind::null:
      return "OK";
    case json::kind::string:
      if (v->get_string().empty()) return "OK";
      return std::string(v->get_string());
    case json::kind::object:
      if (v->get_object().empty()) return "OK";
      break;
    case json::kind::array:
      if (v->get_array().empty()) return "OK";
      break;
    default:
      break;
  }
  numbersToDouble(*v);
  return encodeJSONIndent(*v);
}

// Sends the command word followed by the flag values, separated by single spaces; flag names are
// not sent, so a value is known only by its position. A noParams row skips parsing and ignores
// extra words.
int execV1(const std::string& addr, const commandSpec& spec, const std::vector<std::string>& words,
           const addrRefresher& refresh) {
  std::string line = spec.v1Cmd;
  if (!spec.noParams) {
    auto flags = parseFlags(words, spec.flagKeys);
    if (!flags) {
      printErr("yorbe: " + flags.error().msg + "\n");
      return 2;
    }
    for (const auto& key : spec.flagKeys) {
      auto it = flags->values.find(key);
      if (it == flags->values.end()) continue;
      line += ' ';
      line += it->second;
    }
  }
  auto reply = socketRoundTrip(addr, line, refresh);
  if (!reply) {
    printErr("yorbe: " + reply.error().msg + "\n");
    return 1;
  }
  std::string out = std::move(*reply);
  // socketRoundTrip removes trailing newlines, so one is put back here; an empty reply prints a
  // blank line.
  if (out.empty() || out.back() != '\n') out += '\n';
  printOut(out);
  return 0;
}

int execV2(const std::string& addr, const commandSpec& spec, const std::vector<std::string>& words, bool jsonOutput,
           const addrRefresher& refresh) {
  // A copy, because the row belongs to the shared static table and must not pick up this call's
  // values.
  json::object params = spec.defaultParams;
  if (!spec.noParams) {
    auto flags = parseFlags(words, spec.flagKeys);
    if (!flags) {
      printErr("yorbe: " + flags.error().msg + "\n");
      return 2;
    }
    for (const auto& key : spec.flagKeys) {
      auto it = flags->values.find(key);
      if (it == flags->values.end()) continue;
      // A row's own override comes before the general mapping: "panel" becomes "surface_id" for
      // focus-panel.
      auto ov = spec.paramKeyOverrides.find(key);
      params[ov != spec.paramKeyOverrides.end() ? ov->second : flagParamKey(key)] = it->second;
    }
    // Only the first bare word is used, and --command wins over it: `new-workspace htop` sends
    // initial_command "htop". The test is not tied to one command; it applies to each v2 row that
    // parses flags.
    if (!params.contains("initial_command") && !flags->positional.empty())
      params["initial_command"] = flags->positional.front();
    // Unlike the browser rows, both ids are filled here. This has to follow the flag loop so that
    // explicit ids are kept. Rows with noParams get neither.
    applyWorkspaceEnvFallback(params);
    applySurfaceEnvFallback(params);
  }
  auto res = socketRoundTripV2(addr, spec.v2Method, &params, refresh);
  if (!res) {
    printErr("yorbe: " + res.error().msg + "\n");
    return 1;
  }
  printOut((jsonOutput ? *res : defaultRelayOutput(*res)) + "\n");
  return 0;
}

// Sends words[0] as the method and words[1], if given, as the params; a missing or null second
// word means an empty object. No environment ids are added, and the result is printed as received,
// with or without --json.
int runRPC(const std::string& addr, const std::vector<std::string>& words, bool /*jsonOutput*/,
           const addrRefresher& refresh) {
  if (words.empty()) {
    printErr("yorbe rpc: requires a method name\n");
    return 2;
  }
  json::object params;
  if (words.size() > 1) {
    auto v = parseJSON(words[1]);
    if (!v) {
      printErr("yorbe rpc: invalid JSON params: " + v.error().msg + "\n");
      return 2;
    }
    if (v->is_object()) {
      params = std::move(v->get_object());
    } else if (!v->is_null()) {
      printErr("yorbe rpc: invalid JSON params: params must be a JSON object\n");
      return 2;
    }
  }
  auto res = socketRoundTripV2(addr, words[0], &params, refresh);
  if (!res) {
    printErr("yorbe: " + res.error().msg + "\n");
    return 1;
  }
  printOut(*res + "\n");
  return 0;
}

// Global options count only before the command word, as the loop stops at the first word it does
// not know. In `yorbe send --json`, the flag goes to the command's own parser.
int runCLI(const std::vector<std::string>& args, std::span<const commandFamily> families) {
  const char* envAddr = std::getenv("YORBE_SOCKET_PATH");
  std::string addr = envAddr ? envAddr : "";
  bool jsonOutput = false;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      cliUsage();
      return 0;
    }
    if (a == "--json") {
      jsonOutput = true;
      continue;
    }
    if (a == "--socket") {
      if (i + 1 >= args.size()) {
        printErr("yorbe: --socket requires a path\n");
        return 2;
      }
      // Replaces the address from YORBE_SOCKET_PATH. An empty path leaves addr empty, so the
      // address file is tried next.
      addr = args[++i];
      continue;
    }
    break;
  }
  if (i >= args.size()) {
    cliUsage();
    return 2;
  }
  const std::string& command = args[i];
  // Help is answered before the address is resolved, so it works without a running app.
  if (command == "help") {
    cliUsage();
    return 0;
  }

  addrRefresher refresh;
  if (addr.empty()) {
    addr = readSocketAddrFile();
    // Only an address taken from the file can be read again for a retry. One given by option or
    // environment leaves refresh empty and is used as it stands.
    if (!addr.empty()) refresh = readSocketAddrFile;
  }
  // Checked before the command is looked up, so an unknown command without an address returns 1,
  // not 2.
  if (addr.empty()) {
    printErr("yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n");
    return 1;
  }

  cliInvocation inv{addr, std::vector<std::string>(args.begin() + static_cast<long>(i) + 1, args.end()), jsonOutput,
                    refresh};
  // Own families come first, so a passed family cannot replace rpc or browser. Both are searched
  // before the command table, so a family with the same word as a table row hides that row.
  for (auto table : {std::span<const commandFamily>(kOwnFamilies), families})
    for (const auto& fam : table)
      if (fam.word == command) return fam.run(inv);

  const commandSpec* spec = findCommand(command);
  if (!spec) {
    printErr("yorbe: unknown command " + quoteString(command) + "\n");
    return 2;
  }
  // Both cases return, so the message below is reached only if proto holds some other value.
  switch (spec->proto) {
    case protocolVersion::v1:
      return execV1(addr, *spec, inv.words, refresh);
    case protocolVersion::v2:
      return execV2(addr, *spec, inv.words, jsonOutput, refresh);
  }
  printErr("yorbe: internal error: unknown protocol for " + quoteString(command) + "\n");
  return 1;
}

}  // namespace yorbe
