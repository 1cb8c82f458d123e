// Session size bookkeeping through the connection's dispatcher.
#include <cstdlib>
#include <ctime>

#include "rpc/session_time.h"
#include "rpc_fixture.h"

using rpctest::rpcFixture;

namespace {

// Checks the session table that a connection keeps without a hub: opening, attaching, resizing,
// detaching and closing, plus the size worked out from the attachments. Requests go through the
// base fixture's call() to a server made anew for each test, so generated ids start at sess-1
// every time. A session has to be opened before anything can attach to it, and replies carry a
// snapshot that expectSize and attachmentIDs pick apart. The last test leaves the server aside and
// checks the time formatter by changing the process's TZ, which it restores at the end.
class SessionMethods : public rpcFixture {
 protected:
  static long long num(const rpctest::reply& r, std::string_view key) { return r.result().at(key).as_int64(); }
  // Takes the effective columns and rows, then the last known ones. The ASSERT leaves only this
  // helper, before num() would read a result that is not there; the calling test carries on.
  void expectSize(const rpctest::reply& r, long long ec, long long er, long long lc, long long lr) {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(num(r, "effective_cols"), ec);
    EXPECT_EQ(num(r, "effective_rows"), er);
    EXPECT_EQ(num(r, "last_known_cols"), lc);
    EXPECT_EQ(num(r, "last_known_rows"), lr);
  }
  // Keeps the order of the reply, so comparing the list checks the sorting as well.
  std::vector<std::string> attachmentIDs(const rpctest::reply& r) {
    std::vector<std::string> ids;
    for (auto& a : r.result().at("attachments").as_array())
      ids.emplace_back(a.at("attachment_id").as_string());
    return ids;
  }
};

TEST_F(SessionMethods, OpenMakesIdsAndReusesExistingSessions) {
  auto a = call("session.open");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.str("session_id"), "sess-1");
  EXPECT_EQ(call("session.open", R"({"session_id":""})").str("session_id"), "sess-2");
  // A non-string id counts as absent.
  EXPECT_EQ(call("session.open", R"({"session_id":7})").str("session_id"), "sess-3");

  ASSERT_TRUE(call("session.open", R"({"session_id":"x"})").ok());
  ASSERT_TRUE(call("session.attach", R"({"session_id":"x","attachment_id":"a","cols":100,"rows":30})").ok());
  auto again = call("session.open", R"({"session_id":"x"})");
  // Opening an existing id returns the live session, with its 100x30 attachment, instead of
  // resetting it.
  expectSize(again, 100, 30, 100, 30);
  EXPECT_EQ(attachmentIDs(again), std::vector<std::string>{"a"});
  // Explicit ids do not consume the counter.
  EXPECT_EQ(call("session.open").str("session_id"), "sess-4");

  // The snapshot's keys, in the wire order.
  std::string wire = yorbe::encodeJSON(call("session.status", R"({"session_id":"sess-1"})").result());
  // Nothing has attached to sess-1, so its sizes are still zero. The text comparison pins the key
  // order too.
  EXPECT_EQ(wire,
            R"({"attachments":[],"effective_cols":0,"effective_rows":0,"last_known_cols":0,"last_known_rows":0,"session_id":"sess-1"})");
}

TEST_F(SessionMethods, SmallestSizeRuleAndLastKnownSize) {
  ASSERT_TRUE(call("session.open", R"({"session_id":"s"})").ok());
  // A lone attachment sets both dimensions.
  expectSize(call("session.attach", R"({"session_id":"s","attachment_id":"a","cols":120,"rows":40})"), 120, 40, 120,
             40);
  // Each minimum on its own: width from b, height from a.
  expectSize(call("session.attach", R"({"session_id":"s","attachment_id":"b","cols":100,"rows":50})"), 100, 40, 100,
             40);
  // Now a is 90x60 and b is 100x50, so the width comes from a and the height from b: 90x50.
  expectSize(call("session.resize", R"({"session_id":"s","attachment_id":"a","cols":90,"rows":60})"), 90, 50, 90, 50);
  // Growing the smaller one raises the size again.
  expectSize(call("session.resize", R"({"session_id":"s","attachment_id":"a","cols":200,"rows":60.0})"), 100, 50, 100,
             50);
  // Without b only a's 200x60 counts, so a detach can raise the size.
  expectSize(call("session.detach", R"({"session_id":"s","attachment_id":"b"})"), 200, 60, 200, 60);
  auto last = call("session.detach", R"({"session_id":"s","attachment_id":"a"})");
  // With nobody attached the minimum has no input, so the effective size stays at the last 200x60
  // instead of falling to zero.
  expectSize(last, 200, 60, 200, 60);
  EXPECT_TRUE(last.result().at("attachments").as_array().empty());
  expectSize(call("session.status", R"({"session_id":"s"})"), 200, 60, 200, 60);
  // Re-attaching smaller after all left: the new attachment alone decides.
  expectSize(call("session.attach", R"({"session_id":"s","attachment_id":"c","cols":10,"rows":5})"), 10, 5, 10, 5);
}

