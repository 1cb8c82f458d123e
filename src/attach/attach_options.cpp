/*
 * Turns the argument list into an attachOptions in two stages. A loop reads the flags from left to
 * right and sets the other words aside; the checks after it then reject combinations that do not
 * go together, whatever order they were given in. The first error ends the parse and is returned,
 * and a help flag returns at once, before those checks.
 */
#include "attach/attach_options.h"

#include "common/strings.h"
#include "persistent/slot_paths.h"

namespace yorbe {

// The flags and the default slot are written out by hand here; parseAttachArgs and attachOptions
// hold the real ones, so a change there needs one here too.
std::string attachUsage() {
  return "Usage:\n"
         "  yorbed-attach [--ssh DEST] [--slot SLOT] [--clipboard] SESSION\n"
         "  yorbed-attach [--ssh DEST] [--slot SLOT] --list [--json]\n"
         "  yorbed-attach [--slot SLOT] --status [--json]\n"
         "\n"
         "Attaches this terminal to the terminal session SESSION that the slot's yorbed daemon\n"
         "keeps, starting the session with your shell when it does not exist yet. Locally it runs\n"
         "`yorbed serve --stdio --persistent --slot SLOT`; with --ssh it runs the same command on\n"
         "DEST through your own ssh (its config, keys and agent).\n"
         "\n"
         "  --ssh DEST   reach the daemon of DEST over ssh\n"
         "  --slot SLOT  the daemon slot (default: main)\n"
         "  --list       list the slot's sessions: id, size, clients and idle time (how long the\n"
         "               last client has been gone)\n"
         "  --status     what runs for the slot on this machine: the router, holder and keeper\n"
         "               processes (pid, build fingerprint, uptime, log) and each session's\n"
         "               size, clients, idle time and bytes recorded; problems with the slot's\n"
         "               directories and sockets are named (exit status 1 when there are any)\n"
         "  --json       with --list or --status: print JSON\n"
         "  --clipboard  let programs in the session set this terminal's clipboard (OSC 52);\n"
         "               without it such requests are dropped\n"
         "  -h, --help   show this text\n"
         "\n"
         "Detach: press Enter, then ~ and . (as in ssh); the session keeps running. Type ~~ to\n"
         "send a single ~ after Enter. The session takes the size of its smallest client.\n"
         "When the session ends, yorbed-attach prints its exit status and exits with it.\n";
}

// A repeated flag overwrites the earlier value: "--slot a --slot b" leaves b, provided both are
// valid.
result<attachOptions> parseAttachArgs(const std::vector<std::string>& args) {
  attachOptions o;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // What follows is taken as it is, so "-- -x" names the session "-x".
    if (a == "--") {
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    // An empty argument or a lone "-" counts as a word. The length test also keeps a[1] below in
    // range.
    if (a.size() < 2 || a[0] != '-') {
      positional.push_back(a);
      continue;
    }
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Only the first "=" splits: "--ssh=a=b" gives the value "a=b". With "--slot=" the value is
    // empty but present, so the next argument is not consumed.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Moving i forward keeps the loop from reading the value again as a flag or a word.
    auto takeValue = [&]() -> status {
      if (hasValue) return {};
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
      return {};
    };
    auto noValue = [&]() -> status {
      if (hasValue) return fail("flag takes no value: -" + name);
      return {};
    };
    status st;
    if (name == "ssh") {
      if (st = takeValue(); st) o.sshDest = trimSpace(value);
      if (st && o.sshDest.empty()) st = fail("--ssh needs a destination");
      // The destination becomes an argument of its own for ssh, which would read a leading dash as
      // an option. The index is in range because an empty destination has already turned st into
      // an error.
      if (st && o.sshDest[0] == '-') st = fail("invalid ssh destination " + quoteString(o.sshDest));
    } else if (name == "slot") {
      if (st = takeValue(); st) {
        // With --ssh the slot is put unquoted into the remote command line, so only the validated
        // form is stored.
        auto slot = validatePersistentDaemonSlot(value);
        if (slot) o.slot = *slot;
        else st = std::unexpected(slot.error());
      }
    } else if (name == "list") {
      if (st = noValue(); st) o.list = true;
    } else if (name == "status") {
      if (st = noValue(); st) o.status = true;
    } else if (name == "json") {
      if (st = noValue(); st) o.json = true;
    } else if (name == "clipboard") {
      if (st = noValue(); st) o.clipboard = true;
    } else if (name == "h" || name == "help") {
      // Later arguments are not looked at: "--help --nope" shows the help, while "--nope --help"
      // fails on the first flag.
      o.help = true;
      return o;
    } else {
      st = fail("flag provided but not defined: -" + name);
    }
    if (!st) return std::unexpected(st.error());
  }
  if (o.list && o.status) return fail("--list and --status go apart");
  if (o.status) {
    if (!positional.empty()) return fail("--status takes no session");
    if (!o.sshDest.empty()) return fail("--status reads this machine's slot directories; run it on the host itself");
    if (o.clipboard) return fail("--clipboard goes with a session, not --status");
  } else if (o.list) {
    if (!positional.empty()) return fail("--list takes no session");
    if (o.clipboard) return fail("--clipboard goes with a session, not --list");
  } else {
    if (o.json) return fail("--json goes with --list or --status");
    if (positional.size() != 1) return fail(positional.empty() ? "a session name is required" : "only one session can be attached");
    // Trimming comes before the empty check, so a name made of spaces is refused like a missing
    // one.
    o.session = trimSpace(positional[0]);
    if (o.session.empty()) return fail("a session name is required");
  }
  return o;
}

}  // namespace yorbe
