/*
 * Turns the command line into a running mode and an exit status. run picks the subcommand; for
 * serve, runServe declares its options on a flagSet, lets parse fill them through setValue and the
 * integer parsers, refuses combinations that do not fit, and hands over to a single server
 * function. Status 2 means the command line was refused, 1 that the chosen mode failed and 0 that
 * it ended normally; the cli subcommand returns the status of runCLI. Error messages go to errFd,
 * because outFd carries the protocol in stdio mode.
 */
#include "serve_command.h"
#include "app_commands.h"
#include "common/strings.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/build_identity.h"
#include "cli/cli.h"
#include "common/fd.h"
#include "holder/holder_server.h"
#include "holder/keeper.h"
#include "router/router.h"
#include "router/stdio_proxy.h"
#include "rpc/rpc_server.h"
#include "websocket/ws_server.h"

namespace yorbe {

namespace {

// Takes what follows the last slash: /usr/bin/yorbe gives yorbe, and a path ending in a slash
// gives an empty string.
std::string baseName(const std::string& p) {
  auto pos = p.find_last_of('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

// Best effort: a failed write is ignored, so it does not change the exit status.
void say(int fd, const std::string& text) { (void)writeAll(fd, text); }

std::string quoteGo(const std::string& s) {
  std::string out = "\"";
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, pass the
  // control test below and be escaped. As it is, UTF-8 text goes through unchanged and a newline
  // becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Accepts just these spellings; "yes" or "tRUE" is an error, not false.
result<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return fail("parse error");
}

}  // namespace

// Reads an unsigned number whose prefix sets the base: 0x1F is 31, 0b101 is 5, and 010 is octal 8.
// A sign is refused here, since + and - are not digits; parseIntBase0 strips it first.
result<unsigned long long> parseUintBase0(const std::string& in) {
  std::string s = in;
  if (s.empty()) return fail("parse error");
  int base = 10;
  size_t i = 0;
  bool prefixed = false;
  // A lone "0" does not enter this branch and is read as a decimal digit.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lowercases an ASCII letter, so 0X works like 0x. Digits already have that
    // bit and stay as they are.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x') base = 16, i = 2, prefixed = true;
    else if (c == 'o') base = 8, i = 2, prefixed = true;
    else if (c == 'b') base = 2, i = 2, prefixed = true;
    else base = 8, i = 1, prefixed = true;
  }
  // Underscores may separate digits (or follow the base prefix), only when a prefix is given.
  std::string digits;
  bool prevUnderscore = false;
  // Starting as true after a prefix is what allows 0x_1F. An underscore clears it, so 0x1__F fails
  // on the second one; 1_000 fails because it has no prefix.
  bool prevDigitOrPrefix = prefixed;
  for (size_t k = i; k < s.size(); ++k) {
    char c = s[k];
    if (c == '_') {
      if (!prefixed || !prevDigitOrPrefix) return fail("parse error");
      prevUnderscore = true;
      prevDigitOrPrefix = false;
      continue;
    }
    prevUnderscore = false;
    prevDigitOrPrefix = true;
    digits += c;
  }
  // Catches a number that ends in an underscore, such as 0x1_.
  if (prevUnderscore) return fail("parse error");
  if (digits.empty()) {
    if (base == 8 && i == 1) return 0ULL;  // plain "0"
    return fail("parse error");
  }
  unsigned long long v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return fail("parse error");
    // Letters map to 10 through 35 whatever the base, so this test is what refuses g in
    // hexadecimal (16) or 8 in octal.
    if (d >= base) return fail("parse error");
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with v
    // at 1844674407370955161, digit 5 gives the limit 1844674407370955161 and passes, while digit
    // 6 gives 1844674407370955160 and is refused.
    if (v > (ULLONG_MAX - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return fail("value out of range");
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
  }
  return v;
}

// Removes one sign and leaves the rest to parseUintBase0, so -0x10 is -16 and a second sign, as in
// +-5, is a parse error.
result<long long> parseIntBase0(const std::string& s) {
  if (s.empty()) return fail("parse error");
  bool neg = false;
  std::string body = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body = s.substr(1);
  }
  auto u = parseUintBase0(body);
  if (!u) return std::unexpected(u.error());
  if (neg) {
    // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
    // accepted here and refused below.
    if (*u > static_cast<unsigned long long>(LLONG_MAX) + 1) return fail("value out of range");
    // Negated as unsigned, because negating the signed value would overflow for 2^63. For 5 this
    // gives 2^64 - 5, which converts to -5.
    return static_cast<long long>(0 - *u);
  }
  if (*u > static_cast<unsigned long long>(LLONG_MAX)) return fail("value out of range");
  return static_cast<long long>(*u);
}

// The add functions keep the default twice: as text for usageText and as the typed value that is
// read when the flag is not given. Adding a name again replaces the earlier flag.
void flagSet::addBool(const std::string& n, bool def, const std::string& help) {
  flag f;
  f.name = n, f.k = kind::boolean, f.help = help, f.defValue = def ? "true" : "false";
  f.b = def;
  flags_[n] = f;
}
void flagSet::addString(const std::string& n, const std::string& def, const std::string& help) {
  flag f;
  f.name = n, f.k = kind::string, f.help = help, f.defValue = def;
  f.s = def;
  flags_[n] = f;
}
void flagSet::addInt(const std::string& n, long long def, const std::string& help) {
  flag f;
  f.name = n, f.k = kind::int64, f.help = help, f.defValue = std::to_string(def);
  f.i = def;
  flags_[n] = f;
}
void flagSet::addUint(const std::string& n, unsigned long long def, const std::string& help, bool is64) {
  flag f;
  f.name = n, f.k = kind::uint64, f.help = help, f.defValue = std::to_string(def);
  f.u = def;
  flags_[n] = f;
  (void)is64;
}

// Stores the value in the field that belongs to the flag's kind. On a parse error it returns
// early, so the old value stays and set is not changed. A bad integer reads: invalid value "x" for
// flag -cols: parse error.
status flagSet::setValue(flag& f, const std::string& value) {
  switch (f.k) {
    case kind::boolean: {
      auto b = parseBool(value);
      if (!b) return fail("invalid boolean value " + quoteGo(value) + " for -" + f.name + ": parse error");
      f.b = *b;
      break;
    }
    case kind::string:
      f.s = value;
      break;
    case kind::int64: {
      auto v = parseIntBase0(value);
      if (!v) return fail("invalid value " + quoteGo(value) + " for flag -" + f.name + ": " + v.error().msg);
      f.i = *v;
      break;
    }
    case kind::uint64: {
      auto v = parseUintBase0(value);
      if (!v) return fail("invalid value " + quoteGo(value) + " for flag -" + f.name + ": " + v.error().msg);
      f.u = *v;
      break;
    }
  }
  f.set = true;
  return {};
}

// Consumes flags from the left and puts what follows them in rest_. One dash and two mean the
// same, so "-slot a --stdio x" sets slot to a and stdio to true and leaves x. Flags handled before
// an error keep their new values, and a repeated flag takes the last one.
status flagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& a = args[i];
    // A lone "-" is an ordinary argument and ends the flags, just like a word without a dash; it
    // stays in rest_, while "--" is dropped.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Refuses ---name, --=value and the like, where no usable name follows the dashes.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first =, so the value may itself contain one: --command=A=1 gives A=1.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is declared, so a declared help or h would win.
      // runServe recognizes this exact text.
      if (name == "help" || name == "h") return fail("help requested");
      return fail("flag provided but not defined: -" + name);
    }
    flag& f = it->second;
    // A boolean never takes the next argument: in "--stdio false" the flag becomes true and false
    // ends the flags. Turning it off needs --stdio=false.
    if (f.k == kind::boolean) {
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, so "--cols -5" gives -5 and a flag name
      // placed here becomes the value.
      value = args[i++];
    }
    if (auto st = setValue(f, value); !st) return st;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return {};
}

