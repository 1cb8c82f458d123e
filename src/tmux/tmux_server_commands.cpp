// Commands about what tmux's server keeps and runs: if-shell and run-shell (with
// tmux's command-string parser), show-options and set-option (options kept in the
// store per pane, window, session and globally), list-sessions, kill-session,
// respawn-pane, clear-history, and the paste-buffer commands.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "cli/app_methods.h"
#include "common/fd.h"
#include "common/json_read.h"
#include "common/spawn.h"
#include "common/strings.h"
#include "common/text_case.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_compat.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_format_context.h"
#include "tmux/tmux_ids.h"
#include "tmux/tmux_store.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

// Walks the text once and returns one word list for each command. Quotes, escapes and plain
// characters add to the same word, so a'b c'd is the single word "ab cd". For example, "a 'b c';
// d" gives {a, "b c"} and {d}, and empty text gives no commands. An unclosed quote or brace fails
// the whole string, with no partial list.
result<std::vector<std::vector<std::string>>> tmuxParseCommandString(std::string_view s) {
  std::vector<std::vector<std::string>> commands(1);
  std::string word;
  bool inWord = false;
  // inWord, not the length of word, decides whether there is a word to keep, so '' and "" still
  // yield an empty argument while a run of spaces yields none.
  auto endWord = [&] {
    if (inWord) commands.back().push_back(std::move(word));
    word.clear();
    inWord = false;
  };
  // A new list is opened only after a command that has words, so ";;" or blank lines add no empty
  // commands and just the last list can be empty.
  auto endCommand = [&] {
    endWord();
    if (!commands.back().empty()) commands.emplace_back();
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      endWord();
      continue;
    }
    if (c == '\n' || c == ';') {
      endCommand();
      continue;
    }
    // A # inside a word is ordinary text, as in a#b. At the start of a word it drops the rest of
    // the line, and the newline ends the command just as it would without the comment.
    if (c == '#' && !inWord) {
      while (i < s.size() && s[i] != '\n') ++i;
      endCommand();
      continue;
    }
    if (c == '{' && !inWord) {
      // A braced block is one argument holding its text as written.
      int depth = 1;
      // Nested braces are counted, so an inner block stays within the outer argument. Quotes are
      // not looked at here, so a brace inside quotes counts too.
      size_t j = i + 1;
      for (; j < s.size() && depth > 0; ++j) {
        if (s[j] == '{') ++depth;
        if (s[j] == '}') --depth;
      }
      if (depth != 0) return fail("syntax error");
      // j is now one past the closing brace, so the text between the braces has length j - i - 2.
      // For "{ab}" with i at 0, j is 4 and two characters are taken.
      word = std::string(trimSpace(s.substr(i + 1, j - i - 2)));
      inWord = true;
      // Leaves i on the closing brace, which the loop's own increment then steps over. The block
      // ends its word at once, so text right after it starts a new argument.
      i = j - 1;
      endWord();
      continue;
    }
    inWord = true;
    // The next character is taken as it is, so an escaped space or semicolon does not end the
    // word. A backslash that ends the text has nothing to escape and is kept as a plain character.
    if (c == '\\' && i + 1 < s.size()) {
      word += s[++i];
      continue;
    }
    // Nothing is an escape inside single quotes: the text up to the next single quote is copied
    // unchanged.
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return fail("syntax error");
      word.append(s.substr(i + 1, close - i - 1));
      i = close;
      continue;
    }
    if (c == '"') {
      size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        // Skipping the escaped character here keeps \" from ending the quoted part. \n and \t
        // become a newline and a tab, and other escaped characters stand for themselves.
        if (s[j] == '\\' && j + 1 < s.size()) {
          char n = s[++j];
          if (n == 'n')
            word += '\n';
          else if (n == 't')
            word += '\t';
          else
            word += n;
          continue;
        }
        word += s[j];
      }
      if (j >= s.size()) return fail("syntax error");
      i = j;
      continue;
    }
    word += c;
  }
  // The text need not end in a separator, so the last word and command are closed here, and the
  // empty list this may leave behind is dropped.
  endCommand();
  if (commands.back().empty()) commands.pop_back();
  return commands;
}