TEST_F(SessionMethods, AttachmentsSortedByteWiseWithTimes) {
  ASSERT_TRUE(call("session.open", R"({"session_id":"s"})").ok());
  // Attached out of order, with one upper-case id to tell byte order from alphabetical order.
  for (const char* id : {"b", "a", "c", "B"})
    ASSERT_TRUE(call("session.attach", std::string(R"({"session_id":"s","cols":80,"rows":24,"attachment_id":")") + id +
                                           "\"}")
                    .ok());
  auto st = call("session.status", R"({"session_id":"s"})");
  // "B" is 0x42 and "a" is 0x61, so the capital comes first; ignoring case would put it next to
  // "b".
  EXPECT_EQ(attachmentIDs(st), (std::vector<std::string>{"B", "a", "b", "c"}));
  for (auto& a : st.result().at("attachments").as_array()) {
    auto& o = a.as_object();
    EXPECT_EQ(o.at("cols").as_int64(), 80);
    EXPECT_EQ(o.at("rows").as_int64(), 24);
    // The time varies from run to run, so only its shape is checked. The shortest form, ending in
    // Z without a fraction, has 20 characters, and testing the length first keeps the indexing in
    // range.
    std::string t(o.at("updated_at").as_string());
    // 2026-01-05T09:30:00[.fraction](Z|+hh:mm)
    EXPECT_TRUE(t.size() >= 20 && t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':') << t;
  }
}

TEST_F(SessionMethods, ParameterChecksAndMissingRecords) {
  ASSERT_TRUE(call("session.open", R"({"session_id":"s"})").ok());
  // Gives the table a real session and attachment, so that a not_found row fails because of the id
  // it names.
  ASSERT_TRUE(call("session.attach", R"({"session_id":"s","attachment_id":"a","cols":80,"rows":24})").ok());
  struct tc {
    const char* method;
    const char* params;
    const char* code;
    const char* message;
  };
  // Wrong types get the same message as missing or out-of-range values: a cols of "80" or 80.5 is
  // reported just like 0.
  const tc cases[] = {
      {"session.attach", R"({"attachment_id":"a","cols":80,"rows":24})", "invalid_params",
       "session.attach requires session_id"},
      {"session.attach", R"({"session_id":"   ","attachment_id":"a","cols":80,"rows":24})", "invalid_params",
       "session.attach requires session_id"},
      {"session.attach", R"({"session_id":"s","attachment_id":5,"cols":80,"rows":24})", "invalid_params",
       "session.attach requires attachment_id"},
      {"session.attach", R"({"session_id":"s","attachment_id":"a","cols":0,"rows":24})", "invalid_params",
       "session.attach requires cols > 0"},
      {"session.attach", R"({"session_id":"s","attachment_id":"a","cols":"80","rows":24})", "invalid_params",
       "session.attach requires cols > 0"},
      {"session.attach", R"({"session_id":"s","attachment_id":"a","cols":80.5,"rows":24})", "invalid_params",
       "session.attach requires cols > 0"},
      {"session.attach", R"({"session_id":"s","attachment_id":"a","cols":80,"rows":-1})", "invalid_params",
       "session.attach requires rows > 0"},
      // Parameters are checked before the session is looked up.
      {"session.resize", R"({"session_id":"nope","attachment_id":"a","cols":80})", "invalid_params",
       "session.resize requires rows > 0"},
      {"session.resize", R"({"session_id":"nope","attachment_id":"a","cols":80,"rows":24})", "not_found",
       "session not found"},
      {"session.resize", R"({"session_id":"s","attachment_id":"never","cols":80,"rows":24})", "not_found",
       "attachment not found"},
      {"session.attach", R"({"session_id":"nope","attachment_id":"a","cols":80,"rows":24})", "not_found",
       "session not found"},
      {"session.detach", R"({"attachment_id":"a"})", "invalid_params", "session.detach requires session_id"},
      {"session.detach", R"({"session_id":"s","attachment_id":""})", "invalid_params",
       "session.detach requires attachment_id"},
      {"session.detach", R"({"session_id":"s","attachment_id":"zz"})", "not_found", "attachment not found"},
      {"session.detach", R"({"session_id":"q","attachment_id":"a"})", "not_found", "session not found"},
      // Only attach and resize trim the ids.
      {"session.detach", R"({"session_id":" s ","attachment_id":"a"})", "not_found", "session not found"},
      {"session.status", R"({"session_id":" s"})", "not_found", "session not found"},
      {"session.status", R"({})", "invalid_params", "session.status requires session_id"},
      {"session.close", R"({"session_id":null})", "invalid_params", "session.close requires session_id"},
      {"session.close", R"({"session_id":"q"})", "not_found", "session not found"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    // The parameters are printed along with the method, since many rows share a method.
    EXPECT_FALSE(r.ok()) << c.method << " " << c.params;
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.params;
    EXPECT_EQ(r.message(), c.message) << c.method << " " << c.params;
    // An error response must leave the key out altogether, not send it empty or null.
    EXPECT_FALSE(r.raw.contains("result"));
  }
  // None of the failures changed the session; a resize with no change of attachment
  // set still does not create one.
  auto st = call("session.status", R"({"session_id":"s"})");
  // Still just "a": the refused resize and detach of unknown attachments added none.
  EXPECT_EQ(st.result().at("attachments").as_array().size(), 1u);
}

TEST_F(SessionMethods, AttachAndResizeTrimIds) {
  ASSERT_TRUE(call("session.open", R"({"session_id":"s"})").ok());
  // The raw string holds a backslash and a t, which the JSON parser turns into a real tab, so more
  // than plain spaces is trimmed.
  auto r = call("session.attach", R"({"session_id":"  s\t","attachment_id":" a ","cols":80,"rows":24})");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r.str("session_id"), "s");
  EXPECT_EQ(attachmentIDs(r), std::vector<std::string>{"a"});
  // Succeeds only if the trimmed ids lead to the record stored by the attach.
  EXPECT_TRUE(call("session.resize", R"({"session_id":"s ","attachment_id":"a\n","cols":70,"rows":20})").ok());
  // Detach does not trim, so success with the bare ids shows that they were stored without
  // padding.
  EXPECT_TRUE(call("session.detach", R"({"session_id":"s","attachment_id":"a"})").ok());
}

