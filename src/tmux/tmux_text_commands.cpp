// send-keys, capture-pane, show-buffer, save-buffer, display-message,
// list-windows, list-panes and wait-for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli/app_methods.h"
#include "common/fd.h"
#include "common/json_read.h"
#include "common/home_dir.h"
#include "common/strings.h"
#include "common/text_case.h"
#include "tmux/tmux_commands.h"
#include "tmux/tmux_format.h"
#include "tmux/tmux_format_context.h"
#include "tmux/tmux_store.h"
#include "tmux/tmux_targets.h"

namespace yorbe {

namespace m = appMethod;
namespace mb = appMember;

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte starts none.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  // The high bits of the first byte give the length: 0xc3 matches 0xc0 under the mask 0xe0 and so
  // starts two bytes. A continuation byte (0x80 to 0xbf) matches none and gives 0, as does a
  // sequence cut off by the end of the text.
  size_t n = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  // The shift leaves the payload bits of the first byte: 0x1f for two bytes, 0x0f for three, 0x07
  // for four. For 0xc3 0xa9 that is 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
  unsigned cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  // Refuses values written with more bytes than they need (0xc0 0x80 would be 0), values past
  // 0x10ffff and the surrogate range, none of which is valid UTF-8.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

}  // namespace

std::string tmuxBufferName(const tmuxParsed& args) {
  // An absent or empty -b means "default", the same buffer that tmuxCapturePane fills, so a
  // capture can be shown or saved without naming it.
  std::string b = args.value("-b");
  return b.empty() ? "default" : b;
}

status tmuxSendText(const tmuxRuntime& rt, const std::string& workspaceId, const std::string& surfaceId,
                    const std::string& text) {
  // The text goes out as given; key names have to be turned into bytes by tmuxSendKeysText
  // beforehand.
  json::object p = tmuxWorkspaceParams(workspaceId);
  p[mb::surfaceID] = surfaceId;
  p["text"] = text;
  auto r = rt.call(m::surfaceSendText, p);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string tmuxSpecialKeyText(std::string_view word) {
  // Names are kept in lower case because the word is lowered before it is compared: "C-c" becomes
  // "c-c" and gives the byte 0x03.
  static const std::pair<std::string_view, std::string_view> kKeys[] = {
      {"enter", "\r"},  {"kpenter", "\r"},   {"c-m", "\r"},       {"tab", "\t"},   {"c-i", "\t"},
      {"space", " "},   {"escape", "\x1b"},  {"esc", "\x1b"},     {"c-[", "\x1b"}, {"bspace", "\x7f"},
      {"backspace", "\x7f"}, {"c-c", "\x03"}, {"c-d", "\x04"},     {"c-l", "\x0c"}, {"c-z", "\x1a"},
  };
  // The longest name, "backspace", has nine bytes, so longer words need not be lowered at all. A
  // longer name in the table needs this limit raised. An empty result means that the word is not a
  // key.
  if (word.size() > 9) return {};
  std::string lower = toLowerUnicode(word);
  for (const auto& [name, bytes] : kKeys)
    if (lower == name) return std::string(bytes);
  return {};
}

std::string tmuxSendKeysText(const std::vector<std::string>& words, bool literal) {
  // With -l, key names stay plain text: "Enter" is typed as five letters.
  if (literal) return tmuxJoinWords(words);
  std::string out;
  bool prevText = false;
  for (const auto& w : words) {
    std::string key = tmuxSpecialKeyText(w);
    if (!key.empty()) {
      out += key;
      prevText = false;
      continue;
    }
    // A space goes between two neighbouring text words, but not next to a key. The words "ls",
    // "-la", "Enter" give "ls -la" and a carriage return, with no stray space before it.
    if (prevText) out += ' ';
    out += w;
    prevText = true;
  }
  return out;
}

std::string tmuxWaitForDirectory(std::string_view home) {
  // Without a home the directory is in /tmp, with the user number in its name so that users do not
  // share one. A waiter and its signaller must see the same home, or they look in different
  // directories.
  if (home.empty()) return "/tmp/yorbe-wait-for-" + std::to_string(::geteuid());
  return yorbetermDir(std::string(home)) + "/wait-for";
}

std::string tmuxWaitForSignalPath(std::string_view dir, std::string_view name) {
  std::string safe;
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    // Other characters, the slash included, are replaced, so the name stays a single path
    // component inside dir. Different channel names can therefore share a file: "a/b" and "a b"
    // both give "a_b.sig".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      safe += c;
      ++i;
      continue;
    }
    safe += '_';
    // A whole character becomes one underscore, so a two-byte letter gives "_" and not "__". A
    // byte that starts no valid sequence is replaced by itself, which keeps the loop moving.
    size_t n = utf8SequenceLength(name, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(dir) + "/" + safe + ".sig";
}

status tmuxSendKeys(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  // The target is resolved before the words are looked at, so a bad target is an error even when
  // there is nothing to send.
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  std::string text = tmuxSendKeysText(args.positional, args.hasFlag("-l"));
  if (text.empty()) return {};
  return tmuxSendText(rt, t->workspaceId, t->surfaceId, text);
}

status tmuxCapturePane(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  json::object p = tmuxWorkspaceParams(t->workspaceId);
  p[mb::surfaceID] = t->surfaceId;
  p["scrollback"] = true;
  std::string start = args.value("-S");
  if (!start.empty()) {
    // A negative start counts lines back into the history, so "-200" asks for 200 lines. Zero or a
    // positive start sets no line count. The smallest value has no positive counterpart, so it
    // becomes the largest instead of overflowing.
    long long n = parseInt(start);
    if (n < 0) p["lines"] = n == INT64_MIN ? INT64_MAX : -n;
  }
  auto r = rt.call(m::surfaceReadText, p);
  if (!r) return std::unexpected(r.error());
  std::string text = stringMember(*r, mb::text);
  // With -p the text goes to the output and the stored buffer keeps its old content.
  if (args.hasFlag("-p")) {
    rt.print(text);
    return {};
  }
  (void)updateTmuxCompatStore(rt.storePath, [&](tmuxCompatStore& st) {
    // Replaces whatever the default buffer held; -b is not consulted here.
    st.Buffers["default"] = text;
    return true;
  });
  return {};
}

status tmuxShowBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  tmuxCompatStore st = loadTmuxCompatStore(rt.storePath);
  // An unknown buffer prints nothing and still succeeds, unlike in tmuxSaveBuffer, where it is an
  // error.
  if (auto it = st.Buffers.find(tmuxBufferName(args)); it != st.Buffers.end()) rt.print(it->second);
  return {};
}