namespace {

// Runs a parsed command string, one command after another; the first failure ends it.
status runCommandString(const tmuxRuntime& rt, std::string_view text) {
  // The whole text is parsed before the first command runs, so a syntax error near the end means
  // that nothing has been run.
  auto commands = tmuxParseCommandString(text);
  if (!commands) return std::unexpected(commands.error());
  for (const auto& words : *commands) {
    if (words.empty()) continue;
    std::vector<std::string> args(words.begin() + 1, words.end());
    // Only the command's name is lowercased; its arguments keep their case.
    if (auto s = dispatchTmuxCommand(rt, toLowerUnicode(words[0]), args); !s) return s;
  }
  return {};
}

// /bin/sh -c text in the command's environment (this process's, or the runtime's
// own) and working directory.
spawnOptions shellSpawn(const tmuxRuntime& rt, const std::string& text) {
  // o.env is filled only when the runtime carries its own variables. Otherwise it stays unset and
  // the child gets this process's environment.
  spawnOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", text};
  if (!rt.env.useProcess) {
    std::vector<std::string> env;
    for (const auto& [k, v] : rt.env.vars) env.push_back(k + "=" + v);
    o.env = std::move(env);
  }
  o.dir = rt.env.cwd;
  return o;
}

// Runs /bin/sh -c text; returns its exit code and, when asked, its standard output.
result<int> runShell(const tmuxRuntime& rt, const std::string& text, std::string* output) {
  spawnOptions o = shellSpawn(rt, text);
  int fds[2] = {-1, -1};
  if (output) {
    // Close-on-exec keeps the pipe's two original descriptors out of the child, which should hold
    // the write end just as its standard output.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
    o.stdoutFd = fds[1];
  }
  uniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = spawnProcess(o);
  // The parent's copy of the write end must go before the read loop. While it stayed open the pipe
  // would not reach end of file, and the loop would wait forever after the shell had ended.
  writeEnd.reset();
  if (!pid) return std::unexpected(pid.error());
  // The output is drained before waiting for the child. In the other order, a child that filled
  // the pipe would block on its write while this process waited for it to exit.
  if (output) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      output->append(buf, static_cast<size_t>(n));
    }
  }
  auto w = waitProcess(*pid);
  if (!w) return std::unexpected(w.error());
  return w->exitCode;
}

// Collects the variables that the format names first and passes them to the context builder as
// what is needed. If no context can be built, the format is rendered with an empty one and the
// command goes on.
std::string expandFor(const tmuxRuntime& rt, const tmuxTargetIds& t, std::string_view format) {
  tmuxFormatNeeds needs = tmuxFormatVariables(format);
  tmuxFormatVars ctx;
  if (auto c = tmuxFormatContext(rt, t.workspaceId, t.paneId, t.surfaceId, &needs)) ctx = std::move(*c);
  return tmuxRenderWith(rt, format, ctx, "");
}

// The store scope that set-option and show-options address: global, or the pane
// (-p), window or session of the target.
result<std::string> optionScope(const tmuxParsed& args, tmuxTarget& target, bool windowDefault) {
  // -g and -s are looked at before the target, so global options work even when the target does
  // not resolve. They also win over -p, and -p wins over -w.
  if (args.hasFlag("-g") || args.hasFlag("-s")) return std::string("global");
  if (args.hasFlag("-p")) {
    const auto& p = target.resolveAs(tmuxTargetKind::pane);
    if (!p) return std::unexpected(p.error());
    return "pane:" + p->paneId;
  }
  const auto& w = target.resolve();
  if (!w) return std::unexpected(w.error());
  // Window and session scopes use the same workspace id and differ in the prefix: for workspace W1
  // they are "window:W1" and "session:W1", so one option name can hold a value in each.
  return (args.hasFlag("-w") || windowDefault ? "window:" : "session:") + w->workspaceId;
}

