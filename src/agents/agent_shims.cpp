/*
 * Writes the files a launched agent picks up: bash scripts named tmux and terminal-notifier that
 * pass their work to yorbe, and a Node module that gives child processes the user's NODE_OPTIONS
 * back. The text builders only return strings; the create and ensure functions prepare the
 * directories and hand the text to writeShimIfChanged, which calls replaceFileAtomically when the
 * content on disk differs. ~/.yorbeterm has to be made before anything inside it, so that it gets
 * its owner-only mode. Failures travel up as error values for the caller to print.
 */
#include "agents/agent_shims.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/home_dir.h"
#include "persistent/slot_paths.h"

namespace yorbe {

namespace {

constexpr std::string_view kInterpreter = "#!/usr/bin/env bash\n";

// ":-" falls back to the yorbe on PATH when the variable is unset or empty. "$@" keeps the words
// exactly as given, and exec makes yorbe's exit status that of tmux.
std::string forwardLine(std::string_view ownProgramVar) {
  return "exec \"${" + std::string(ownProgramVar) + ":-yorbe}\" __tmux-compat \"$@\"\n";
}

// "${1:-}" matters when tmux is run without arguments: under set -u a bare $1 would end the script
// with an error.
constexpr std::string_view kVersionCase =
    "case \"${1:-}\" in\n"
    "  -V|-v)\n"
    "    echo \"tmux 3.3a\"\n"
    "    exit 0\n"
    "    ;;\n"
    "esac\n";

error pathError(std::string_view op, const std::string& path, int err) {
  return error(std::string(op) + " " + path + ": " + errnoText(err), err);
}

std::string parentDir(const std::string& p) {
  auto pos = p.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return p.substr(0, pos);
}

}  // namespace

std::string claudeTeamsTmuxShim() {
  return std::string(kInterpreter) + "set -euo pipefail\n" + forwardLine("YORBE_CLAUDE_TEAMS_YORBE_BIN");
}

std::string versionAnsweringTmuxShim(std::string_view ownProgramVar) {
  return std::string(kInterpreter) + "set -euo pipefail\n" + std::string(kVersionCase) + forwardLine(ownProgramVar);
}

std::string omoTmuxShim() {
  return std::string(kInterpreter) + "set -euo pipefail\n" +
         "# Only match -V/-v as the first arg (top-level tmux flag).\n"
         "# -v inside subcommands (e.g. split-window -v) is a vertical split flag.\n" +
         std::string(kVersionCase) + forwardLine("YORBE_OMO_YORBE_BIN");
}

// When -title or -message is the last word, "shift 2" fails and moves nothing; the single shift
// after it is what lets the loop end. An empty title is shown as "OpenCode".
std::string omoTerminalNotifierShim() {
  return std::string(kInterpreter) +
         "# Intercept terminal-notifier calls and route through yorbe notify.\n"
         "TITLE=\"\"\n"
         "BODY=\"\"\n"
         "while [ $# -gt 0 ]; do\n"
         "  case \"$1\" in\n"
         "    -title)\n"
         "      TITLE=\"${2:-}\"\n"
         "      shift 2 || shift\n"
         "      ;;\n"
         "    -message)\n"
         "      BODY=\"${2:-}\"\n"
         "      shift 2 || shift\n"
         "      ;;\n"
         "    *)\n"
         "      shift\n"
         "      ;;\n"
         "  esac\n"
         "done\n"
         "exec \"${YORBE_OMO_YORBE_BIN:-yorbe}\" notify --title \"${TITLE:-OpenCode}\" --body \"$BODY\"\n";
}

// Node has read NODE_OPTIONS before a preloaded module runs, so changing it here affects only
// child processes. The PRESENT flag tells a variable that was set but empty, restored as '', from
// one that was unset, which is deleted.
std::string nodeOptionsRestoreModule() {
  return "'use strict';\n"
         "// Preloaded into the agent: its own NODE_OPTIONS were set by the launcher, and\n"
         "// the processes it starts get the user's previous NODE_OPTIONS back.\n"
         "if (process.env.YORBE_ORIGINAL_NODE_OPTIONS_PRESENT === '1') {\n"
         "  process.env.NODE_OPTIONS = process.env.YORBE_ORIGINAL_NODE_OPTIONS || '';\n"
         "} else {\n"
         "  delete process.env.NODE_OPTIONS;\n"
         "}\n"
         "delete process.env.YORBE_ORIGINAL_NODE_OPTIONS;\n"
         "delete process.env.YORBE_ORIGINAL_NODE_OPTIONS_PRESENT;\n";
}

// Writes a temporary file beside the target and renames it over the target, so a process opening
// the path finds the old content or the new, not a half-written file. Sharing the directory keeps
// the rename within one file system.
status replaceFileAtomically(const std::string& path, std::string_view content, mode_t mode) {
  std::string dir = parentDir(path);
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  std::string tmp;
  uniqueFd fd;
  // Only a name that is already taken leads to another try; a different error ends the loop at
  // once.
  for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
    auto rnd = randomHex(8);
    if (!rnd) return std::unexpected(rnd.error());
    tmp = dir + "/." + base + ".tmp-" + *rnd;
    // O_EXCL refuses an existing name, even a symbolic link. The file stays 0600 until its content
    // is complete.
    fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(pathError("open", tmp, errno));
  }
  if (!fd) return fail("cannot create a temporary file in " + dir);
  // Removes the temporary file on failure. The error is built before fin runs, so unlink cannot
  // disturb the errno it reports.
  auto fin = [&](status st) -> status {
    if (!st) ::unlink(tmp.c_str());
    return st;
  };
  if (auto w = writeAll(fd.get(), content); !w) return fin(failWrap("write " + tmp, w.error()));
  // fchmod sets the mode exactly, while a mode given to open would be cut by the umask.
  if (::fchmod(fd.get(), mode) != 0) return fin(std::unexpected(pathError("chmod", tmp, errno)));
  // release gives up ownership so that fd does not close the descriptor twice. A late write error
  // can surface at close, and it must stop the rename.
  if (::close(fd.release()) != 0) return fin(std::unexpected(pathError("close", tmp, errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fin(std::unexpected(error("rename " + tmp + " " + path + ": " + errnoText(errno), errno)));
  return {};
}

status writeShimIfChanged(const std::string& path, std::string_view content) {
  // A file that is missing or cannot be read counts as changed and is written.
  if (auto existing = readFile(path); existing && *existing == content) return {};
  return replaceFileAtomically(path, content, 0755);
}

status makeDirectories(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(pathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = parentDir(dir);
  // Missing parents are made first, from the top down; the recursion stops at a directory that
  // exists, at "/" or at ".".
  if (parent != dir && parent != "/" && parent != ".")
    if (auto r = makeDirectories(parent, mode); !r) return r;
  // Another process may have made the directory since the stat above, so EEXIST is no failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(pathError("mkdir", dir, errno));
  return {};
}

result<std::string> createTmuxShimDir(const std::string& home, std::string_view name, std::string_view script) {
  if (home.empty()) return fail("cannot determine home directory");
  // The scripts themselves hold nothing secret, but their parent also keeps paste
  // buffers and agent configuration: it is the user's alone.
  if (auto r = makeOwnerOnlyDirectory(yorbetermDir(home)); !r) return std::unexpected(r.error());
  std::string dir = yorbetermDir(home) + "/" + std::string(name);
  // The parent exists by now; were this call to make it, ~/.yorbeterm would get 0755 as well.
  if (auto r = makeDirectories(dir, 0755); !r) return std::unexpected(r.error());
  if (auto r = writeShimIfChanged(dir + "/tmux", script); !r) return std::unexpected(r.error());
  return dir;
}

result<std::string> createOMOShimDir(const std::string& home) {
  auto dir = createTmuxShimDir(home, "omo-bin", omoTmuxShim());
  if (!dir) return dir;
  if (auto r = writeShimIfChanged(*dir + "/terminal-notifier", omoTerminalNotifierShim()); !r)
    return std::unexpected(r.error());
  return dir;
}

std::string restoreModulePath(std::string_view tmpDir) {
  std::string base = tmpDir.empty() ? std::string("/tmp") : std::string(tmpDir);
  // The user id keeps users of one /tmp apart: for id 1000 the directory is
  // /tmp/yorbe-claude-node-options-1000.
  return base + "/yorbe-claude-node-options-" + std::to_string(::geteuid()) + "/restore-node-options.cjs";
}

std::string fallbackRestoreModulePath(const std::string& home) {
  if (home.empty()) return {};
  return yorbetermDir(home) + "/node-options/restore-node-options.cjs";
}

namespace {

result<std::string> writeRestoreModule(const std::string& path, std::string_view what) {
  // Preloaded into the agent, the module runs as the user: nobody else may be able to
  // place or swap it, so its directory is the user's alone.
  if (auto r = ensurePrivateDirectory(parentDir(path), what); !r) return std::unexpected(r.error());
  if (auto r = writeShimIfChanged(path, nodeOptionsRestoreModule()); !r) return std::unexpected(r.error());
  return path;
}

}  // namespace

result<std::string> ensureClaudeNodeOptionsRestoreModule(std::string_view tmpDir, const std::string& home) {
  auto shared = writeRestoreModule(restoreModulePath(tmpDir), "restore module directory");
  // Without a home directory there is no second place to try, so the first result stands, error
  // included.
  if (shared || home.empty()) return shared;
  // The temporary directory's entry is taken (another user made it first) or unsafe:
  // the copy in the user's own ~/.yorbeterm serves instead.
  if (auto r = makeOwnerOnlyDirectory(yorbetermDir(home)); !r) return std::unexpected(shared.error());
  auto own = writeRestoreModule(fallbackRestoreModulePath(home), "restore module directory");
  // If both places fail, the error of the first one is reported.
  if (!own) return std::unexpected(shared.error());
  return own;
}

}  // namespace yorbe
