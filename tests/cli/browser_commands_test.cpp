// `yorbe browser ...`: every subcommand's method and parameters, the positional and
// environment rules, and the error texts, against the scripted fake app.
#include <gtest/gtest.h>

#include "fake_app.h"

namespace yorbe::testing {
namespace {

// Runs `yorbe browser` against a fake app on a unix socket and compares the request it receives,
// or the text yorbe prints, with the expected one. SetUp starts the app with a reply that suits
// most tests; a test that needs another reply replaces the script before its next run. Each run
// starts a new yorbe process, while the app and its record of lines live for the whole test, so
// loops clear the record between rows.
class browserTest : public ::testing::Test {
 protected:
  // The empty result object is what makes yorbe print just "OK", which the request table relies
  // on.
  void SetUp() override {
    app = fakeApp::onUnix(dir / "app.sock");
    app->setScript(answerLine("{\"ok\":true,\"result\":{}}\n"));
  }
  runResult run(std::vector<std::string> args, std::vector<std::string> extraEnv) {
    auto env = baseEnv(dir.path());
    env.push_back("YORBE_SOCKET_PATH=" + app->addr());
    // The workspace and surface ids reach yorbe only through this list, so each test decides
    // whether they are set.
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    // The word goes in front of everything the caller passes, so a global option such as --json
    // can't be given through this helper.
    args.insert(args.begin(), "browser");
    return runYorbe(args, env);
  }