// An empty value is shown as a pair of quotes, so that the line still has something after the
// option's name.
std::string shownValue(std::string_view v) {
  if (v.empty()) return "\"\"";
  return tmuxQuotedStartCommand(v);
}

}  // namespace

// The arguments are the condition, the command string for yes and an optional one for no. The
// condition is expanded for the target first, so a target that does not resolve fails the command
// before a shell is started.
status tmuxIfShell(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  if (args.positional.size() < 2) return fail("command if-shell: too few arguments (need at least 2)");
  const std::string& condition = args.positional[0];
  bool yes = false;
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  std::string expanded = expandFor(rt, *t, condition);
  if (args.hasFlag("-F")) {
    // With -F the expanded text is itself the answer and no shell runs. Empty text and exactly "0"
    // mean no; "00" would mean yes.
    yes = !expanded.empty() && expanded != "0";
  } else {
    // A shell that could not be run is an error, not a no, so the else branch does not run by
    // mistake. A non-zero exit code is a plain no.
    auto code = runShell(rt, expanded, nullptr);
    if (!code) return std::unexpected(code.error());
    yes = *code == 0;
  }
  if (yes) return runCommandString(rt, args.positional[1]);
  if (args.positional.size() > 2) return runCommandString(rt, args.positional[2]);
  return {};
}

status tmuxRunShell(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  if (args.positional.empty()) return {};
  std::string text = args.positional[0];
  // With -C the text is a tmux command string. It is passed on before expansion, and -d and -b
  // have no effect on it.
  if (args.hasFlag("-C")) return runCommandString(rt, text);
  // A target that does not resolve leaves the text unexpanded.
  if (!target.text().empty() || text.find('#') != std::string::npos) {
    if (const auto& t = target.resolve()) text = expandFor(rt, *t, text);
  }
  std::string delay = args.value("-d");
  // The delay becomes part of the shell text, so with -b the job does the waiting and the command
  // returns at once.
  if (!delay.empty()) text = "sleep " + std::to_string(parseFloat(delay)) + "; " + text;
  if (args.hasFlag("-b")) {
    spawnOptions o = shellSpawn(rt, text);
    // Nobody waits for a background job; it stays in the caller's session, so it
    // ends with the caller's terminal as a tmux job ends with its server.
    o.orphan = true;
    auto pid = spawnProcess(o);
    if (!pid) return std::unexpected(pid.error());
    return {};
  }
  std::string out;
  auto code = runShell(rt, text, &out);
  if (!code) return std::unexpected(code.error());
  // The output is gathered until the shell closes it, then printed in one piece. This comes before
  // the exit code is checked, so a failing command still shows what it wrote.
  rt.print(out);
  if (*code != 0) return fail("'" + text + "' returned " + std::to_string(*code));
  return {};
}

