#include "tmux/tmux_args.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/home_dir.h"
#include "common/strings.h"
#include "common/text_case.h"
#include "tmux/tmux_format.h"

namespace yorbe {

std::string tmuxEnv::get(std::string_view name) const {
  if (useProcess) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
  }
  auto it = vars.find(name);
  return it == vars.end() ? "" : it->second;
}

std::string tmuxEnv::home() const {
  std::string h = get("HOME");
  if (!h.empty()) return h;
  return passwdHomeDir();
}

std::string tmuxEnv::workingDir() const {
  if (!cwd.empty()) return cwd;
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) return buf;
  return {};
}

// Splitting mirrors tmux's own global options: -L, -S and -f take a value, -V/-v
// answer with the version, any other dash word is skipped.
result<tmuxCommandLine> splitTmuxCmd(const std::vector<std::string>& words) {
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
    if (w == "-V" || w == "-v") return tmuxCommandLine{w, {}, socketPath};
    // The server is the app either way; the socket named is what socket_path shows.
    if (w == "-S" && i + 1 < words.size()) socketPath = words[i + 1];
    if (w == "-L" && i + 1 < words.size()) socketPath = "/tmp/tmux-" + std::to_string(::getuid()) + "/" + words[i + 1];
    if (w == "-L" || w == "-S" || w == "-f") ++i;
  }
  return fail("tmux shim requires a command");
}

bool tmuxParsed::hasFlag(std::string_view flag) const {
  auto it = flags.find(std::string(flag));
  return it != flags.end() && it->second;
}

std::string tmuxParsed::value(std::string_view flag) const {
  auto it = options.find(std::string(flag));
  if (it == options.end() || it->second.empty()) return {};
  return it->second.back();
}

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
    for (size_t k = 1; k < w.size(); ++k) {
      std::string flag = {'-', w[k]};
      if (isSwitch(flag)) {
        p.flags[flag] = true;
        continue;
      }
      if (isValueOption(flag)) {
        std::string v = w.substr(k + 1);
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

std::string tmuxRenderFormat(std::string_view format, const tmuxFormatVars& context, std::string_view fallback) {
  if (format.empty()) return std::string(fallback);
  return tmuxExpandFormat(format, [&](std::string_view name) -> std::optional<std::string> {
    auto it = context.find(std::string(name));
    if (it == context.end()) return std::nullopt;
    return it->second;
  });
}

namespace {

// Strict base-10 integer (optional sign, digits only), as a text-to-integer parse.
std::optional<long long> strictInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool neg = false;
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

std::optional<double> strictFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

long long truncToInt(double d) {
  if (std::isnan(d)) return -1;
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<long long>(d);
}

}  // namespace

double floatFromAny(const json::value* v) {
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) return strictFloat(std::string_view(v->get_string())).value_or(0);
  return 0;
}

long long intFromAny(const json::value* v) {
  if (!v) return -1;
  if (v->is_double()) return truncToInt(v->get_double());
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return v->get_uint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                 : static_cast<long long>(v->get_uint64());
  if (v->is_string()) return strictInt(std::string_view(v->get_string())).value_or(-1);
  return -1;
}

std::optional<bool> boolFromAny(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  if (v->is_double()) {
    if (v->get_double() == 0) return false;
    if (v->get_double() == 1) return true;
    return std::nullopt;
  }
  if (v->is_int64() || v->is_uint64()) {
    long long n = v->is_int64() ? v->get_int64() : static_cast<long long>(v->get_uint64() > 1 ? 2 : v->get_uint64());
    if (n == 0) return false;
    if (n == 1) return true;
    return std::nullopt;
  }
  if (v->is_string()) {
    std::string t;
    for (char c : trimSpace(std::string_view(v->get_string())))
      t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "0" || t == "no" || t == "off" || t == "false") return false;
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  }
  return std::nullopt;
}

long long parseInt(std::string_view text) {
  std::string t = trimSpace(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t j = i;
  while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
  if (j == i) return 0;
  return strictInt(std::string_view(t).substr(0, j)).value_or(t[0] == '-' ? INT64_MIN : INT64_MAX);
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
  if (i >= t.size() || !((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) return 0;
  if (t.compare(i, 2, "0x") == 0 || t.compare(i, 2, "0X") == 0) return 0;
  double d = std::strtod(b, &end);
  if (end == b) return 0;
  return d;
}

const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

const json::object* objectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* arrayMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

std::string tmuxStableNumericId(std::string_view id) {
  std::string t = trimSpace(id);
  if (t.empty()) t = "yorbe";
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : t) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h &= ~(1ULL << 63);
  if (h == 0) h = 1;
  return std::to_string(h);
}

std::string tmuxTrimIdSigil(std::string_view s) { return tmuxSelectorToken(s).first; }

std::pair<std::string, bool> tmuxSelectorToken(std::string_view s) {
  std::string t = trimSpace(s);
  bool had = false;
  while (!t.empty() && (t[0] == '$' || t[0] == '%' || t[0] == '@')) {
    had = true;
    t = trimSpace(std::string_view(t).substr(1));
  }
  return {t, had};
}

bool tmuxNumericIdMatches(std::string_view token, const std::vector<std::string>& candidates) {
  std::string t = tmuxTrimIdSigil(token);
  if (t.empty()) return false;
  for (const auto& c : candidates)
    if (!trimSpace(c).empty() && tmuxStableNumericId(c) == t) return true;
  return false;
}

bool tmuxIndexMatches(std::string_view token, long long index) {
  return index >= 0 && tmuxTrimIdSigil(token) == std::to_string(index);
}

bool tmuxIsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string tmuxCleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out += '/';
    out += p;
  }
  return out.empty() ? "/" : out;
}

std::string tmuxNormalizePath(std::string_view path, const tmuxEnv& env) {
  std::string p = trimSpace(path);
  if (p.empty()) return {};
  if (p == "~" || p.starts_with("~/")) {
    std::string home = env.home();
    if (!home.empty()) p = p == "~" ? home : home + p.substr(1);
  }
  if (!p.starts_with("/")) {
    std::string cwd = env.workingDir();
    if (cwd.empty()) return {};
    p = cwd + "/" + p;
  }
  if (!p.starts_with("/")) return {};
  return tmuxCleanPath(p);
}

std::string tmuxPathFromObject(const json::object& o, const tmuxEnv& env) {
  for (auto key : {"pane_current_path", "current_directory", "requested_working_directory", "working_directory",
                   "cwd"}) {
    std::string p = tmuxNormalizePath(stringMember(o, key), env);
    if (!p.empty()) return p;
  }
  if (const json::object* rb = objectMember(o, "resume_binding")) return tmuxNormalizePath(stringMember(*rb, "cwd"), env);
  return {};
}

std::string tmuxFallbackCurrentPath(const tmuxEnv& env) {
  std::string p = tmuxNormalizePath(env.get("PWD"), env);
  if (!p.empty()) return p;
  p = tmuxNormalizePath(env.workingDir(), env);
  if (!p.empty()) return p;
  p = tmuxNormalizePath(env.home(), env);
  if (!p.empty()) return p;
  return "/";
}

}  // namespace yorbe
