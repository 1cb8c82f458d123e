/*
 * Builds the environment list for a shell and installs, at most once per process, a script that
 * turns URL opens into a terminal escape sequence. defaultWebSocketPTYEnv copies environ, gets the
 * script's directory from ensureOpenShim and passes both to buildPTYEnv, which edits an envMap and
 * flattens it back to a list. A failed install yields an empty directory, and the environment is
 * then built without the BROWSER and PATH changes.
 */
#include "pty/open_shim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "common/fd.h"

extern char** environ;

namespace yorbe {

namespace {

std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !mkdirAll(path.substr(0, slash), mode)) return false;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another process may create the directory after the stat above, so EEXIST is success if a
  // directory is there now.
  return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// A name enters `order` only when it is new in `values`; list relies on the two matching.
void envMap::set(const std::string& name, std::string value) {
  auto [it, inserted] = values.try_emplace(name);
  if (inserted) order.push_back(name);
  it->second = std::move(value);
}

// Whitespace alone counts as blank, so buildPTYEnv replaces such a value with its default.
bool envMap::blank(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() || trimmed(it->second).empty();
}

const std::string* envMap::get(const std::string& name) const {
  auto it = values.find(name);
  return it == values.end() ? nullptr : &it->second;
}

std::vector<std::string> envMap::list() const {
  std::vector<std::string> out;
  out.reserve(order.size());
  for (auto& n : order) out.push_back(n + "=" + values.at(n));
  return out;
}

envMap envMapWithOrder(const std::vector<std::string>& list) {
  envMap m;
  for (auto& e : list) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    m.set(e.substr(0, eq), e.substr(eq + 1));
  }
  return m;
}

// The first non-blank variable decides, in the order of locale precedence: LC_ALL=C with
// LANG=en_US.UTF-8 gives false.
bool envHasUTF8Locale(const envMap& env) {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const std::string* v = env.get(name);
    if (!v) continue;
    std::string t = trimmed(*v);
    if (t.empty()) continue;
    std::string u = upper(t);
    return u.find("UTF-8") != std::string::npos || u.find("UTF8") != std::string::npos;
  }
  return false;
}

std::string prependPathList(const std::string& list, const std::string& dir) {
  // Joining with an empty list would leave a trailing colon, which a PATH search reads as the
  // current directory.
  if (list.empty()) return dir;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    // Whole entries are compared, so "/a/bin2" does not match "/a/bin". A match at any position
    // leaves the list as it is, without moving dir to the front.
    if (list.compare(start, end - start, dir) == 0 && end - start == dir.size()) return list;
    start = end + 1;
  }
  return dir + ":" + list;
}

std::vector<std::string> buildPTYEnv(const std::vector<std::string>& base, const std::string& shell,
                                     const std::string& shimDir) {
  envMap m = envMapWithOrder(base);
  m.set("TERM", "xterm-256color");
  if (m.blank("COLORTERM")) m.set("COLORTERM", "truecolor");
  if (m.blank("TERM_PROGRAM")) m.set("TERM_PROGRAM", "ghostty");
  if (m.blank("SHELL")) m.set("SHELL", shell);
  m.set("YORBE_REMOTE_TRANSPORT", "ws");
  // All three are set because an inherited LC_ALL=C would override LANG and LC_CTYPE.
  if (!envHasUTF8Locale(m)) {
    m.set("LANG", "C.UTF-8");
    m.set("LC_CTYPE", "C.UTF-8");
    m.set("LC_ALL", "C.UTF-8");
  }
  if (!shimDir.empty()) {
    if (m.blank("BROWSER")) m.set("BROWSER", shimDir + "/xdg-open");
    const std::string* path = m.get("PATH");
    m.set("PATH", prependPathList(path ? *path : std::string(), shimDir));
  }
  return m.list();
}

std::vector<std::string> defaultWebSocketPTYEnv(const std::string& shell) {
  std::vector<std::string> base;
  for (char** e = environ; e && *e; ++e) base.emplace_back(*e);
  return buildPTYEnv(base, shell, ensureOpenShim());
}

// With a display and a system xdg-open, the script hands over to that. Otherwise it writes the
// sequence to /dev/tty, which works even when stdout is redirected, and falls back to stdout.
const std::string& openShimScript() {
  static const std::string script =
      "#!/bin/sh\n"
      "# yorbe-open-shim v2 \xe2\x80\x94 forward URL opens to the local Yorbe client (OSC 1339)\n"
      "if [ -n \"$DISPLAY\" ] || [ -n \"$WAYLAND_DISPLAY\" ]; then\n"
      "  for o in /usr/bin/xdg-open /bin/xdg-open; do [ -x \"$o\" ] && exec \"$o\" \"$@\"; done\n"
      "fi\n"
      "[ -n \"$1\" ] || exit 2\n"
      "if printf '\\033]1339;open;%s\\033\\\\' \"$1\" 2>/dev/null >/dev/tty; then\n"
      "  exit 0\n"
      "fi\n"
      "printf '\\033]1339;open;%s\\033\\\\' \"$1\"\n";
  return script;
}

std::string installOpenShimAt(const std::string& home) {
  if (home.empty()) return {};
  std::string dir = home + "/.yorbe/bin";
  std::string file = dir + "/xdg-open";
  // A file with the marker is kept whatever else it contains, so a changed script reaches existing
  // installs only with a new marker.
  if (auto cur = readFile(file); cur && cur->find(openShimMarker) != std::string::npos) return dir;
  if (!mkdirAll(dir, 0755)) return {};
  // Writing beside the target and renaming means a shell never runs a half-written script.
  std::string staged = file + ".staged";
  {
    uniqueFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!fd) return {};
    // The umask can strip bits from the mode given to open, and a leftover staged file keeps its
    // old mode.
    if (::fchmod(fd.get(), 0755) != 0 || !writeAll(fd.get(), openShimScript())) {
      fd.reset();
      ::unlink(staged.c_str());
      return {};
    }
  }
  if (::rename(staged.c_str(), file.c_str()) != 0) {
    ::unlink(staged.c_str());
    return {};
  }
  return dir;
}

std::string ensureOpenShim() {
  static std::once_flag once;
  static std::string dir;
  // A failure is remembered too: later calls return the empty directory without another attempt.
  std::call_once(once, [] {
    const char* home = ::getenv("HOME");
    dir = installOpenShimAt(home ? trimmed(home) : std::string());
  });
  return dir;
}

}  // namespace yorbe