std::string flagSet::usageText() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [n, f] : flags_) {
    out += "  -" + n;
    switch (f.k) {
      case kind::boolean: break;
      case kind::string: out += " string"; break;
      case kind::int64: out += " int"; break;
      case kind::uint64: out += " uint"; break;
    }
    out += "\n    \t" + f.help;
    // A default that is the zero value of its kind is not shown. cols prints "(default 80)",
    // string defaults are quoted, and an empty slot prints nothing.
    bool zero = (f.k == kind::boolean && f.defValue == "false") || (f.k == kind::string && f.defValue.empty()) ||
                ((f.k == kind::int64 || f.k == kind::uint64) && f.defValue == "0");
    if (!zero) out += f.k == kind::string ? " (default " + quoteGo(f.defValue) + ")" : " (default " + f.defValue + ")";
    out += "\n";
  }
  return out;
}

// Decides from the program name whether the arguments are a CLI command given without the word
// cli. yorbe always is; a name starting with yorbed is, unless its first argument is a subcommand
// that run handles, so "yorbed version" gives false. With no arguments yorbed also gives false.
bool shouldRunCLIForInvocation(const std::string& program, const std::vector<std::string>& args) {
  std::string base = baseName(program);
  if (base == "yorbe") return true;
  if (base.rfind("yorbed", 0) == 0 && !args.empty()) {
    const std::string& a = args[0];
    return a != "cli" && a != "serve" && a != "version";
  }
  return false;
}