status tmuxSaveBuffer(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  std::string name = tmuxBufferName(args);
  tmuxCompatStore st = loadTmuxCompatStore(rt.storePath);
  auto it = st.Buffers.find(name);
  // Checked before the file is opened, so a wrong buffer name does not empty an existing file.
  if (it == st.Buffers.end()) return fail("buffer not found: " + name);
  // The last word is the path. When it is missing or blank the buffer is printed instead.
  if (!args.positional.empty() && !trimSpace(args.positional.back()).empty()) {
    const std::string& path = args.positional.back();
    uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(sysError("open " + path, errno));
    return writeAll(fd.get(), it->second);
  }
  rt.print(it->second);
  return {};
}

namespace {

bool needsGeometry(const tmuxFormatNeeds* needs) {
  // These variables need the pane list with its frames, so tmuxDisplayMessage makes that extra
  // call only when the format names one of them.
  return tmuxNeedsAny(needs, {"pane_active", "pane_width", "pane_height", "pane_left", "pane_top", "pane_right",
                              "pane_bottom", "pane_at_left", "pane_at_top", "pane_at_right", "pane_at_bottom",
                              "window_width", "window_height"});
}

// The workspaces a listing covers: every one with -a, else the target's.
result<std::vector<std::string>> listedWorkspaces(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  std::vector<std::string> out;
  // With -a the target is never resolved, so a bad -t does not make the listing fail.
  if (args.hasFlag("-a")) {
    auto items = tmuxWorkspaceItems(rt);
    if (!items) return std::unexpected(items.error());
    for (const auto& it : *items)
      if (std::string id = stringMember(it, mb::id); !id.empty()) out.push_back(id);
    return out;
  }
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  out.push_back(t->workspaceId);
  return out;
}

}  // namespace