namespace {

// Without a name, lists just the options set in the addressed scope. With a name, looks there
// first and then, for names without a leading @, through the wider scopes to the built-in default.
status showOptionsIn(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target, bool windowOption) {
  auto scope = optionScope(args, target, windowOption);
  if (!scope) return std::unexpected(scope.error());
  bool valueOnly = args.hasFlag("-v"), quiet = args.hasFlag("-q");
  // opts and the iterator taken from it point into the runtime's cached store, which updateStore
  // overwrites. No store update may come between here and their last use; the value found is
  // copied for that reason too.
  const auto& opts = rt.store().Options;
  auto it = opts.find(*scope);
  if (args.positional.empty()) {
    if (it != opts.end())
      for (const auto& [k, v] : it->second) rt.print(valueOnly ? v + "\n" : k + " " + shownValue(v) + "\n");
    return {};
  }
  const std::string& name = args.positional[0];
  std::optional<std::string> value;
  if (it != opts.end())
    if (auto v = it->second.find(name); v != it->second.end()) value = v->second;
  // tmux's own options fall back to the window's or session's value, then the
  // global one, then the default; user options show only where they were set.
  if (!value && !name.starts_with("@")) {
    // For "window:W1" ws is "W1", and the window, session and global maps are tried in that order.
    // "global" has no colon: npos + 1 wraps to 0 and ws is the whole word.
    std::string ws = scope->substr(scope->find(':') + 1);
    for (std::string other : {"window:" + ws, "session:" + ws, std::string("global")}) {
      if (value) break;
      if (auto g = opts.find(other); g != opts.end())
        if (auto v = g->second.find(name); v != g->second.end()) value = v->second;
    }
    if (!value) value = tmuxOptionDefault(name, rt);
  }
  if (!value) {
    if (quiet) return {};
    return fail("invalid option: " + name);
  }
  // Array options (terminal-features) show one line per item.
  std::vector<std::string> items;
  // A value "a\nb" of option x prints as "x[0] a" and "x[1] b", without the quoting that single
  // values get. The text after the last newline is an item as well, even when it is empty.
  if (value->find('\n') != std::string::npos) {
    size_t from = 0;
    for (size_t nl; (nl = value->find('\n', from)) != std::string::npos; from = nl + 1)
      items.push_back(value->substr(from, nl - from));
    items.push_back(value->substr(from));
    for (size_t i = 0; i < items.size(); ++i)
      rt.print(valueOnly ? items[i] + "\n" : name + "[" + std::to_string(i) + "] " + items[i] + "\n");
    return {};
  }
  rt.print(valueOnly ? *value + "\n" : name + " " + shownValue(*value) + "\n");
  return {};
}

}  // namespace

status tmuxShowOptions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  return showOptionsIn(rt, args, target, args.hasFlag("-w"));
}
status tmuxShowWindowOptions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  return showOptionsIn(rt, args, target, true);
}

namespace {

// Sets, appends to or removes one option in one scope. A missing value counts as empty text. The
// scope and the -F expansion are worked out before the update, so the store's lock is held just
// for the change itself.
status setOptionIn(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target, bool windowOption) {
  if (args.positional.empty()) return fail("set-option requires an option");
  const std::string& name = args.positional[0];
  std::string value = args.positional.size() > 1 ? args.positional[1] : std::string();
  auto scope = optionScope(args, target, windowOption);
  if (!scope) return std::unexpected(scope.error());
  // -F expands the value for the target's surface; one that does not resolve leaves it as given.
  if (args.hasFlag("-F")) {
    if (const auto& t = target.resolveAs(tmuxTargetKind::surface)) value = expandFor(rt, *t, value);
  }
  bool unset = args.hasFlag("-u") || args.hasFlag("-U");
  // The callback's result says whether the file must be written. Returning false is not a failure:
  // removing an absent option or setting the same value again succeeds without a write.
  auto s = rt.updateStore([&](tmuxCompatStore& st) {
    auto& m = st.Options[*scope];
    auto cur = m.find(name);
    if (unset) {
      if (cur == m.end()) return false;
      m.erase(cur);
      // m refers to the map erased here, so it must not be used after this line.
      if (m.empty()) st.Options.erase(*scope);
      return true;
    }
    // -o keeps a value that is already set and still reports success.
    if (args.hasFlag("-o") && cur != m.end()) return false;
    // -a adds to the value read under the lock, so "ab" with "c" becomes "abc". If the option is
    // not set in this scope, the new value stands alone.
    std::string next = args.hasFlag("-a") && cur != m.end() ? cur->second + value : value;
    if (cur != m.end() && cur->second == next) return false;
    m[name] = next;
    return true;
  });
  // -q hides a failed store update only; a scope that could not be resolved has already been
  // reported above.
  if (!s && !args.hasFlag("-q")) return s;
  return {};
}

}  // namespace

status tmuxSetOption(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  return setOptionIn(rt, args, target, false);
}
status tmuxSetWindowOption(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  return setOptionIn(rt, args, target, true);
}

status tmuxListSessions(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  // The callback builds the default line from the workspace's variables. The -F format is passed
  // along with it.
  return tmuxPrintWorkspaceLines(rt, args.value("-F"), [](const std::string&, tmuxFormatVars& vars) {
    std::string created = vars["session_created"];
    // A session without a creation time is shown as created now.
    std::time_t when = created.empty() ? std::time(nullptr) : static_cast<std::time_t>(parseInt(created));
    char buf[64];
    std::tm tmv{};
    ::localtime_r(&when, &tmv);
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv);
    return vars["session_name"] + ": 1 windows (created " + buf + ")";
  });
}