  // Declared before app so that it is destroyed after it: the app shuts down while the directory
  // with its socket still exists.
  tempDir dir;
  std::unique_ptr<fakeApp> app;
};

const std::vector<std::string> kIDs = {"YORBE_WORKSPACE_ID=ws-env", "YORBE_SURFACE_ID=sf-env"};

// Checks how flags, positional words and environment ids become one request. An id given as a flag
// wins over the environment, and flag values are passed on as strings, so "--max-depth 3" is sent
// as "3", not as a number.
TEST_F(browserTest, SubcommandRequests) {
  struct row {
    std::vector<std::string> args;
    std::string method;
    std::string params;
  };
  // Positional words fill what the flags left open. "fill #q hello world" takes the first word as
  // selector and joins the rest as text; with --selector given, "hello" is already text; with
  // --text given, words after the selector are dropped. "click div p" has a single slot, so both
  // words form the selector "div p". After "--", a word that looks like a flag is positional.
  const row rows[] = {
      // Opening uses the workspace from the environment, never the surface.
      {{"open", "https://example.test/"}, "browser.open_split",
       R"({"url":"https://example.test/","workspace_id":"ws-env"})"},
      {{"open-split", "--surface", "s1", "https://a.test/"}, "browser.open_split",
       R"({"url":"https://a.test/","surface_id":"s1","workspace_id":"ws-env"})"},
      {{"new", "--workspace", "w9", "--url", "u", "ignored words"}, "browser.open_split",
       R"({"url":"u","workspace_id":"w9"})"},
      {{"navigate", "a", "b"}, "browser.navigate", R"({"url":"a b","surface_id":"sf-env"})"},
      {{"goto", "--surface", "s2", "x"}, "browser.navigate", R"({"url":"x","surface_id":"s2"})"},
      {{"back"}, "browser.back", R"({"surface_id":"sf-env"})"},
      {{"forward", "stray"}, "browser.forward", R"({"surface_id":"sf-env"})"},
      {{"reload"}, "browser.reload", R"({"surface_id":"sf-env"})"},
      {{"get-url"}, "browser.url.get", R"({"surface_id":"sf-env"})"},
      {{"url"}, "browser.url.get", R"({"surface_id":"sf-env"})"},
      {{"snapshot", "--selector", "main", "--max-depth", "3"}, "browser.snapshot",
       R"({"selector":"main","max_depth":"3","surface_id":"sf-env"})"},
      {{"eval", "document.title", "+", "1"}, "browser.eval", R"({"script":"document.title + 1","surface_id":"sf-env"})"},
      {{"eval", "--script", "a", "b"}, "browser.eval", R"({"script":"a","surface_id":"sf-env"})"},
      {{"wait", "--load-state", "complete", "--timeout-ms", "500"}, "browser.wait",
       R"({"load_state":"complete","timeout_ms":"500","surface_id":"sf-env"})"},
      {{"wait", "--selector", "#x", "--text", "t", "--url-contains", "/done", "--function", "() => true", "ignored"},
       "browser.wait",
       R"({"selector":"#x","text":"t","url_contains":"/done","function":"() => true","surface_id":"sf-env"})"},
      {{"click", "#submit"}, "browser.click", R"({"selector":"#submit","surface_id":"sf-env"})"},
      {{"click", "--selector", "x", "y"}, "browser.click", R"({"selector":"x","surface_id":"sf-env"})"},
      {{"dblclick", "div", "p"}, "browser.dblclick", R"({"selector":"div p","surface_id":"sf-env"})"},
      {{"hover", "a"}, "browser.hover", R"({"selector":"a","surface_id":"sf-env"})"},
      {{"focus", "input"}, "browser.focus", R"({"selector":"input","surface_id":"sf-env"})"},
      {{"check", "#agree"}, "browser.check", R"({"selector":"#agree","surface_id":"sf-env"})"},
      {{"uncheck", "#agree"}, "browser.uncheck", R"({"selector":"#agree","surface_id":"sf-env"})"},
      {{"type", "#q", "hello", "world"}, "browser.type", R"({"selector":"#q","text":"hello world","surface_id":"sf-env"})"},
      {{"type", "#q"}, "browser.type", R"({"selector":"#q","surface_id":"sf-env"})"},
      {{"fill", "#q", "hello", "world"}, "browser.fill", R"({"selector":"#q","text":"hello world","surface_id":"sf-env"})"},
      {{"fill", "--selector", "#q", "hello"}, "browser.fill", R"({"selector":"#q","text":"hello","surface_id":"sf-env"})"},
      {{"fill", "--text", "t", "#q", "ignored"}, "browser.fill", R"({"selector":"#q","text":"t","surface_id":"sf-env"})"},
      {{"fill", "--", "--selector"}, "browser.fill", R"({"selector":"--selector","surface_id":"sf-env"})"},
      {{"press", "Enter"}, "browser.press", R"({"key":"Enter","surface_id":"sf-env"})"},
      {{"key", "Control+a"}, "browser.press", R"({"key":"Control+a","surface_id":"sf-env"})"},
      {{"keydown", "Shift"}, "browser.keydown", R"({"key":"Shift","surface_id":"sf-env"})"},
      {{"keyup", "--key", "Shift", "x"}, "browser.keyup", R"({"key":"Shift","surface_id":"sf-env"})"},
      {{"select", "#size", "large"}, "browser.select", R"({"selector":"#size","value":"large","surface_id":"sf-env"})"},
      {{"select", "--selector", "#size", "extra", "large"}, "browser.select",
       R"({"selector":"#size","value":"extra large","surface_id":"sf-env"})"},
      {{"select", "--value", "v", "#size", "w"}, "browser.select", R"({"selector":"#size","value":"v","surface_id":"sf-env"})"},
      {{"screenshot", "--surface", "s3"}, "browser.screenshot", R"({"surface_id":"s3"})"},
  };
  for (const auto& r : rows) {
    app->clear();
    auto res = run(r.args, kIDs);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(res.out, "OK\n");
    auto lines = app->lines();
    ASSERT_EQ(lines.size(), 1u);
    auto req = decodeRequest(lines[0]);
    EXPECT_EQ(req["method"], json::value(r.method));
    auto want = parseJSON(r.params);
    ASSERT_TRUE(want.has_value());
    // Both sides are compared as parsed JSON, so key order doesn't matter, but an extra or missing
    // key fails the row.
    EXPECT_EQ(req["params"], *want) << lines[0];
  }
}

TEST_F(browserTest, NoEnvironmentMeansNoIDs) {
  auto res = run({"open", "https://example.test/"}, {});
  EXPECT_EQ(res.code, 0) << res.err;
  ASSERT_EQ(app->lines().size(), 1u);
  // The whole object is compared, which shows that unset ids are left out of the request and not
  // sent as empty strings.
  EXPECT_EQ(decodeRequest(app->lines()[0])["params"], json::value(json::object{{"url", "https://example.test/"}}));
}

TEST_F(browserTest, Errors) {
  const std::string hint =
      "back, check, click, dblclick, eval, fill, focus, forward, get-url, goto, hover, key, keydown, keyup, navigate, "
      "new, open, open-split, press, reload, screenshot, select, snapshot, type, uncheck, url, wait";
  struct row {
    std::vector<std::string> args;
    std::string err;
  };
  // The first word after "browser" must be the subcommand, in exact case, so a flag placed there
  // is reported as an unknown subcommand. Each subcommand has its own flags, which is why --url is
  // refused for "back". The "--name=value" form is not split, and the error quotes it whole.
  const row rows[] = {
      {{}, "yorbe browser: requires a subcommand (" + hint + ")\n"},
      {{"Open"}, "yorbe browser: unknown subcommand \"Open\"\n"},
      {{"--surface", "s", "open"}, "yorbe browser: unknown subcommand \"--surface\"\n"},
      {{"back", "--url", "x"}, "yorbe browser: unknown flag --url\n"},
      {{"click", "--selector"}, "yorbe browser: flag --selector requires a value\n"},
      {{"open", "--url=x"}, "yorbe browser: unknown flag --url=x\n"},
  };
  for (const auto& r : rows) {
    auto res = run(r.args, kIDs);
    SCOPED_TRACE(::testing::PrintToString(r.args));
    EXPECT_EQ(res.code, 2);
    EXPECT_EQ(res.err, r.err);
    EXPECT_EQ(res.out, "");
  }
  // Usage errors are found before yorbe connects. This has to be checked before the eval call
  // below, which does reach the app.
  EXPECT_EQ(app->connections(), 0);

  // The client doesn't check for a missing script itself; it sends the request and passes on the
  // server's refusal. That gives exit code 1, where the usage errors above give 2.
  app->setScript(answerLine(R"({"ok":false,"error":{"code":"invalid_params","message":"browser.eval requires script"}})"
                            "\n"));
  auto res = run({"eval"}, kIDs);
  EXPECT_EQ(res.code, 1);
  EXPECT_EQ(res.err, "yorbe: server error [invalid_params]: browser.eval requires script\n");
}

TEST_F(browserTest, ResultPrinting) {
  app->setScript(answerLine(R"({"ok":true,"result":"My Page"})" "\n"));
  auto plain = run({"eval", "document.title"}, kIDs);
  EXPECT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out, "My Page\n");

  // The --json option has to stand before "browser", so this calls runYorbe directly. The same
  // string result then keeps its JSON quotes, while the plain run above prints it bare.
  auto env = baseEnv(dir.path());
  env.push_back("YORBE_SOCKET_PATH=" + app->addr());
  auto raw = runYorbe({"--json", "browser", "eval", "document.title"}, env);
  EXPECT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(raw.out, "\"My Page\"\n");

  // An object is printed indented with its keys in sorted order, so title comes before url
  // although the reply has them the other way round.
  app->setScript(answerLine(R"({"ok":true,"result":{"url":"https://x.test/","title":"T"}})" "\n"));
  auto obj = run({"get-url"}, kIDs);
  EXPECT_EQ(obj.out, "{\n  \"title\": \"T\",\n  \"url\": \"https://x.test/\"\n}\n");
}

}  // namespace
}  // namespace yorbe::testing
