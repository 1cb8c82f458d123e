// The command front end, run as the built `yorbe` against a scripted fake app on a
// unix socket: global options, the command table's requests, flag errors, result
// printing, server errors and `rpc`.
#include <gtest/gtest.h>

#include "fake_app.h"

namespace yorbe::testing {
namespace {

// Runs the built binary as a child process for each case and judges it from outside, by its exit
// code, its two output streams and the request lines that a fake app recorded. The fixture starts
// that app on a socket in a temporary directory and gives it a default script; tests that care
// about the answer install another script before the run. Most tests walk a table of rows, one
// process per row. Recorded lines and the connection count build up in the fake until clear(), so
// loops that check them per row clear first.
constexpr std::string_view kUsageText =
    "Usage: yorbe [--socket <path>] [--json] <command> [args...]\n"
    "\n"
    "Commands:\n"
    "  ping                     Check connectivity\n"
    "  capabilities              List server capabilities\n"
    "  list-workspaces           List all workspaces\n"
    "  new-window                Create a new window\n"
    "  new-workspace             Create a new workspace\n"
    "  new-surface               Create a new surface\n"
    "  new-split                 Split an existing surface\n"
    "  close-surface             Close a surface\n"
    "  close-workspace           Close a workspace\n"
    "  select-workspace          Select a workspace\n"
    "  send                      Send text to a surface\n"
    "  send-key                  Send a key to a surface\n"
    "  notify                    Create a notification\n"
    "  browser <sub>             Browser commands through the local yorbe browser relay\n"
    "  claude-teams [args...]     Launch Claude Code in teammate mode\n"
    "  omo [args...]              Launch OpenCode with yorbe integration\n"
    "  omx [args...]              Launch Oh My Codex with yorbe integration\n"
    "  omc [args...]              Launch Oh My Claude Code with yorbe integration\n"
    "  rpc <method> [json-params] Send arbitrary JSON-RPC\n";

// Parses the expected parameters written in a row. EXPECT is used because ASSERT cannot be used in
// a function that returns a value; on bad text the failure is noted and an empty object is
// returned, so the caller can carry on.
json::object obj(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v && v->is_object()) << text;
  return v && v->is_object() ? v->get_object() : json::object();
}

// A fake that answers v2 requests with `v2Reply` and v1 lines with "ok" and a close.
fakeApp::script tableScript(std::string v2Reply) {
  // The reply is captured by value because the script is stored in the fake and runs on its thread
  // long after this function has returned.
  return [v2Reply](fakeConn& c, fakeApp& app) {
    auto line = c.readLine();
    if (!line) return;
    // Recording comes before the reply. Once the child has its answer it may exit, and the test
    // then reads lines() at once; the other order would race with that read.
    app.record(*line);
    // Only the first character tells the protocols apart: a v2 request is a JSON object, anything
    // else is taken as v1. The reply is written exactly as given, so the caller supplies the
    // newline, or leaves it out to simulate a cut-off answer. The connection closes when the
    // script returns.
    c.write(line->starts_with("{") ? v2Reply : "ok\n");
  };
}

// Gives each test its own directory and fake app, with v2 requests answered by an empty result
// object until a test sets another script.
class cliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = fakeApp::onUnix(dir / "app.sock");
    app->setScript(tableScript("{\"ok\":true,\"result\":{}}\n"));
  }
  // Builds the child's whole environment: the basic variables, the fake's address, then the
  // extras. Nothing is inherited from the shell running the tests, so a workspace or surface id
  // appears only when a test passes one.
  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    auto e = baseEnv(dir.path());
    e.push_back("YORBE_SOCKET_PATH=" + app->addr());
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }

  // Declared before app so that it is destroyed after it: the fake's thread is joined first, and
  // only then is the directory holding its socket removed.
  tempDir dir;
  std::unique_ptr<fakeApp> app;
};

