/*
 * Turns the words after `yorbe browser` into one v2 request and prints its result. A static table
 * maps each subcommand to its method, the flags it takes, the meaning of its bare words and the
 * environment fallback it uses. runBrowserRelay looks up the row, parses the remaining words
 * against it, and fills the params from flags first, then bare words, then the environment. Each
 * later source fills only keys that are still absent, so that order is what lets an explicit flag
 * win.
 */
#include "cli/browser_commands.h"
#include "common/strings.h"

#include <algorithm>

#include "cli/app_methods.h"
#include "cli/cli.h"
#include "common/json_read.h"

namespace yorbe {

namespace {

// What a subcommand's bare words stand for; row() turns the choice into exactly one
// allowPositional flag, or none of them.
enum positional { none, url, script, key, query, value };

// Each row uses one environment fallback, never both: workspaceEnv picks the workspace id,
// otherwise the surface id is used.
browserCommandSpec row(std::string_view method, std::vector<std::string> flags, positional pos, bool workspaceEnv) {
  browserCommandSpec s;
  s.method = method;
  s.flagKeys = std::move(flags);
  s.allowPositionalURL = pos == url;
  s.allowPositionalScript = pos == script;
  s.allowPositionalKey = pos == key;
  s.allowPositionalQuery = pos == query;
  s.allowPositionalValue = pos == value;
  s.useWorkspaceEnv = workspaceEnv;
  s.useSurfaceEnv = !workspaceEnv;
  return s;
}

std::map<std::string, browserCommandSpec, std::less<>> buildTable() {
  namespace m = appMethod;
  std::map<std::string, browserCommandSpec, std::less<>> t;
  // Aliases get their own copy of the spec. emplace keeps the first entry for a name, so a
  // repeated name would be ignored silently.
  auto add = [&](std::initializer_list<std::string_view> names, const browserCommandSpec& s) {
    for (auto n : names) t.emplace(std::string(n), s);
  };
  add({"open", "open-split", "new"}, row(m::browserOpenSplit, {"url", "workspace", "surface"}, url, true));
  add({"navigate", "goto"}, row(m::browserNavigate, {"url", "surface"}, url, false));
  add({"back"}, row(m::browserBack, {"surface"}, none, false));
  add({"forward"}, row(m::browserForward, {"surface"}, none, false));
  add({"reload"}, row(m::browserReload, {"surface"}, none, false));
  add({"get-url", "url"}, row(m::browserURLGet, {"surface"}, none, false));
  add({"snapshot"}, row(m::browserSnapshot, {"surface", "selector", "max-depth"}, none, false));
  add({"eval"}, row(m::browserEval, {"surface", "script"}, script, false));
  add({"wait"}, row(m::browserWait, {"surface", "selector", "text", "url-contains", "load-state", "function", "timeout-ms"},
                    none, false));
  add({"click"}, row(m::browserClick, {"surface", "selector"}, query, false));
  add({"dblclick"}, row(m::browserDblclick, {"surface", "selector"}, query, false));
  add({"hover"}, row(m::browserHover, {"surface", "selector"}, query, false));
  add({"focus"}, row(m::browserFocus, {"surface", "selector"}, query, false));
  add({"check"}, row(m::browserCheck, {"surface", "selector"}, query, false));
  add({"uncheck"}, row(m::browserUncheck, {"surface", "selector"}, query, false));
  add({"type"}, row(m::browserType, {"surface", "selector", "text"}, value, false));
  add({"fill"}, row(m::browserFill, {"surface", "selector", "text"}, value, false));
  add({"press", "key"}, row(m::browserPress, {"surface", "key"}, key, false));
  add({"keydown"}, row(m::browserKeydown, {"surface", "key"}, key, false));
  add({"keyup"}, row(m::browserKeyup, {"surface", "key"}, key, false));
  add({"select"}, row(m::browserSelect, {"surface", "selector", "value"}, value, false));
  add({"screenshot"}, row(m::browserScreenshot, {"surface"}, none, false));
  return t;
}

// Rebuilds text that the shell split into words, with single spaces: `eval 1 + 2` gives the script
// "1 + 2". A from at or past the end gives an empty string.
std::string joinWords(const std::vector<std::string>& words, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < words.size(); ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

bool hasFlag(const browserCommandSpec& s, std::string_view k) {
  return std::find(s.flagKeys.begin(), s.flagKeys.end(), k) != s.flagKeys.end();
}

}  // namespace

const std::map<std::string, browserCommandSpec, std::less<>>& browserCommandTable() {
  static const auto table = buildTable();
  return table;
}

std::string browserSubcommandHint() {
  // The map keeps its names in byte order already.
  std::string out;
  for (const auto& [name, spec] : browserCommandTable()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// The first word becomes the selector unless --selector already set it; the other words become the
// text or value. `type #name hello world` gives selector "#name" and text "hello world", while
// `type --selector #name hello world` uses both words as text. With a selector alone, no text or
// value key is added.
void applyBrowserValuePositionals(json::object& params, std::vector<std::string> positional, bool hasValueFlag,
                                  bool hasTextFlag) {
  if (positional.empty()) return;
  size_t from = 0;
  if (!params.contains("selector")) {
    params["selector"] = positional.front();
    from = 1;
  }
  std::string rest = joinWords(positional, from);
  if (hasValueFlag && !params.contains("value")) {
    if (!rest.empty())
      params["value"] = rest;
    else if (params.contains("text"))
      params["value"] = stringMember(params, "text");
  }
  if (hasTextFlag && !params.contains("text")) {
    if (!rest.empty())
      params["text"] = rest;
    else if (params.contains("value"))
      params["text"] = stringMember(params, "value");
  }
}

int runBrowserRelay(const std::string& addr, const std::vector<std::string>& words, bool jsonOutput,
                    const addrRefresher& refresh) {
  if (words.empty()) {
    printErr("yorbe browser: requires a subcommand (" + browserSubcommandHint() + ")\n");
    return 2;
  }
  const auto& table = browserCommandTable();
  auto it = table.find(words.front());
  if (it == table.end()) {
    printErr("yorbe browser: unknown subcommand " + quoteString(words.front()) + "\n");
    return 2;
  }
  const browserCommandSpec& spec = it->second;
  // words is not empty here, so begin() + 1 is valid even when the subcommand stands alone.
  auto flags = parseFlags(std::vector<std::string>(words.begin() + 1, words.end()), spec.flagKeys);
  if (!flags) {
    printErr("yorbe browser: " + flags.error().msg + "\n");
    return 2;
  }
  json::object params;
  // parseFlags rejects flags outside spec.flagKeys, so walking those keys misses nothing. Keys are
  // renamed on the way, for example "max-depth" to "max_depth", and the checks below must use the
  // renamed form.
  for (const auto& k : spec.flagKeys) {
    auto f = flags->values.find(k);
    if (f != flags->values.end()) params[flagParamKey(k)] = f->second;
  }
  const auto& pos = flags->positional;
  if (!pos.empty()) {
    if (spec.allowPositionalURL && !params.contains("url")) params["url"] = joinWords(pos);
    if (spec.allowPositionalScript && !params.contains("script")) params["script"] = joinWords(pos);
    if (spec.allowPositionalKey && !params.contains("key")) params["key"] = joinWords(pos);
    if (spec.allowPositionalQuery && !params.contains("selector")) params["selector"] = joinWords(pos);
    if (spec.allowPositionalValue) applyBrowserValuePositionals(params, pos, hasFlag(spec, "value"), hasFlag(spec, "text"));
  }
  // Runs after flags and bare words because the fallback only fills a missing id.
  if (spec.useWorkspaceEnv) applyWorkspaceEnvFallback(params);
  if (spec.useSurfaceEnv) applySurfaceEnvFallback(params);

  // Exit codes: 2 when the words can't be turned into a request, 1 when the exchange fails, 0 on
  // success.
  auto res = socketRoundTripV2(addr, spec.method, &params, refresh);
  if (!res) {
    printErr("yorbe: " + res.error().msg + "\n");
    return 1;
  }
  printOut((jsonOutput ? *res : defaultRelayOutput(*res)) + "\n");
  return 0;
}

}  // namespace yorbe
