// PTY methods through the connection's dispatcher, with a real hub and real shells:
// how an RPC client's session id, attachment id and token name an attachment, and
// the listing's JSON form.
#include <stdlib.h>
#include <sys/stat.h>

#include "pty/ws_pty.h"
#include "rpc_fixture.h"
#include "support/process.h"

namespace {

// Runs the PTY methods against a hub that starts real shells. SetUp builds the hub and then a
// server of its own on top of it, and call() sends requests to that server rather than to the base
// fixture's, which has no hub. Tests attach first, then name the attachment by its ids and token
// in later requests. TearDown takes things apart in reverse, server before hub, and waits for the
// hub's tasks while the private HOME still exists.
class PTYMethods : public rpctest::rpcFixture {
 protected:
  void SetUp() override {
    // Sessions install the URL-open shim under HOME: a private one for this test.
    if (const char* h = ::getenv("HOME")) oldHome_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
    yorbe::wsPTYServerConfig c;
    c.Shell = "/bin/sh";
    c.RawReplay = true;
    hub_ = yorbe::newWebSocketPTYHub(nullptr, c);
    srv_ = std::make_unique<yorbe::rpcServer>(hub_, false, writer_);
  }
  void TearDown() override {
    srv_->closeAll();
    srv_.reset();
    hub_->closeAll();
    // Tasks must be idle before HOME is put back and the temporary directory goes away with the
    // fixture's members.
    EXPECT_TRUE(hub_->waitTasksIdle(std::chrono::seconds(10)));
    // An unset HOME is restored as unset, not as an empty value.
    if (oldHome_)
      ::setenv("HOME", oldHome_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  rpctest::reply call(std::string_view method, std::string_view params) {
    return callOn(*srv_, method, params);
  }
  // The arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes. The sleep keeps the session's process alive while the test uses it.
  rpctest::reply attach(const std::string& sid, const std::string& aid, const std::string& token, int cols = 80,
                        int rows = 24) {
    return call("pty.attach", R"({"session_id":")" + sid + R"(","attachment_id":")" + aid +
                                  R"(","client_attachment_token":")" + token + R"(","cols":)" +
                                  std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
                                  R"(,"command":"exec sleep 30"})");
  }

  testsupport::tempDir home_;
  std::optional<std::string> oldHome_;
  // Declared before srv_, so it is destroyed after the server that was built with it.
  rpctest::collectingWriter writer_;  // the events of this test's connection
  std::shared_ptr<yorbe::wsPTYHub> hub_;
  std::unique_ptr<yorbe::rpcServer> srv_;
};

}  // namespace

TEST_F(PTYMethods, IdsAndTokenNameTheAttachment) {
  auto a = attach(" work ", " a ", " tok ");
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a.str("session_id"), "work");
  EXPECT_EQ(a.str("attachment_id"), "a");
  EXPECT_EQ(a.str("attachment_token"), "tok");
  // Each row that must fail differs from the attached ids and token in one field only, so the
  // refusal can be pinned on that field.
  struct row {
    const char* what;
    std::string sid, aid, token;
    bool found;
  } rows[] = {
      {"the same ids and token", "work", "a", "tok", true},
      {"padded ids and token", " work ", " a ", "  tok ", true},
      {"another token", "work", "a", "tok2", false},
      {"a prefix of the token", "work", "a", "to", false},
      {"another attachment id", "work", "b", "tok", false},
      {"another session id", "play", "a", "tok", false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Members without the braces, so that write and resize can each add their own fields.
    auto ids = R"("session_id":")" + r.sid + R"(","attachment_id":")" + r.aid +
               R"(","client_attachment_token":")" + r.token + R"(")";
    auto w = call("pty.write", "{" + ids + R"(,"data_base64":""})");
    auto z = call("pty.resize", "{" + ids + R"(,"cols":90,"rows":30})");
    if (r.found) {
      EXPECT_TRUE(w.ok()) << w.message();
      EXPECT_TRUE(z.ok()) << z.message();
    } else {
      EXPECT_EQ(w.code(), "not_found");
      EXPECT_EQ(w.message(), "PTY attachment not found");
      EXPECT_EQ(z.message(), "PTY attachment not found");
    }
  }
  // The size set through the padded ids is the attachment's.
  auto list = call("pty.list", "{}");
  ASSERT_TRUE(list.ok());
  // The attach asked for 80 columns, so 90 can only have come from the resizes.
  EXPECT_EQ(list.result().at("sessions").at(0).at("effective_cols").as_int64(), 90);
  // Detaching takes the token too, and works once.
  auto ids = std::string(R"({"session_id":"work","attachment_id":"a","client_attachment_token":)");
  // The refused detach must leave the attachment in place, or the next one would fail.
  EXPECT_EQ(call("pty.detach", ids + R"("nope"})").message(), "PTY attachment not found");
  EXPECT_TRUE(call("pty.detach", ids + R"("tok"})").ok());
  EXPECT_EQ(call("pty.detach", ids + R"("tok"})").message(), "PTY attachment not found");
}

TEST_F(PTYMethods, ListShowsNamedSessionsInTheirJSONForm) {
  ASSERT_TRUE(attach("b", "x", "t").ok());
  // Created second but expected first, since "a" sorts before "b". The size 81x25 differs from the
  // default 80x24, so a default cannot pass for it.
  ASSERT_TRUE(attach("a", "y", "t", 81, 25).ok());
  auto list = call("pty.list", "{}");
  ASSERT_TRUE(list.ok()) << list.message();
  auto& sessions = list.result().at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 2u);
  // The amount of shell output is not fixed, so the reported count is copied into the expected
  // text.
  int64_t held = sessions[0].at("scrollback_bytes").as_int64();
  // Comparing the whole text also pins the key order and shows that the token is not listed.
  EXPECT_EQ(yorbe::encodeJSON(sessions[0]),
            R"({"attachment_count":1,"attachments":[{"attachment_id":"y","cols":81,"persistent":true,"rows":25}],)"
            R"("effective_cols":81,"effective_rows":25,"last_known_cols":81,"last_known_rows":25,)"
            R"("scrollback_bytes":)" +
                std::to_string(held) + R"(,"session_id":"a","unattached_for_ms":0})");
  EXPECT_EQ(sessions[1].at("session_id").as_string(), "b");
  // Closing takes the id alone.
  EXPECT_TRUE(call("pty.close", R"({"session_id":" b "})").ok());
  // Fails because the padded " b " above already closed this session.
  EXPECT_EQ(call("pty.close", R"({"session_id":"b"})").message(), "PTY session not found");
}