TEST_F(cliTest, UsageAndHelpNeedNoSocket) {
  struct row {
    std::vector<std::string> args;
    int code;
  };
  // Asking for help exits 0, while giving no command at all exits 2, also when --json is the only
  // argument. In the row with /nowhere, --help wins over the command word after it and the path is
  // not used.
  const row rows[] = {
      {{}, 2}, {{"help"}, 0}, {{"-h"}, 0}, {{"--help"}, 0}, {{"--json", "help"}, 0}, {{"--json"}, 2},
      {{"--socket", "/nowhere", "--help", "ping"}, 0},
  };
  for (const auto& r : rows) {
    // The environment here holds no socket address, so usage has to be printed without one.
    auto res = runYorbe(r.args, baseEnv(dir.path()));
    EXPECT_EQ(res.code, r.code) << ::testing::PrintToString(r.args);
    // The text is compared in full and goes to stderr even when help was asked for, so a change of
    // wording or spacing in the usage must be made in kUsageText too.
    EXPECT_EQ(res.err, kUsageText) << ::testing::PrintToString(r.args);
    EXPECT_EQ(res.out, "");
  }
  EXPECT_EQ(app->connections(), 0);
}

TEST_F(cliTest, GlobalOptionAndLookupErrors) {
  struct row {
    std::vector<std::string> args;
    bool withSocketEnv;
    int code;
    std::string err;
  };
  // Bad usage exits 2, a missing address exits 1. An unknown word is quoted with escapes: a tab
  // becomes \t, quotes and backslashes get a backslash, and the control byte 01 and the invalid
  // byte ff become \x01 and \xff, while the valid UTF-8 pair c3 a9 is printed unchanged.
  const row rows[] = {
      {{"--socket"}, false, 2, "yorbe: --socket requires a path\n"},
      {{"--json", "--socket"}, true, 2, "yorbe: --socket requires a path\n"},
      // Without any address the command word is not even looked up.
      {{"list-workspaces"}, false, 1, "yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n"},
      {{"no-such-command"}, false, 1, "yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n"},
      {{"--socket", "", "ping"}, false, 1, "yorbe: YORBE_SOCKET_PATH not set and --socket not provided\n"},
      {{"-x"}, true, 2, "yorbe: unknown command \"-x\"\n"},
      {{"Ping"}, true, 2, "yorbe: unknown command \"Ping\"\n"},
      {{"bad\tword\"\\"}, true, 2, "yorbe: unknown command \"bad\\tword\\\"\\\\\"\n"},
      {{"x\x01\xff"}, true, 2, "yorbe: unknown command \"x\\x01\\xff\"\n"},
      {{"caf\xc3\xa9"}, true, 2, "yorbe: unknown command \"caf\xc3\xa9\"\n"},
  };
  for (const auto& r : rows) {
    auto res = runYorbe(r.args, r.withSocketEnv ? env() : baseEnv(dir.path()));
    EXPECT_EQ(res.code, r.code) << ::testing::PrintToString(r.args);
    EXPECT_EQ(res.err, r.err) << ::testing::PrintToString(r.args);
    EXPECT_EQ(res.out, "");
  }
  EXPECT_EQ(app->connections(), 0);
}

// Of the three addresses given, only the last --socket has a listener. The variable and the first
// --socket name files that were never created, so exit 0 shows both that the option beats the
// environment and that a repeated option takes its last value.
TEST_F(cliTest, SocketOptionWinsOverEnvironment) {
  auto e = baseEnv(dir.path());
  e.push_back("YORBE_SOCKET_PATH=" + (dir / "missing.sock"));
  auto res = runYorbe({"--socket", dir / "other.sock", "--socket", app->addr(), "list-workspaces"}, e);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "OK\n");
  ASSERT_EQ(app->lines().size(), 1u);
}

