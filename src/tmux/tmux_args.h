// The base of the tmux emulator: splitting a tmux command line into global options,
// the command name and its words; the per-command flag grammar; format strings;
// coercions of the app's JSON values; the stable numeric ids that stand in for
// tmux's %N, @N and $N; and path helpers. Nothing here talks to the app.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace yorbe {

// Where a tmux command runs: its environment variables, home and working directory.
// The process form reads the real environment; tests hand in their own variables.
struct tmuxEnv {
  bool useProcess = true;
  std::map<std::string, std::string, std::less<>> vars;  // used when !useProcess
  std::string cwd;                                        // "" means the process's working directory

  std::string get(std::string_view name) const;
  std::string home() const;  // HOME, else the password file entry; may be empty
  std::string workingDir() const;
};

// The lower-cased command name and its argument words.
struct tmuxCommandLine {
  std::string name;
  std::vector<std::string> args;
  std::string socketPath;  // the server socket that -S or -L named, or ""
};
result<tmuxCommandLine> splitTmuxCmd(const std::vector<std::string>& words);

struct tmuxParsed {
  std::map<std::string, bool> flags;                      // keys keep the dash: "-d"
  std::map<std::string, std::vector<std::string>> options;  // "-t" -> values in order
  std::vector<std::string> positional;

  bool hasFlag(std::string_view flag) const;
  // The last value given, or "".
  std::string value(std::string_view flag) const;
};

// valueOptions and switches are the declared flags ("-t", "--timeout", "-d").
tmuxParsed parseTmuxArgs(const std::vector<std::string>& words, const std::vector<std::string_view>& valueOptions,
                         const std::vector<std::string_view>& switches);

using tmuxFormatVars = std::map<std::string, std::string>;

// Expands a format (tmux_format.h) with the context's variables; an empty format
// gives the fallback. Nothing is trimmed: tmux prints a format as it expands it.
std::string tmuxRenderFormat(std::string_view format, const tmuxFormatVars& context, std::string_view fallback);

// Coercions of values from the app's results (nullptr = missing).
double floatFromAny(const json::value* v);
long long intFromAny(const json::value* v);
std::optional<bool> boolFromAny(const json::value* v);
long long parseInt(std::string_view text);
double parseFloat(std::string_view text);

// Member lookups on result objects; a member of another kind counts as absent.
const json::value* member(const json::object& o, std::string_view key);
std::string stringMember(const json::object& o, std::string_view key);  // "" when absent
const json::object* objectMember(const json::object& o, std::string_view key);
const json::array* arrayMember(const json::object& o, std::string_view key);

// FNV-1a of the trimmed id (of "yorbe" when empty), top bit cleared, never 0.
std::string tmuxStableNumericId(std::string_view id);
std::string tmuxTrimIdSigil(std::string_view s);
// The trimmed text without sigils, and whether any sigil was removed.
std::pair<std::string, bool> tmuxSelectorToken(std::string_view s);
bool tmuxNumericIdMatches(std::string_view token, const std::vector<std::string>& candidates);
bool tmuxIndexMatches(std::string_view token, long long index);
// 36 characters, dashes at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool tmuxIsUUID(std::string_view s);

std::string tmuxNormalizePath(std::string_view path, const tmuxEnv& env);
std::string tmuxPathFromObject(const json::object& o, const tmuxEnv& env);
std::string tmuxFallbackCurrentPath(const tmuxEnv& env);

// Lexical clean of an absolute path: duplicate separators, "." and ".." removed.
std::string tmuxCleanPath(std::string_view path);

}  // namespace yorbe