TEST_F(SessionMethods, CloseForgetsSessionAndTeardownEmptiesTable) {
  ASSERT_TRUE(call("session.open", R"({"session_id":"s"})").ok());
  auto c = call("session.close", R"({"session_id":"s"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(yorbe::encodeJSON(c.result()), R"({"closed":true,"session_id":"s"})");
  // A second close is an error, not a silent success.
  EXPECT_EQ(call("session.close", R"({"session_id":"s"})").message(), "session not found");
  // Attaching does not bring a closed session back; only open creates one.
  EXPECT_EQ(call("session.attach", R"({"session_id":"s","attachment_id":"a","cols":1,"rows":1})").message(),
            "session not found");

  ASSERT_TRUE(call("session.open", R"({"session_id":"t"})").ok());
  // The server still answers after closeAll, but its table is empty.
  srv.closeAll();
  EXPECT_EQ(call("session.status", R"({"session_id":"t"})").code(), "not_found");
  // Per-connection ids: another connection has its own counter and table.
  rpctest::collectingWriter w2;
  yorbe::rpcServer other(nullptr, false, w2);
  // The first generated id is sess-1 again, so the counter is not shared between servers.
  EXPECT_EQ(callOn(other, "session.open", "{}").str("session_id"), "sess-1");
}

// The local zone decides the offset; the fraction appears only when not zero.
TEST(SessionTime, RFC3339WithOptionalNanosecondsAndZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer from getenv. Afterwards old only tells
  // whether TZ was set at all.
  std::string saved = old ? old : "";
  using namespace std::chrono;
  // 2026-01-05T08:30:00Z
  auto base = system_clock::time_point(seconds(1767601800));
  struct tc {
    const char* tz;
    nanoseconds extra;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so the sign is the reverse of the printed offset:
  // XYZ-1 gives +01:00, and ABC5 turns 08:30 into 03:30-05:00. Trailing zeros of the fraction are
  // dropped: 250 ms prints as .25 and 100 microseconds as .0001.
  const tc cases[] = {
      {"UTC0", nanoseconds(0), "2026-01-05T08:30:00Z"},
      {"XYZ-1", milliseconds(250), "2026-01-05T09:30:00.25+01:00"},
      {"ABC5", nanoseconds(1), "2026-01-05T03:30:00.000000001-05:00"},
      {"IST-5:30", nanoseconds(123456789), "2026-01-05T14:00:00.123456789+05:30"},
      {"UTC0", microseconds(100), "2026-01-05T08:30:00.0001Z"},
  };
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    // The cast is needed because the clock's own tick may be coarser than a nanosecond, and such a
    // conversion is not implicit.
    EXPECT_EQ(yorbe::formatRFC3339Nano(base + duration_cast<system_clock::duration>(c.extra)), c.want) << c.tz;
  }
  // Before 1970 the fraction still counts forward from the whole second.
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // -1.5 s lies between -2 s and -1 s. Rounding down gives 23:59:58 plus 0.5 s, while rounding
  // toward zero would give 23:59:59 and a negative fraction.
  EXPECT_EQ(yorbe::formatRFC3339Nano(system_clock::time_point(milliseconds(-1500))), "1969-12-31T23:59:58.5Z");
  // Later tests in the same process would otherwise run in UTC, so TZ is put back, or removed if
  // it was not set.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