// Every table row, with both ids in the environment so that the fallbacks show where
// they apply (and that commands without parameters never get them).
TEST_F(cliTest, CommandTableRequests) {
  // A row fills either v1Line or method with params; a non-empty v1Line selects the v1 checks.
  // Some accepted commands here, such as list-panels and refresh-surfaces, are not in the usage
  // text.
  struct row {
    std::vector<std::string> args;
    std::string v1Line;   // expected v1 command line, or
    std::string method;   // expected v2 method
    std::string params;   // and its parameters
  };
  // A fragment without braces, spliced into the expected objects where both ids come from the
  // environment. When a flag supplies one id, the row spells out the pair instead: close-workspace
  // with w1 still carries sf-env as its surface.
  const std::string ids = R"("workspace_id":"ws-env","surface_id":"sf-env")";
  // Parsing rules pinned by these rows: a repeated flag keeps its last value, so names a and b
  // give title b; a flag takes the next argument even if it looks like a flag, so --text --surface
  // sends the text "--surface"; "--" ends the flags, which makes --name the initial command; only
  // the first positional is used, so "vim file" sends vim. Commands without parameters accept
  // unknown flags and drop them. new-pane fills in direction right, but new-split sends no
  // direction unless told.
  const row rows[] = {
      {{"ping"}, "ping", "", ""},
      {{"ping", "--json", "extra"}, "ping", "", ""},
      {{"new-window"}, "new_window", "", ""},
      {{"current-window"}, "current_window", "", ""},
      {{"close-window", "--window", "3", "dropped"}, "close_window 3", "", ""},
      {{"close-window"}, "close_window", "", ""},
      {{"focus-window", "--window", "two words"}, "focus_window two words", "", ""},
      {{"list-windows"}, "list_windows", "", ""},
      {{"capabilities"}, "", "system.capabilities", "{}"},
      {{"list-workspaces", "--anything", "goes"}, "", "workspace.list", "{}"},
      {{"new-workspace", "--name", "N", "--working-directory", "/tmp", "--command", "echo hi"},
       "",
       "workspace.create",
       R"({"title":"N","working_directory":"/tmp","initial_command":"echo hi",)" + ids + "}"},
      {{"new-workspace", "--", "--name", "x"}, "", "workspace.create", R"({"initial_command":"--name",)" + ids + "}"},
      {{"new-workspace", "--name", "a", "--name", "b"}, "", "workspace.create", R"({"title":"b",)" + ids + "}"},
      {{"new-workspace", "vim", "file"}, "", "workspace.create", R"({"initial_command":"vim",)" + ids + "}"},
      {{"close-workspace", "--workspace", "w1"}, "", "workspace.close",
       R"({"workspace_id":"w1","surface_id":"sf-env"})"},
      {{"select-workspace"}, "", "workspace.select", "{" + ids + "}"},
      {{"current-workspace", "--workspace", "ignored"}, "", "workspace.current", "{}"},
      {{"list-panels"}, "", "surface.list", "{" + ids + "}"},
      {{"focus-panel", "--panel", "P"}, "", "surface.focus", R"({"surface_id":"P","workspace_id":"ws-env"})"},
      {{"list-panes", "--workspace", "W"}, "", "pane.list", R"({"workspace_id":"W","surface_id":"sf-env"})"},
      {{"list-pane-surfaces", "--pane", "p1"}, "", "pane.surfaces", R"({"pane_id":"p1",)" + ids + "}"},
      {{"new-pane"}, "", "pane.create", R"({"direction":"right",)" + ids + "}"},
      {{"new-pane", "--direction", "down", "--type", "browser", "--url", "https://x.test/"},
       "",
       "pane.create",
       R"({"direction":"down","type":"browser","url":"https://x.test/",)" + ids + "}"},
      {{"new-surface", "--pane", "p2", "--type", "terminal"}, "", "surface.create",
       R"({"pane_id":"p2","type":"terminal",)" + ids + "}"},
      {{"new-split", "--surface", "s1", "--direction", "left"}, "", "surface.split",
       R"({"surface_id":"s1","direction":"left","workspace_id":"ws-env"})"},
      {{"new-split", "first", "second"}, "", "surface.split", R"({"initial_command":"first",)" + ids + "}"},
      {{"close-surface"}, "", "surface.close", "{" + ids + "}"},
      {{"send", "--text", "hello world\n"}, "", "surface.send_text", R"({"text":"hello world\n",)" + ids + "}"},
      {{"send", "--surface", "S", "--text", "--surface"}, "", "surface.send_text",
       R"({"surface_id":"S","text":"--surface","workspace_id":"ws-env"})"},
      {{"send-key", "--key", "Enter"}, "", "surface.send_key", R"({"key":"Enter",)" + ids + "}"},
      {{"notify", "--title", "T", "--body", "B", "--workspace", "W"}, "", "notification.create",
       R"({"title":"T","body":"B","workspace_id":"W","surface_id":"sf-env"})"},
      {{"refresh-surfaces", "--x"}, "", "surface.refresh", "{}"},
  };
  for (const auto& r : rows) {
    app->clear();
    auto res = runYorbe(r.args, env({"YORBE_WORKSPACE_ID=ws-env", "YORBE_SURFACE_ID=sf-env"}));
    // Adds the row's arguments to every failure below, including those raised inside
    // decodeRequest, which does not know the row.
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.err, "");
    auto lines = app->lines();
    // Has to be an ASSERT because lines[0] is read next. A failure here also ends the test, so
    // later rows are not run.
    ASSERT_EQ(lines.size(), 1u);
    if (!r.v1Line.empty()) {
      EXPECT_EQ(lines[0], r.v1Line);
      // A v1 answer is printed as received, hence the lower-case "ok"; the v2 branch prints "OK"
      // for the empty result object.
      EXPECT_EQ(res.out, "ok\n");
      continue;
    }
    // decodeRequest also checks the wire form: three members, an id of 16 hex digits and compact
    // JSON with sorted keys. The comparisons after it are on parsed values, so the key order
    // written in the rows does not matter.
    auto req = decodeRequest(lines[0]);
    EXPECT_EQ(req["method"], json::value(r.method));
    EXPECT_EQ(req["params"], json::value(obj(r.params)));
    EXPECT_EQ(res.out, "OK\n");
  }
}

