// The tmux command line: where a command runs (its environment), splitting the
// words into global options, the command name and its words, the per-command flag
// grammar, and reading numbers out of flag values as tmux does. Nothing here talks
// to the app.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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
  // Every value given, in order (none when the option was not given).
  std::vector<std::string> values(std::string_view flag) const;
};

// valueOptions and switches are the declared flags ("-t", "--timeout", "-d").
tmuxParsed parseTmuxArgs(const std::vector<std::string>& words, const std::vector<std::string_view>& valueOptions,
                         const std::vector<std::string_view>& switches);

// A decimal integer (optional sign) at the start of the trimmed text, 0 when there
// is none; beyond the integer range it saturates. "5%" and "10s" read as 5 and 10.
long long parseInt(std::string_view text);
// The same for a decimal number ("2.5s" reads as 2.5); hexadecimal, inf and nan read as 0.
double parseFloat(std::string_view text);

}  // namespace yorbe