void usage(int errFd) {
  say(errFd,
      "Usage:\n"
      "  yorbed version\n"
      "  yorbed serve --stdio\n"
      "  yorbed serve --stdio --persistent --slot <slot>\n"
      "  yorbed serve --holder --slot <slot>\n"
      "  yorbed serve --ws --auth-lease-file <path> [--rpc-auth-lease-file <path>] [--listen 127.0.0.1:7777]\n"
      "  yorbed cli <command> [args...]\n");
}

namespace {

// Output travels through every serving process in pieces of a few KiB to a few
// hundred KiB. glibc gives pieces over 128 KiB fresh mappings of their own and hands
// the free top of the heap back early, so a stream of them meant new pages to fault
// in and zero for every piece; with pieces up to 4 MiB kept on the heap and up to
// 32 MiB of free heap kept, the same memory serves piece after piece.
void keepOutputBuffersOnTheHeap() {
  (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
  (void)::mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

// The modes are tested in a fixed order: keeper, holder, persistent server, then WebSocket or
// stdio. Each of the first three refuses the mode flags tested after it, so an earlier mode does
// not silently win over a later one.
int runServe(const std::vector<std::string>& args, int inFd, int outFd, int errFd) {
  flagSet fs("serve");
  fs.addBool("stdio", false, "serve over stdin/stdout");
  fs.addBool("ws", false, "serve terminal PTY transport over WebSocket");
  fs.addBool("persistent", false, "proxy stdio to a persistent per-slot daemon");
  fs.addBool("persistent-server", false, "run the persistent per-slot daemon");
  fs.addBool("holder", false, "run the per-slot PTY holder process");
  fs.addBool("keeper", false, "run a single-session durable PTY keeper");
  fs.addString("slot", "", "persistent daemon slot");
  fs.addString("session", "", "keeper session id (for --keeper)");
  fs.addString("command", "", "keeper initial command (for --keeper)");
  fs.addString("cwd", "", "keeper working directory (for --keeper)");
  fs.addInt("cols", 80, "keeper initial columns (for --keeper)");
  fs.addInt("rows", 24, "keeper initial rows (for --keeper)");
  fs.addUint("kind", 0, "keeper session kind (for --keeper)");
  fs.addUint("anon", 0, "keeper anonymous id (for --keeper)", true);
  fs.addString("command-file", "", "keeper command file path (for --keeper; overrides --command)");
  fs.addBool("no-spawn", false,
             "with --persistent: connect only to an already-running holder, never start one");
  fs.addString("listen", "127.0.0.1:7777", "address for --ws");
  fs.addString("auth-lease-file", "", "required lease JSON path for --ws");
  fs.addString("rpc-auth-lease-file", "", "optional daemon RPC lease JSON path for --ws /rpc");
  fs.addString("shell", "", "shell path for --ws PTY sessions");
  fs.addBool("raw-replay", false,
             "replay the raw byte ring on attach instead of the rendered VT model (legacy; loses color on truncation)");

  if (auto st = fs.parse(args); !st) {
    // A request for help prints the flag list without an error line, but still returns 2.
    if (st.error().msg != "help requested") say(errFd, st.error().msg + "\n");
    say(errFd, fs.usageText());
    return 2;
  }
  auto B = [&](const char* n) { return fs.get(n).b; };
  auto S = [&](const char* n) { return fs.get(n).s; };

  // Set before any server starts, so that code reading the environment later, child processes
  // included, sees it. The WebSocket mode also gets the choice through its config.
  if (B("raw-replay")) ::setenv("YORBED_RAW_REPLAY", "1", 1);
  keepOutputBuffersOnTheHeap();

  // Trimmed before the checks below, so a value of only spaces counts as missing.
  const std::string slot = trimSpace(S("slot"));
  const std::string session = trimSpace(S("session"));
  const std::string leaseFile = trimSpace(S("auth-lease-file"));
  const bool stdio = B("stdio"), ws = B("ws"), persistent = B("persistent");
  const bool persistentServer = B("persistent-server"), holder = B("holder"), keeper = B("keeper");

  auto usageError = [&](const char* msg) {
    say(errFd, std::string(msg) + "\n");
    return 2;
  };
  // Maps the outcome of a mode to the exit status: 0 without a message, or 1 with the prefix and
  // the error text.
  auto modeResult = [&](const char* prefix, const status& st) {
    if (st) return 0;
    say(errFd, std::string(prefix) + st.error().msg + "\n");
    return 1;
  };

  if (keeper) {
    if (stdio || ws || persistent || persistentServer || holder)
      return usageError(
          "serve --keeper cannot be combined with --stdio, --ws, --persistent, --persistent-server, or --holder");
    if (slot.empty()) return usageError("serve --keeper requires --slot");
    if (session.empty()) return usageError("serve --keeper requires --session");
    std::string command = S("command");
    std::string commandFile = trimSpace(S("command-file"));
    // A command file takes the place of --command. It is deleted only after it has been read, so a
    // failed read returns 1 and leaves the file where it was.
    if (!commandFile.empty()) {
      auto data = readKeeperCommandFile(commandFile);
      if (!data) {
        say(errFd, "serve --keeper: read --command-file: " + data.error().msg + "\n");
        return 1;
      }
      command = *data;
      ::unlink(commandFile.c_str());
    }
    keeperOptions ko;
    ko.slot = slot;
    ko.sessionID = S("session");
    ko.command = command;
    ko.cwd = S("cwd");
    ko.kind = static_cast<uint8_t>(fs.get("kind").u);
    ko.anon = fs.get("anon").u;
    ko.cols = static_cast<int>(fs.get("cols").i);
    ko.rows = static_cast<int>(fs.get("rows").i);
    return modeResult("serve --keeper failed: ", runKeeper(ko, errFd));
  }
  if (holder) {
    if (stdio || ws || persistent || persistentServer)
      return usageError("serve --holder cannot be combined with --stdio, --ws, --persistent, or --persistent-server");
    if (slot.empty()) return usageError("serve --holder requires --slot");
    return modeResult("serve --holder failed: ", runHolderServer(slot, errFd));
  }
  if (persistentServer) {
    if (stdio || ws || persistent)
      return usageError("serve --persistent-server cannot be combined with --stdio, --ws, or --persistent");
    if (slot.empty()) return usageError("serve --persistent-server requires --slot");
    return modeResult("serve --persistent-server failed: ", runPersistentDaemonServer(slot, errFd));
  }
  // Equal values mean that both flags were given or neither was.
  if (stdio == ws) return usageError("serve requires exactly one of --stdio or --ws");
  // A slot alone is enough to trigger this without --stdio, so "--ws --slot a" is refused here,
  // even though --persistent was not given.
  if ((persistent || !slot.empty()) && !stdio) return usageError("serve --persistent requires --stdio");
  if (!slot.empty() && !persistent) return usageError("serve --slot requires --persistent");
  if (ws) {
    if (leaseFile.empty()) return usageError("serve --ws requires --auth-lease-file");
    wsPTYServerConfig cfg;
    cfg.ListenAddr = S("listen");
    cfg.PTYAuthLeaseFile = leaseFile;
    cfg.RPCAuthLeaseFile = S("rpc-auth-lease-file");
    cfg.Shell = S("shell");
    cfg.RawReplay = B("raw-replay");
    // errFd is captured by value, so the logger does not depend on this function's variables.
    logFn errLog = [errFd](std::string_view line) { say(errFd, std::string(line)); };
    // Never fired: the server runs until the process ends or serving fails.
    return modeResult("serve --ws failed: ", runWebSocketPTYServer(std::make_shared<oneShot>(), errLog, cfg));
  }
  if (persistent) {
    // The earlier checks refuse a slot without --persistent; this one covers --persistent without
    // a slot.
    if (slot.empty()) return usageError("serve --persistent requires --slot");
    return modeResult("serve --stdio --persistent failed: ",
                      runPersistentStdioProxy(inFd, outFd, errFd, slot, B("no-spawn")));
  }
  // What is left is plain --stdio, where the hub lives only as long as this connection.
  return modeResult("serve failed: ", runStdioServer(inFd, outFd));
}

}  // namespace

// args starts at the subcommand, without the program name. Empty arguments and an unknown
// subcommand both print the usage and return 2.
int run(const std::vector<std::string>& args, int inFd, int outFd, int errFd) {
  if (args.empty()) {
    usage(errFd);
    return 2;
  }
  const std::string& sub = args[0];
  if (sub == "cli") return runCLI(std::vector<std::string>(args.begin() + 1, args.end()), appCommandFamilies());
  if (sub == "version") {
    // The version is the requested output, so it goes to outFd and not to errFd.
    say(outFd, std::string(kVersion) + "\n");
    return 0;
  }
  if (sub == "serve") return runServe(std::vector<std::string>(args.begin() + 1, args.end()), inFd, outFd, errFd);
  usage(errFd);
  return 2;
}

}  // namespace yorbe