status tmuxDisplayMessage(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  const auto& t = target.resolve();
  if (!t) return std::unexpected(t.error());
  // Words on the command line take the place of -F, which is read only when there are none.
  std::string format = args.positional.empty() ? args.value("-F") : tmuxJoinWords(args.positional);
  tmuxFormatNeeds needs = tmuxFormatVariables(format);
  tmuxFormatVars ctx;
  // When no context can be built the message is still rendered, with whatever variables are left,
  // so plain text comes out all the same.
  if (auto c = tmuxFormatContext(rt, t->workspaceId, t->paneId, t->surfaceId, &needs)) ctx = std::move(*c);
  if (needsGeometry(&needs)) {
    if (auto list = rt.call(m::paneList, tmuxWorkspaceParams(t->workspaceId))) {
      auto panes = objectElements(*list, mb::panes);
      // The pane the target named is wanted; without one, the pane that the format context settled
      // on, so that sizes and names describe the same pane.
      std::string want = t->paneId.empty() ? ctx["pane_uuid"] : t->paneId;
      const json::object* chosen = nullptr;
      if (!want.empty())
        for (const auto* p : panes)
          if (stringMember(*p, mb::id) == want) {
            chosen = p;
            break;
          }
      // The wanted pane is unknown or not in the list: the focused pane is taken, and after it the
      // first one.
      if (!chosen)
        for (const auto* p : panes) {
          auto f = boolFromAny(member(*p, mb::isFocused));
          if (f && *f) {
            chosen = p;
            break;
          }
        }
      if (!chosen && !panes.empty()) chosen = panes.front();
      if (chosen) tmuxEnrichContextWithGeometry(ctx, *chosen, objectMember(*list, mb::containerFrame));
    }
  }
  std::string out = tmuxRenderWith(rt, format, ctx, "");
  // With -p an empty message still prints its line end, so a script always reads one line; without
  // -p nothing is printed.
  if (args.hasFlag("-p") || !out.empty()) rt.print(out + "\n");
  return {};
}

status tmuxPrintWorkspaceLines(const tmuxRuntime& rt, std::string_view format,
                               const std::function<std::string(const std::string& workspaceId,
                                                               tmuxFormatVars& vars)>& fallback) {
  auto items = tmuxWorkspaceItems(rt);
  if (!items) return std::unexpected(items.error());
  tmuxFormatNeeds needs = tmuxFormatVariables(format);
  for (const auto& it : *items) {
    std::string id = stringMember(it, mb::id);
    if (id.empty()) continue;
    // An empty format names no variables, but the fallback reads some. It therefore passes no list
    // of needs instead of an empty one.
    auto ctx = tmuxFormatContext(rt, id, "", "", format.empty() ? nullptr : &needs);
    if (!ctx) continue;
    // The fallback runs for each workspace, also when a format is given, and before rendering, so
    // variables it adds to the context can be used by the format.
    std::string fb = fallback(id, *ctx);
    rt.print(tmuxRenderWith(rt, format, *ctx, fb) + "\n");
  }
  return {};
}

status tmuxListWindows(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  return tmuxPrintWorkspaceLines(rt, args.value("-F"), [](const std::string& id, tmuxFormatVars& vars) {
    // The default line is index and name, such as "2 build"; a missing index shows as "?" and a
    // missing name as the workspace id.
    auto idx = vars.find("window_index");
    auto name = vars.find("window_name");
    return (idx != vars.end() ? idx->second : "?") + " " + (name != vars.end() ? name->second : id);
  });
}

status tmuxListPanes(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget& target) {
  auto wss = listedWorkspaces(rt, args, target);
  if (!wss) return std::unexpected(wss.error());
  std::string format = args.value("-F");
  tmuxFormatNeeds needs = tmuxFormatVariables(format);
  const tmuxFormatNeeds* n = format.empty() ? nullptr : &needs;
  for (const auto& ws : *wss) {
    auto list = rt.call(m::paneList, tmuxWorkspaceParams(ws));
    if (!list) {
      // Under -a a workspace that cannot be listed, perhaps closed since the workspace list was
      // made, is left out. For a single target the error is reported.
      if (args.hasFlag("-a")) continue;
      return std::unexpected(list.error());
    }
    const json::object* frame = objectMember(*list, mb::containerFrame);
    for (const auto* p : objectElements(*list, mb::panes)) {
      std::string id = stringMember(*p, mb::id);
      if (id.empty()) continue;
      auto ctx = tmuxFormatContext(rt, ws, id, "", n);
      if (!ctx) continue;
      tmuxEnrichContextWithGeometry(*ctx, *p, frame);
      // The index from this pane list replaces the one in the context; a negative value is not
      // written.
      if (long long idx = intFromAny(member(*p, mb::index)); idx >= 0) (*ctx)["pane_index"] = std::to_string(idx);
      auto pid = ctx->find("pane_id");
      rt.print(tmuxRenderWith(rt, format, *ctx, pid != ctx->end() ? pid->second : "%" + id) + "\n");
    }
  }
  return {};
}