TEST_F(cliTest, FlagErrorsSendNothing) {
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  // An empty err marks a row that must succeed. The --flag=value form is not split, so the whole
  // argument is reported as unknown. --json is global only before the command word: after
  // list-panels it is an unknown flag, though ping in the request table ignores it.
  const row rows[] = {
      {{"send", "--surface"}, "yorbe: flag --surface requires a value\n"},
      {{"send", "--text", "x", "--surface"}, "yorbe: flag --surface requires a value\n"},
      {{"send", "--surface=abc"}, "yorbe: unknown flag --surface=abc\n"},
      {{"list-panels", "--json"}, "yorbe: unknown flag --json\n"},
      {{"close-window", "--bogus", "1"}, "yorbe: unknown flag --bogus\n"},
      {{"focus-window", "--window"}, "yorbe: flag --window requires a value\n"},
      {{"new-pane", "--"}, ""},  // not an error: a bare "--" only ends the flags
      {{"focus-panel", "--"}, ""},
      {{"notify", "---title", "x"}, "yorbe: unknown flag ---title\n"},
      {{"notify", "--", "--title"}, ""},
  };
  for (const auto& r : rows) {
    // Also resets the connection count, which both branches below compare with an exact number.
    app->clear();
    auto res = runYorbe(r.args, env());
    SCOPED_TRACE(::testing::PrintToString(r.args));
    if (r.err.empty()) {
      EXPECT_EQ(res.code, 0) << res.err;
      EXPECT_EQ(app->connections(), 1);
      continue;
    }
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.out, "");
    // No connection at all, not merely no request: the flags are checked before the socket is
    // opened.
    EXPECT_EQ(app->connections(), 0);
  }
}