status tmuxKillSession(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  // Refused before the target is resolved, so a session name given as a plain word closes nothing.
  if (!args.positional.empty()) return fail("command kill-session: too many arguments (need at most 0)");
  const auto& t = target.resolve();
  if (!t) return fail("can't find session: " + target.text());
  return tmuxCloseWorkspace(rt, t->workspaceId);
}

status tmuxRespawnPane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  // The app cannot restart a pane's process: with -k the running program gets an
  // interrupt, then the command is typed into the pane's shell.
  std::string text;
  // \x03 is what Ctrl-C sends. It has to come first in the text so that the interrupt arrives
  // before the command is typed.
  if (args.hasFlag("-k")) text = "\x03";
  text += tmuxPaneStartText(rt, args.positional, args.value("-c"), args.values("-e"));
  if (text.empty()) return {};
  if (auto s = tmuxSendText(rt, t->workspaceId, t->surfaceId, text); !s) return s;
  // The start command is recorded only after the text was sent, and only for a pane the store
  // already knows, since a new record would need a number. A failed update is ignored because the
  // command has been typed by then.
  if (!t->paneId.empty())
    (void)rt.updateStore([&](tmuxCompatStore& st) {
      auto it = st.Panes.find(t->paneId);
      if (it == st.Panes.end()) return false;
      it->second.StartCommand = tmuxJoinWords(args.positional);
      return true;
    });
  return {};
}

status tmuxClearHistory(const tmuxRuntime&, const tmuxParsed&, tmuxTarget& target) {
  // The app keeps a surface's scrollback to itself; the target is checked and
  // nothing else happens.
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  return {};
}

status tmuxSetBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  std::string name = tmuxBufferName(args);
  // The last word is the data; without one the buffer becomes empty text.
  std::string data = args.positional.empty() ? std::string() : args.positional.back();
  bool append = args.hasFlag("-a");
  return rt.updateStore([&](tmuxCompatStore& st) {
    // Appending to a buffer that does not exist starts from empty text, because the lookup creates
    // it.
    st.Buffers[name] = append ? st.Buffers[name] + data : data;
    return true;
  });
}

status tmuxDeleteBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  std::string name = tmuxBufferName(args);
  bool found = false;
  auto s = rt.updateStore([&](tmuxCompatStore& st) {
    // The erase itself tells whether the buffer was there, under the lock, so no other process can
    // remove it between a check and the erase. An unknown name writes nothing and is reported
    // below.
    found = st.Buffers.erase(name) > 0;
    return found;
  });
  if (!s) return s;
  if (!found) return fail("unknown buffer: " + name);
  return {};
}

status tmuxPasteBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  std::string name = tmuxBufferName(args);
  auto it = rt.store().Buffers.find(name);
  if (it == rt.store().Buffers.end()) return fail("no buffer " + name);
  // Copied, because it points into the cached store, which a later update overwrites.
  std::string text = it->second;
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  // The Enter key sends a carriage return, so newlines are changed to that unless -r asks for the
  // text as it is.
  if (!args.hasFlag("-r"))
    for (auto& c : text)
      if (c == '\n') c = '\r';
  // These are the bracketed paste markers, by which a program can tell pasted text from typing.
  // They are added after the newline change, around the final text.
  if (args.hasFlag("-p")) text = "\x1b[200~" + text + "\x1b[201~";
  if (auto s = tmuxSendText(rt, t->workspaceId, t->surfaceId, text); !s) return s;
  // The buffer is deleted only once the text was sent, so a failed paste can be tried again.
  if (args.hasFlag("-d"))
    (void)rt.updateStore([&](tmuxCompatStore& st) { return st.Buffers.erase(name) > 0; });
  return {};
}

}  // namespace yorbe