namespace {

// Signal files live in a directory of the user's alone, so another user can neither
// plant a signal nor block a channel with a file of hers. The directory is made
// (0700) when missing; one that is not ours, is a link or is open to others is refused.
status ensureSignalDirectory(const std::string& dir) {
  // Creating comes first and the checks follow, because a directory that was already there has to
  // pass them too. lstat is used so that a link is seen as a link and not as the directory it
  // leads to.
  if (auto r = makeOwnerOnlyDirectory(dir); !r) return r;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(sysError("stat " + dir, errno));
  if (S_ISLNK(st.st_mode)) return fail("wait-for directory " + dir + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("wait-for directory " + dir + " is not a directory");
  if (st.st_uid != ::geteuid()) return fail("wait-for directory " + dir + " belongs to another user");
  // The mask covers the group and other bits: 0755 leaves 055 and is refused, 0700 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return fail("wait-for directory " + dir + " is open to other users");
  return {};
}

// Belt and braces inside the private directory: only a regular file of our own
// counts, and a link is never followed.
status checkSignalFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return fail("wait-for signal file " + path + " is not a regular file");
  if (st.st_uid != ::geteuid()) return fail("wait-for signal file " + path + " belongs to another user");
  return {};
}

status writeSignal(const std::string& path) {
  // O_NOFOLLOW makes a link at this path fail with ELOOP, and O_NONBLOCK keeps the open from
  // hanging on a pipe that has no reader. O_TRUNC is left out because the file is emptied only
  // after it has been checked.
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == ELOOP) return fail("wait-for signal file " + path + " is a symbolic link");
    return std::unexpected(sysError("open " + path, errno));
  }
  struct stat st{};
  // The open descriptor is examined rather than the path, so the file checked is the very one that
  // is truncated.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
  if (auto s = checkSignalFile(path, st); !s) return s;
  // The signal is the file's existence; its content is never read. Two signals sent before anyone
  // waits therefore leave one file and release one waiter.
  if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(sysError("truncate " + path, errno));
  return {};
}

}  // namespace

status tmuxWaitFor(const tmuxRuntime& rt, const tmuxParsed& args, tmuxTarget&) {
  std::string name;
  // The first word that does not start with a dash is the channel; further words are ignored.
  for (const auto& w : args.positional)
    if (!w.starts_with("-")) {
      name = w;
      break;
    }
  if (name.empty()) return fail("wait-for requires a name");
  std::string dir = tmuxWaitForDirectory(rt.env.home());
  if (auto d = ensureSignalDirectory(dir); !d) return d;
  std::string path = tmuxWaitForSignalPath(dir, name);
  if (args.hasFlag("-S")) {
    if (auto s = writeSignal(path); !s) return s;
    rt.print("OK\n");
    return {};
  }
  double limit = parseFloat(args.value("--timeout"));
  // Written as !(limit > 0) so that NaN is caught along with zero and negative values; these give
  // 30 seconds. Anything above 1e9 is held to 1e9.
  if (!(limit > 0) || limit > 1e9) limit = limit > 1e9 ? 1e9 : 30;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
  for (;;) {
    struct stat st{};
    // The file is looked for before the clock is checked, so a signal sent before the wait began
    // is taken at once, and even a tiny timeout gets one look.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("wait-for signal file " + path + " is a symbolic link");
      if (auto s = checkSignalFile(path, st); !s) return s;
      // Removing the file consumes the signal. Of several waiters one succeeds in this, and the
      // others get ENOENT and go on polling.
      if (::unlink(path.c_str()) == 0) return {};
      // Another waiter consumed it first: keep waiting.
      if (errno != ENOENT) return std::unexpected(sysError("remove " + path, errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    // The wait is a poll at about 20 looks a second, so a signal may be noticed, and the timeout
    // reported, some 50 ms late.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("wait-for timeout: " + name);
}

}  // namespace yorbe