TEST_F(cliTest, ResultPrinting) {
  struct row {
    std::string reply;  // the app's answer line
    bool json;
    std::string out;
  };
  // Without --json, an empty or absent result prints OK, a string prints its bare text, and other
  // values print as JSON, with containers indented by two spaces and keys sorted. With --json the
  // output is compact, and an absent result gives {} where an explicit null gives null. For an
  // answer that is not an object, plain mode trims it and formats it if it is JSON, whereas --json
  // prints the line untouched.
  const row rows[] = {
      {R"({"ok":true,"result":{}})", false, "OK\n"},
      {R"({"ok":true,"result":[]})", false, "OK\n"},
      {R"({"ok":true,"result":""})", false, "OK\n"},
      {R"({"ok":true,"result":null})", false, "OK\n"},
      {R"({"ok":true,"result":null})", true, "null\n"},
      {R"({"ok":true})", false, "OK\n"},
      {R"({"ok":true})", true, "{}\n"},
      {R"({"ok":true,"result":"hello \"there\""})", false, "hello \"there\"\n"},
      {R"({"ok":true,"result":"hello"})", true, "\"hello\"\n"},
      {R"({"ok":true,"result":{"workspace_id":"w1"}})", false, "{\n  \"workspace_id\": \"w1\"\n}\n"},
      {R"({"result":{"z":[1,{"y":true,"b":2.5}],"a":"x"},"ok":true})", false,
       "{\n  \"a\": \"x\",\n  \"z\": [\n    1,\n    {\n      \"b\": 2.5,\n      \"y\": true\n    }\n  ]\n}\n"},
      {R"({"ok":true,"result":{"z":1,"a":{"y":2,"b":3}}})", true, "{\"a\":{\"b\":3,\"y\":2},\"z\":1}\n"},
      // Numbers pass through double precision and print with their shortest digits.
      {R"({"ok":true,"result":[12345678901234567891,1.0,-0.0,1e21]})", true,
       "[12345678901234567000,1,-0,1e+21]\n"},
      {R"({"ok":true,"result":true})", false, "true\n"},
      {R"({"ok":true,"result":42})", false, "42\n"},
      // A line that is not a JSON object is the result text itself.
      {"pong", false, "pong\n"},
      {"pong", true, "pong\n"},
      {"  spaced out  ", false, "spaced out\n"},
      {"  spaced out  ", true, "  spaced out  \n"},
      {"[2,1]", false, "[\n  2,\n  1\n]\n"},
      {"\"quoted\"", false, "quoted\n"},
  };
  for (const auto& r : rows) {
    // The fake copies its script for each accepted connection, so replacing it between runs takes
    // effect with the next child. The newline is added here because the rows hold bare answers.
    app->setScript(tableScript(r.reply + "\n"));
    std::vector<std::string> args;
    // Placed before the command word, where it counts as a global option.
    if (r.json) args.push_back("--json");
    args.push_back("list-workspaces");
    auto res = runYorbe(args, env());
    SCOPED_TRACE(r.reply);
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, r.out);
    EXPECT_EQ(res.err, "");
  }
}

TEST_F(cliTest, LargeResultArrivesWhole) {
  // Far larger than one 4096-byte read or a default Linux pipe buffer, so the answer has to be
  // gathered over many reads and the output written in pieces while runYorbe drains it.
  std::string big(300000, 'x');
  big[1000] = '\n';  // escaped in JSON, so the answer is still one line
  json::object result;
  result["blob"] = big;
  json::object resp;
  resp["ok"] = true;
  resp["result"] = result;
  app->setScript(tableScript(encodeJSON(resp) + "\n"));
  auto res = runYorbe({"--json", "capabilities"}, env());
  EXPECT_EQ(res.code, 0) << res.err;
  // Comparing with a fresh encoding of the result checks every byte, including the newline at
  // index 1000, which must come out escaped again.
  EXPECT_EQ(res.out, encodeJSON(result) + "\n");
}

TEST_F(cliTest, ServerErrors) {
  struct row {
    std::string reply;
    std::string err;
  };
  // Only a boolean true in "ok" means success: the string "true" and the number 1 are both errors.
  // An error object is reported with its code and message, a code that is not a string (5) leaving
  // the brackets empty; with no error object the general message is used.
  const row rows[] = {
      {R"({"ok":false,"error":{"code":"not_found","message":"no such surface"}})" "\n",
       "yorbe: server error [not_found]: no such surface\n"},
      {R"({"ok":false,"error":{"code":5,"message":"m"}})" "\n", "yorbe: server error []: m\n"},
      {R"({"ok":false,"error":{}})" "\n", "yorbe: server error []: \n"},
      {R"({"ok":false})" "\n", "yorbe: server returned error response\n"},
      {R"({"ok":"true","result":1})" "\n", "yorbe: server returned error response\n"},
      {R"({"ok":1,"result":1})" "\n", "yorbe: server returned error response\n"},
      {R"({"error":"flat text"})" "\n", "yorbe: server returned error response\n"},
      {"{}\n", "yorbe: server returned error response\n"},
      // The peer closes before a whole line: an error even though bytes arrived.
      {R"({"ok":true,"res)", "yorbe: failed to read response: EOF\n"},
      {"", "yorbe: failed to read response: EOF\n"},
  };
  for (const auto& r : rows) {
    // Unlike in ResultPrinting no newline is added, since the last two rows depend on the answer
    // ending without one.
    app->setScript(tableScript(r.reply));
    auto res = runYorbe({"send", "--text", "x"}, env());
    SCOPED_TRACE(r.reply);
    // Failures reported by the server or the connection exit 1; code 2 is kept for mistakes on the
    // command line.
    EXPECT_EQ(res.code, 1);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.out, "");
  }
}

