/*
 * Prepares the directory OpenCode will read its configuration from, with omoEnsurePlugin driving
 * the helpers in a fixed order. The merged opencode.json comes first, so a broken user file stops
 * the run before anything is installed. Links to the user's modules and plugin files follow,
 * because the check for an installed plugin looks through them. Only then may an installer run,
 * and the plugin's settings are adjusted last. Most failures return early, while failed links and
 * a failed settings write are ignored.
 */
#include "agents/omo_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>

#include "agents/agent_exec.h"
#include "agents/agent_shims.h"
#include "common/fd.h"
#include "common/home_dir.h"
#include "common/json.h"
#include "common/spawn.h"

namespace yorbe {

namespace {

constexpr std::string_view kPlugin = "oh-my-opencode";

// Uses lstat, so a dangling link counts as an entry too; symlink() would fail on one.
bool entryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Compares the link's stored text, not where it leads: another spelling of the same directory does
// not match. A missing path or a non-link makes readlink return -1, hence false.
bool isLinkTo(const std::string& link, const std::string& target) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == target;
}

// Removes whatever is at path without following a link.
void removeEntry(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// The file decoded as a JSON object, or nothing.
std::optional<json::object> readObject(const std::string& path) {
  auto text = readFile(path);
  if (!text) return std::nullopt;
  auto v = parseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return std::move(v->get_object());
}

std::string exitText(const waitOutcome& w) {
  // sigdescr_np gives null for a number it does not know, hence the fallback text.
  if (w.signal != 0) return "signal: " + std::string(::sigdescr_np(w.signal) ? ::sigdescr_np(w.signal) : "unknown");
  return "exit status " + std::to_string(w.exitCode);
}

// Blocks until the installer ends, with no time limit. A non-zero exit becomes an error carrying
// exitText's wording.
status runInstaller(const std::string& program, std::string_view verb, const std::string& dir, const agentEnv& env) {
  spawnOptions o;
  o.path = program;
  o.argv = {program, std::string(verb), std::string(kPlugin)};
  o.env = env.entries();
  o.dir = dir;
  o.stdoutFd = 2;
  o.stderrFd = 2;
  auto pid = spawnProcess(o);
  if (!pid) return std::unexpected(pid.error());
  auto w = waitProcess(*pid);
  if (!w) return std::unexpected(w.error());
  if (w->exitCode != 0) return fail(exitText(*w));
  return {};
}

// The shadow copies hold what the user's files hold (opencode.json often an API key):
// owner-only, and never wider than the user's own file.
mode_t shadowFileMode(const std::string& userFile) {
  struct stat st{};
  if (::stat(userFile.c_str(), &st) != 0) return 0600;
  // Keeps only the owner's read and write bits: 0644 gives 0600, 0400 stays 0400, and 0040 leaves
  // nothing and so becomes 0400.
  mode_t m = st.st_mode & 0600;
  return m == 0 ? 0400 : m | 0400;  // we read it, so the copy stays readable to us
}

status writeOpenCodeJSON(const std::string& user, const std::string& shadow) {
  json::object cfg;
  auto text = readFile(user + "/opencode.json");
  // A missing file means starting from an empty object. Any other read error stops here, or the
  // shadow would silently lose the user's settings.
  if (text) {
    auto v = parseJSON(*text);
    if (!v || !v->is_object()) return fail("invalid opencode.json: fix the JSON syntax and retry");
    cfg = std::move(v->get_object());
  } else if (text.error().code != ENOENT) {
    return std::unexpected(text.error());
  }
  json::array plugins;
  bool listed = false;
  // A "plugin" value that is not an array is replaced, and entries that are not strings are
  // dropped.
  if (auto* list = cfg.if_contains("plugin"); list && list->is_array()) {
    for (const auto& p : list->get_array()) {
      if (!p.is_string()) continue;
      std::string_view name = p.get_string();
      if (name == kPlugin || name.starts_with(std::string(kPlugin) + "@")) listed = true;
      plugins.push_back(p);
    }
  }
  if (!listed) plugins.emplace_back(kPlugin);
  cfg["plugin"] = std::move(plugins);
  // Replaced, never written through: an entry there may be a link to the user's file.
  return replaceFileAtomically(shadow + "/opencode.json", encodeJSONIndent(cfg),
                               shadowFileMode(user + "/opencode.json"));
}

// An installer writes its manifest and lock file in place, so links to the user's
// copies become the shadow's own files first.
void detachInstallFiles(const std::string& shadow) {
  for (const char* name : {"package.json", "bun.lock"}) {
    std::string p = shadow + "/" + name;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
    auto content = readFile(p);
    // The content is read through the link before the link is replaced. If either step fails the
    // link is removed, so the installer starts without that file rather than writing into the
    // user's.
    if (!content || !replaceFileAtomically(p, *content, 0600)) ::unlink(p.c_str());
  }
}

status installPlugin(const agentEnv& env, const std::string& user, const std::string& shadow,
                     std::string_view searchPath, const std::function<void(std::string_view)>& errOut) {
  std::string userModules = user + "/node_modules", shadowModules = shadow + "/node_modules";
  // When the user has a node_modules directory, the installer runs beside it and the shadow
  // reaches the result through its link. Otherwise the shadow gets its own modules, after any
  // stale entry there is cleared.
  bool intoUser = dirExists(userModules);
  std::string dir = intoUser ? user : shadow;
  if (!intoUser) {
    removeEntry(shadowModules);
    detachInstallFiles(shadow);
  }
  if (auto r = makeDirectories(dir, 0755); !r) return r;
  std::string bun = findExecutableInPath("bun", searchPath, "");
  // npm is only looked up when bun is absent, so bun wins when both exist.
  std::string npm = bun.empty() ? findExecutableInPath("npm", searchPath, "") : std::string();
  if (bun.empty() && npm.empty())
    return fail("neither bun nor npm found in PATH. Install oh-my-opencode manually: bunx oh-my-opencode install");
  errOut("Installing oh-my-opencode plugin...\n");
  auto r = bun.empty() ? runInstaller(npm, "install", dir, env) : runInstaller(bun, "add", dir, env);
  if (!r)
    return fail("failed to install oh-my-opencode: " + r.error().msg + "\nTry manually: npm install -g oh-my-opencode");
  errOut("oh-my-opencode plugin installed\n");
  if (intoUser && !entryExists(shadowModules)) (void)::symlink(userModules.c_str(), shadowModules.c_str());
  return {};
}

void ensurePluginSettings(const std::string& user, const std::string& shadow) {
  std::string shadowFile = shadow + "/oh-my-opencode.json";
  json::object cfg;
  mode_t mode = 0600;
  // The shadow's entry wins over the user's file. While it is still a link this reads the user's
  // settings; once replaced by a regular file, later edits to the user's copy no longer arrive.
  if (auto own = readObject(shadowFile)) {
    cfg = std::move(*own);
  } else if (auto users = readObject(user + "/oh-my-opencode.json")) {
    mode = shadowFileMode(user + "/oh-my-opencode.json");
    cfg = std::move(*users);
    ::unlink(shadowFile.c_str());
  }
  json::object tmux;
  bool changed = false;
  if (auto* t = cfg.if_contains("tmux"); t && t->is_object()) tmux = t->get_object();
  else changed = true;
  // Anything but a true "enabled" is overridden, whereas the sizes below only fill gaps:
  // {"enabled": false, "main_pane_size": 70} becomes enabled, keeps 70 and gains the widths 60 and
  // 30.
  if (auto* e = tmux.if_contains("enabled"); !(e && e->is_bool() && e->get_bool())) {
    tmux["enabled"] = true;
    changed = true;
  }
  for (auto [key, value] : {std::pair<std::string_view, int>{"main_pane_min_width", 60},
                            {"agent_pane_min_width", 30},
                            {"main_pane_size", 50}}) {
    if (tmux.contains(key)) continue;
    tmux[key] = value;
    changed = true;
  }
  // Leaving early keeps a link in place when the user's settings already suffice.
  if (!changed) return;
  cfg["tmux"] = std::move(tmux);
  // Replacing the entry (rather than writing to it) never writes through a link to
  // the user's file.
  (void)replaceFileAtomically(shadowFile, encodeJSONIndent(cfg), mode);
}

}  // namespace

std::string omoUserConfigDir(const std::string& home) { return home + "/.config/opencode"; }

std::string omoShadowConfigDir(const std::string& home) { return home + "/.yorbeterm/omo-config"; }

status omoEnsurePlugin(agentEnv& env, const std::string& home, std::string_view searchPath,
                       const std::function<void(std::string_view)>& errOut) {
  if (home.empty()) return fail("cannot determine home directory");
  std::string user = omoUserConfigDir(home), shadow = omoShadowConfigDir(home);
  if (auto r = makeOwnerOnlyDirectory(yorbetermDir(home)); !r) return failWrap("create shadow config dir", r.error());
  if (auto r = makeOwnerOnlyDirectory(shadow); !r) return failWrap("create shadow config dir", r.error());
  if (auto r = writeOpenCodeJSON(user, shadow); !r) return r;

  std::string userModules = user + "/node_modules", shadowModules = shadow + "/node_modules";
  // Also replaces a node_modules the shadow installed for itself, once the user has one.
  if (dirExists(userModules) && !isLinkTo(shadowModules, userModules)) {
    removeEntry(shadowModules);
    (void)::symlink(userModules.c_str(), shadowModules.c_str());
  }
  for (const char* name : {"package.json", "bun.lock", "oh-my-opencode.json", "oh-my-opencode.jsonc"}) {
    std::string from = user + "/" + name, to = shadow + "/" + name;
    struct stat st;
    // stat skips sources that are missing or dangling, while entryExists keeps files the shadow
    // already owns.
    if (::stat(from.c_str(), &st) == 0 && !entryExists(to)) (void)::symlink(from.c_str(), to.c_str());
  }
  if (!dirExists(shadowModules + "/" + std::string(kPlugin)))
    if (auto r = installPlugin(env, user, shadow, searchPath, errOut); !r) return r;
  ensurePluginSettings(user, shadow);
  // Set last, so a failed setup leaves env unchanged.
  env.set("OPENCODE_CONFIG_DIR", shadow);
  return {};
}

}  // namespace yorbe
