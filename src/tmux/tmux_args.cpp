// The tmux command line: environment, splitting, the flag grammar, numbers in flag values.
#include "tmux/tmux_args.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "common/home_dir.h"
#include "common/strings.h"
#include "common/text_case.h"

namespace yorbe {

// The two sources exclude each other: the process form never looks in vars, and the other form
// never calls getenv. An unset variable and one set to "" both come back as "", so callers cannot
// tell them apart.
std::string tmuxEnv::get(std::string_view name) const {
  if (useProcess) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

// A HOME that is set but empty counts as missing. The fallback does not look at useProcess, so an
// environment handed in without HOME also gets passwdHomeDir().
std::string tmuxEnv::home() const {
  std::string h = get("HOME");
  if (!h.empty()) return h;
  return passwdHomeDir();
}

// Returns "" when getcwd fails, for example because the directory was removed or its path does not
// fit the buffer.
std::string tmuxEnv::workingDir() const {
  if (!cwd.empty()) return cwd;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return {};
}

// Splitting mirrors tmux's own global options: -L, -S and -f take a value, -V/-v
// answer with the version, any other dash word is skipped.
result<tmuxCommandLine> splitTmuxCmd(const std::vector<std::string>& words) {
  // With uid 1000, {"-L", "x", "New", "-d"} gives socketPath "/tmp/tmux-1000/x", name "new" and
  // args {"-d"}. A later -S or -L replaces an earlier one.
  std::string socketPath;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (!w.starts_with("-") || w == "-") {
      tmuxCommandLine out;
      out.name = toLowerUnicode(w);
      out.args.assign(words.begin() + static_cast<long>(i) + 1, words.end());
      out.socketPath = socketPath;
      return out;
    }
    if (w == "--") break;
    // The flag itself becomes the command name, in its own case, so the command table can answer
    // it like any other command. Words after it are dropped.
    if (w == "-V" || w == "-v") return tmuxCommandLine{w, {}, socketPath};
    // The server is the app either way; the socket named is what socket_path shows.
    if (w == "-S" && i + 1 < words.size()) socketPath = words[i + 1];
    if (w == "-L" && i + 1 < words.size()) socketPath = "/tmp/tmux-" + std::to_string(::getuid()) + "/" + words[i + 1];
    // Steps over the value so that it is not taken for the command name. If the flag was the last
    // word, the loop simply ends and the call fails.
    if (w == "-L" || w == "-S" || w == "-f") ++i;
  }
  return fail("tmux shim requires a command");
}

bool tmuxParsed::hasFlag(std::string_view flag) const {
  auto it = flags.find(std::string(flag));
  return it != flags.end() && it->second;
}

// {"-t", "a", "-t", "b"} gives "b". An option that is absent and one given an empty value both
// read as ""; values() tells them apart.
std::string tmuxParsed::value(std::string_view flag) const {
  auto it = options.find(std::string(flag));
  if (it == options.end() || it->second.empty()) return {};
  return it->second.back();
}

std::vector<std::string> tmuxParsed::values(std::string_view flag) const {
  auto it = options.find(std::string(flag));
  return it == options.end() ? std::vector<std::string>{} : it->second;
}

// Sorts words into switches, option values and positionals. A positional does not end flag
// parsing, so in {"ls", "-t", "x"} the -t still counts; "--" does end it.
tmuxParsed parseTmuxArgs(const std::vector<std::string>& words, const std::vector<std::string_view>& valueOptions,
                         const std::vector<std::string_view>& switches) {
  auto isValueOption = [&](std::string_view f) {
    for (auto v : valueOptions)
      if (v == f) return true;
    return false;
  };
  auto isSwitch = [&](std::string_view f) {
    for (auto s : switches)
      if (s == f) return true;
    return false;
  };
  tmuxParsed p;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      p.positional.insert(p.positional.end(), words.begin() + static_cast<long>(i) + 1, words.end());
      break;
    }
    if (!w.starts_with("-") || w == "-") {
      p.positional.push_back(w);
      continue;
    }
    if (w.starts_with("--")) {
      // Long options match as whole words and are never read as a cluster of letters. One that is
      // not declared stays in the positionals.
      if (isValueOption(w)) {
        std::string v;
        if (i + 1 < words.size()) v = words[++i];
        p.options[w].push_back(std::move(v));
      } else {
        p.positional.push_back(w);
      }
      continue;
    }
    bool unknown = false;
    // Reads a cluster letter by letter. With switch -d and value option -t, both {"-dt", "x"} and
    // {"-dtx"} set -d and give -t the value "x".
    for (size_t k = 1; k < w.size(); ++k) {
      std::string flag = {'-', w[k]};
      if (isSwitch(flag)) {
        p.flags[flag] = true;
        continue;
      }
      if (isValueOption(flag)) {
        std::string v = w.substr(k + 1);
        // The next word is taken even when it starts with a dash, so {"-S", "-10"} yields "-10".
        // With no next word, the option is recorded with an empty value.
        if (v.empty() && i + 1 < words.size()) v = words[++i];
        p.options[flag].push_back(std::move(v));
        break;
      }
      unknown = true;
      break;
    }
    if (unknown) p.positional.push_back(w);
  }
  return p;
}

long long parseInt(std::string_view text) {
  std::string t = trimSpace(text);
  size_t i = 0;
  // The sign is skipped by hand because from_chars rejects a leading '+'. For "-12px", i is 1 and
  // j is 3, so 12 is read and then negated.
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t j = i;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
  if (j == i) return 0;
  bool neg = t[0] == '-';
  long long v = 0;
  // Only digits lie between i and j, so the one failure is overflow.
  auto [p, ec] = std::from_chars(t.data() + i, t.data() + j, v);
  if (ec != std::errc()) return neg ? INT64_MIN : INT64_MAX;
  return neg ? -v : v;
}

double parseFloat(std::string_view text) {
  std::string t = trimSpace(text);
  if (t.empty()) return 0;
  // The longest prefix that reads as a decimal number.
  const char* b = t.c_str();
  char* end = nullptr;
  errno = 0;
  // strtod also reads hex, inf and nan; only a plain decimal prefix counts here.
  size_t i = 0;
  if (t[i] == '+' || t[i] == '-') ++i;
  // Whatever follows the sign must be a digit or a dot, which turns away "inf" and "nan" before
  // strtod sees them.
  if (i >= t.size() || !((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) return 0;
  if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) return 0;
  double d = std::strtod(b, &end);
  // A lone "." or "+." passes the check above, yet strtod converts nothing and leaves end at the
  // start.
  if (end == b) return 0;
  return d;
}

}  // namespace yorbe