TEST_F(cliTest, RPCPassthrough) {
  app->setScript(tableScript(R"({"ok":true,"result":{"b":1,"a":[]}})" "\n"));
  struct row {
    std::vector<std::string> args;
    std::string method;
    std::string params;
  };
  // Omitted parameters and a literal null both send an empty object, and arguments after the
  // parameters are ignored.
  const row rows[] = {
      {{"rpc", "system.capabilities"}, "system.capabilities", "{}"},
      {{"--json", "rpc", "system.capabilities"}, "system.capabilities", "{}"},
      {{"rpc", "surface.send_text", "null"}, "surface.send_text", "{}"},
      {{"rpc", "custom.method", R"({"n":3,"nested":{"k":["v"]},"s":"x"})", "ignored"}, "custom.method",
       R"({"n":3,"nested":{"k":["v"]},"s":"x"})"},
  };
  for (const auto& r : rows) {
    app->clear();
    // A surface id is set on purpose: the expected parameters lack it, so the test fails if rpc
    // starts adding the fallbacks that table commands use.
    auto res = runYorbe(r.args, env({"YORBE_SURFACE_ID=sf-env"}));
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(res.code, 0) << res.err;
    // The result is printed compact, with or without --json.
    EXPECT_EQ(res.out, "{\"a\":[],\"b\":1}\n");
    auto lines = app->lines();
    ASSERT_EQ(lines.size(), 1u);
    auto req = decodeRequest(lines[0]);
    EXPECT_EQ(req["method"], json::value(r.method));
    EXPECT_EQ(req["params"], json::value(obj(r.params)));
  }

  struct bad {
    std::vector<std::string> args;
    std::string errPrefix;
  };
  // Parameters must be a JSON object; an array, a string or broken JSON is refused. Only the start
  // of the message is fixed, because the detail after the colon varies with the input.
  const bad bads[] = {
      {{"rpc"}, "yorbe rpc: requires a method name\n"},
      {{"rpc", "system.capabilities", "[1]"}, "yorbe rpc: invalid JSON params: "},
      {{"rpc", "m", "{bad"}, "yorbe rpc: invalid JSON params: "},
      {{"rpc", "m", "\"text\""}, "yorbe rpc: invalid JSON params: "},
      {{"rpc", "m", ""}, "yorbe rpc: invalid JSON params: "},
  };
  // Clearing once is enough here, as no row may connect and the count is checked after the loop.
  app->clear();
  for (const auto& b : bads) {
    auto res = runYorbe(b.args, env());
    SCOPED_TRACE(::testing::PrintToString(b.args));
    EXPECT_EQ(res.code, 2);
    EXPECT_TRUE(res.err.starts_with(b.errPrefix)) << res.err;
    // Exactly one newline keeps the diagnostic on a single line, whatever detail follows the
    // prefix.
    EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << res.err;
  }
  EXPECT_EQ(app->connections(), 0);
}

TEST_F(cliTest, RPCServerErrorExitsOne) {
  app->setScript(tableScript(R"({"ok":false,"error":{"code":"method_not_found","message":"nope"}})" "\n"));
  auto res = runYorbe({"rpc", "no.such"}, env());
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: server error [method_not_found]: nope\n");
}

// Starts the other binary with its own argv[0]. The time limit equals the default and is spelled
// out only because the arguments after it are positional. With --json the fake's empty result
// prints as {} and not OK, which shows that the global option still works after the cli word.
TEST_F(cliTest, CLIThroughDaemonEntry) {
  // `yorbed cli ...` is the same front end.
  auto res = runYorbe({"cli", "--json", "capabilities"}, env(), 30000ms, YORBED_BIN, "yorbed");
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, "{}\n");
  ASSERT_EQ(app->lines().size(), 1u);
  EXPECT_EQ(decodeRequest(app->lines()[0])["method"], json::value("system.capabilities"));
}

}  // namespace
}  // namespace yorbe::testing
