// Terminals through `yorbed serve --stdio`, driven the way the app drives them.
#include <gtest/gtest.h>
#include <dirent.h>

#include <regex>

#include "pty_client.h"

using namespace ptye2e;

namespace {

// Asks the shell for its terminal size and returns it as rows x columns, the order stty prints: an
// attachment of 100 columns and 30 rows gives "30x100". Returns "?" if no answer comes within 10
// s.
std::string sttySize(stdioDaemon& d, const std::string& sid, const std::string& aid, const std::string& mark) {
  // Taken before the write, so output from earlier commands isn't searched.
  size_t from = d.count();
  EXPECT_TRUE(ok(d.call("pty.write", writeParams(sid, aid, "echo " + mark + "-$(stty size | tr ' ' x)-END\n"))));
  // The terminal's echo of the command has "$(" after the mark, where the pattern wants digits, so
  // only the real output matches.
  std::regex re(mark + "-([0-9]+x[0-9]+)-END");
  std::smatch m;
  std::string out;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    out = d.data(aid, from);
    if (std::regex_search(out, m, re)) return m[1].str();
    std::this_thread::sleep_for(10ms);
  }
  return "?";
}

// Signal 0 only checks that the process exists. It also succeeds for one that has ended but not
// been reaped, so false means it is really gone. Zero and negative ids would address process
// groups and are ruled out first.
bool alive(int pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Skips names that begin with a dot, which covers "." and "..". Returns -1 if the directory can't
// be opened.
int countEntries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return -1;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

int threadsOf(int pid) {
  auto s = yorbe::readFile("/proc/" + std::to_string(pid) + "/status");
  if (!s) return -1;
  auto p = s->find("Threads:");
  // 8 is the length of "Threads:"; atoi skips the white space that follows.
  return p == std::string::npos ? -1 : std::atoi(s->c_str() + p + 8);
}

}  // namespace

TEST(PTYStdio, ShellSessionLifecycle) {
  stdioDaemon d;
  // The blanks around the session id must be trimmed, and the empty attachment id leaves the
  // choice to the daemon.
  auto r = d.call("pty.attach", attachParams("  work  ", "", 100, 30));
  ASSERT_TRUE(ok(r)) << yorbe::encodeJSON(r);
  auto& res = r.at("result").as_object();
  EXPECT_EQ(stdioDaemon::str(res, "session_id"), "work");
  EXPECT_EQ(stdioDaemon::str(res, "attachment_id"), "att-0");
  EXPECT_EQ(stdioDaemon::str(res, "attachment_token"), "tok");
  EXPECT_TRUE(res.at("attached").as_bool());
  int pid = static_cast<int>(res.at("pid").as_int64());
  EXPECT_TRUE(alive(pid));

  // The first event of the attachment is pty.ready, then the replay.
  auto ready = d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.ready"; });
  ASSERT_TRUE(ready);
  auto msgs = d.messages();
  // Checks only what precedes the ready event, so data that came after it doesn't matter.
  for (size_t i = 0; i < *ready; ++i)
    EXPECT_NE(stdioDaemon::str(msgs[i], "event"), "pty.data") << "data before ready";
  // Comparing the whole text also rules out extra fields.
  EXPECT_EQ(yorbe::encodeJSON(msgs[*ready], yorbe::keyOrder::stored),
            R"({"event":"pty.ready","session_id":"work","attachment_id":"att-0","attachment_token":"tok"})");

  // Type a command and see its output, in colour.
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("work", "att-0", "printf 'hello-%s\\033[32mgreen\\033[0m\\n' $((6*7))\n"))));
  // The shell computes 42 from 6*7, so "hello-42" can't come from the echo of the typed command.
  ASSERT_TRUE(d.waitData("att-0", "hello-42\x1b[32mgreen"));
  EXPECT_EQ(sttySize(d, "work", "att-0", "S1"), "30x100");
  ASSERT_TRUE(ok(d.call("pty.resize", json::object{{"session_id", "work"}, {"attachment_id", "att-0"}, {"cols", 120},
                                                  {"rows", 40}, {"client_attachment_token", "tok"}})));
  EXPECT_EQ(sttySize(d, "work", "att-0", "S2"), "40x120");

  // Detach: pty.exit for that attachment, the session keeps running.
  auto det = d.call("pty.detach", json::object{{"session_id", "work"}, {"attachment_id", "att-0"},
                                               {"client_attachment_token", "tok"}});
  EXPECT_EQ(yorbe::encodeJSON(det.at("result")), R"({"detached":true})");
  ASSERT_TRUE(d.waitMessage([](auto& m) {
    return stdioDaemon::str(m, "event") == "pty.exit" && stdioDaemon::str(m, "attachment_id") == "att-0";
  }));
  // Here pty.exit ended the attachment only; the shell's process must still be there.
  EXPECT_TRUE(alive(pid));

  // Re-attach: ready plus a replay that shows the earlier output and its colour.
  size_t from = d.count();
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("work", "again", 120, 40))));
  ASSERT_TRUE(d.waitData("again", "green", 10s, from));
  std::string replay = d.data("again", from);
  // The replay begins by moving the cursor home and clearing the screen and the scrollback, so it
  // doesn't mix with what the client showed before.
  EXPECT_TRUE(replay.starts_with("\x1b[H\x1b[2J\x1b[3J"));
  EXPECT_NE(replay.find("hello-42\x1b[32mgreen"), std::string::npos);

  // List, then close: every attachment ends with pty.exit and the process is gone.
  auto list = d.call("pty.list");
  auto& sessions = list.at("result").at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(stdioDaemon::str(sessions[0].as_object(), "session_id"), "work");
  // Only "again" counts; the detached att-0 must no longer be included.
  EXPECT_EQ(sessions[0].at("attachment_count").as_int64(), 1);
  // The id is padded here as well, and closing takes no attachment token.
  auto closed = d.call("pty.close", json::object{{"session_id", " work "}});
  EXPECT_EQ(yorbe::encodeJSON(closed.at("result")), R"({"closed":true,"session_id":"work"})");
  ASSERT_TRUE(d.waitMessage([](auto& m) {
    return stdioDaemon::str(m, "event") == "pty.exit" && stdioDaemon::str(m, "attachment_id") == "again";
  }));
  // The event may arrive before the process has been reaped, so its end is awaited for up to 5 s.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(yorbe::encodeJSON(d.call("pty.list").at("result")), R"({"sessions":[]})");
}

TEST(PTYStdio, TwoAttachmentsOfDifferentSizes) {
  stdioDaemon d;
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", "wide", 120, 30))));
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", "tall", 80, 50, "tok2"))));
  // The terminal gets the smaller value in each direction: of 120x30 and 80x50 that is 80 columns
  // and 30 rows, taken from different attachments.
  EXPECT_EQ(sttySize(d, "s", "wide", "A"), "30x80");
  // The other attachment sees the same output.
  EXPECT_TRUE(d.waitData("tall", "A-30x80-END"));
  ASSERT_TRUE(ok(d.call("pty.detach", json::object{{"session_id", "s"}, {"attachment_id", "tall"},
                                                   {"client_attachment_token", "tok2"}})));
  // With "tall" gone, the remaining attachment gets its full 120 columns back.
  EXPECT_EQ(sttySize(d, "s", "wide", "B"), "30x120");
}

TEST(PTYStdio, ReplacingAnAttachmentEndsTheOldOneWithItsIdentity) {
  stdioDaemon d;
  auto first = d.call("pty.attach", attachParams("s", ""));
  ASSERT_TRUE(ok(first));
  std::string aid = stdioDaemon::str(first.at("result").as_object(), "attachment_id");
  size_t from = d.count();
  // Attaches again under the id the daemon assigned, which replaces the first attachment instead
  // of adding a second.
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", aid))));
  auto exitEv = d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.exit"; }, 10s, true, 0);
  ASSERT_TRUE(exitEv);
  // The event must carry the attachment's id and token, since the session id alone would not tell
  // the client which attachment ended.
  EXPECT_EQ(yorbe::encodeJSON(d.messages()[*exitEv], yorbe::keyOrder::stored),
            R"({"event":"pty.exit","session_id":"s","attachment_id":")" + aid + R"(","attachment_token":"tok"})");
  // The new attachment got its own ready and works.
  ASSERT_TRUE(d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.ready"; }, 10s, true, from));
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", aid, "echo still-$((1+1))\n"))));
  EXPECT_TRUE(d.waitData(aid, "still-2", 10s, from));
}

TEST(PTYStdio, ProgramExitDeliversEverythingThenExit) {
  stdioDaemon d;
  auto p = attachParams("job", "a");
  p["command"] = "seq 1 20000";
  ASSERT_TRUE(ok(d.call("pty.attach", p)));
  auto ex = d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.exit"; });
  ASSERT_TRUE(ex);
  std::string all;
  // The terminal turns each newline of the program into a carriage return and newline.
  for (int i = 1; i <= 20000; ++i) all += std::to_string(i) + "\r\n";
  std::string got = d.data("a");
  // Compares only the last 2000 bytes. At 7 bytes for a line such as "19999" with its line end,
  // that is about the last 285 numbers, the part that would be missing if the exit overtook the
  // output.
  EXPECT_TRUE(got.ends_with(all.substr(all.size() - 2000)));
  // Nothing of the attachment after its exit event.
  auto msgs = d.messages();
  // No event of any kind may follow, as this was the only attachment; responses have no "event"
  // field and are allowed.
  for (size_t i = *ex + 1; i < msgs.size(); ++i) EXPECT_FALSE(msgs[i].contains("event"));
  // A session whose program has ended leaves the list without a pty.close.
  EXPECT_EQ(yorbe::encodeJSON(d.call("pty.list").at("result")), R"({"sessions":[]})");
}

TEST(PTYStdio, WorkingDirectoryAndForegroundProgram) {
  stdioDaemon d;
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", "a"))));
  ASSERT_TRUE(d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.ready"; }));
  // Longer than the 200 ms between samples, so the next output can be sampled again.
  std::this_thread::sleep_for(300ms);
  // The directory is sampled when output arrives, at most every 200 ms.
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", "a", "cd " + d.home() + " && sleep 0.3 && echo moved\n"))));
  // The echo of the typed line may be sampled while the shell is still in its old directory. The
  // sleep in the command puts "moved" 300 ms after the cd, far enough from that sample for a new
  // one.
  auto cwd = d.waitMessage([&](auto& m) {
    return stdioDaemon::str(m, "event") == "pty.cwd" && stdioDaemon::str(m, "cwd") == d.home();
  });
  ASSERT_TRUE(cwd);
  EXPECT_EQ(yorbe::encodeJSON(d.messages()[*cwd], yorbe::keyOrder::stored),
            R"({"event":"pty.cwd","session_id":"s","cwd":")" + d.home() + R"("})");

  // A program in the foreground, then back to the shell.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", "a", "cat\n"))));
  std::this_thread::sleep_for(300ms);
  // cat prints nothing by itself, so this line is typed to produce output while cat is in the
  // foreground.
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", "a", "typed-into-cat\n"))));
  auto fg = d.waitMessage([](auto& m) {
    return stdioDaemon::str(m, "event") == "pty.foreground" && stdioDaemon::str(m, "foreground") == "cat";
  });
  ASSERT_TRUE(fg);
  std::this_thread::sleep_for(300ms);
  // Ctrl-D on an empty line is end of input for cat, which then ends.
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", "a", "\x04"))));
  std::this_thread::sleep_for(300ms);
  // Again some output is needed, now with the shell in the foreground.
  ASSERT_TRUE(ok(d.call("pty.write", writeParams("s", "a", "echo back\n"))));
  // A return to the shell is an event without a "foreground" field. The search starts after cat's
  // event, so that an earlier one of this kind can't match.
  auto back = d.waitMessage(
      [](auto& m) { return stdioDaemon::str(m, "event") == "pty.foreground" && !m.contains("foreground"); }, 10s,
      true, *fg + 1);
  ASSERT_TRUE(back);
  EXPECT_EQ(yorbe::encodeJSON(d.messages()[*back], yorbe::keyOrder::stored),
            R"({"event":"pty.foreground","session_id":"s"})");
}

TEST(PTYStdio, EndOfInputEndsEverySession) {
  stdioDaemon d;
  std::vector<int> pids;
  for (const char* sid : {"one", "two"}) {
    // Both sessions use the attachment id "a", so an id needs to be unique only within its
    // session.
    auto r = d.call("pty.attach", attachParams(sid, "a"));
    ASSERT_TRUE(ok(r));
    pids.push_back(static_cast<int>(r.at("result").at("pid").as_int64()));
  }
  for (int p : pids) EXPECT_TRUE(alive(p));
  d.closeInput();
  // Waits for the daemon's own end. The shells are then checked once, without polling: they have
  // to be gone by the time the daemon is.
  ASSERT_TRUE(d.waitExit());
  for (int p : pids) EXPECT_FALSE(alive(p)) << p;
}

TEST(PTYStdio, ParameterErrors) {
  stdioDaemon d;
  // The rows fix the order of the checks as well as the texts. With only a session id, attach asks
  // for the token before the size, while resize reports missing rows before the missing token. An
  // empty data_base64 passes as valid, so that row gets as far as "not_found".
  struct row {
    std::string method;
    json::object params;
    // An empty message means that only the code is compared.
    std::string code, message;
  } rows[] = {
      {"pty.attach", {}, "invalid_params", "pty.attach requires session_id"},
      {"pty.attach", {{"session_id", "  "}}, "invalid_params", "pty.attach requires session_id"},
      {"pty.attach", {{"session_id", 5}}, "invalid_params", "pty.attach requires session_id"},
      {"pty.attach", {{"session_id", "s"}}, "invalid_params", "pty.attach requires client_attachment_token"},
      {"pty.attach", {{"session_id", "s"}, {"client_attachment_token", "t"}, {"cols", 80.5}, {"rows", 24}},
       "invalid_params", "pty.attach requires cols > 0"},
      {"pty.attach", {{"session_id", "s"}, {"client_attachment_token", "t"}, {"cols", "80"}, {"rows", 24}},
       "invalid_params", "pty.attach requires cols > 0"},
      {"pty.attach", {{"session_id", "s"}, {"client_attachment_token", "t"}, {"cols", 80}, {"rows", 0}},
       "invalid_params", "pty.attach requires rows > 0"},
      {"pty.attach",
       {{"session_id", "gone"}, {"client_attachment_token", "t"}, {"cols", 80}, {"rows", 24}, {"require_existing", true}},
       "pty_session_not_found", "persistent PTY session \"gone\" is not running"},
      {"pty.attach", {{"session_id", "s"}, {"client_attachment_token", "t"}, {"cols", 80}, {"rows", 24}, {"cwd", "/nonexistent"}},
       "pty_start_failed", ""},
      {"pty.write", {}, "invalid_params", "pty.write requires session_id"},
      {"pty.write", {{"session_id", "s"}}, "invalid_params", "pty.write requires attachment_id"},
      {"pty.write", {{"session_id", "s"}, {"attachment_id", "a"}}, "invalid_params",
       "pty.write requires client_attachment_token"},
      {"pty.write", {{"session_id", "s"}, {"attachment_id", "a"}, {"client_attachment_token", "t"}}, "invalid_params",
       "pty.write requires data_base64"},
      {"pty.write",
       {{"session_id", "s"}, {"attachment_id", "a"}, {"client_attachment_token", "t"}, {"data_base64", "%%%"}},
       "invalid_params", "data_base64 must be valid base64"},
      {"pty.write", {{"session_id", "s"}, {"attachment_id", "a"}, {"client_attachment_token", "t"}, {"data_base64", ""}},
       "not_found", "PTY attachment not found"},
      {"pty.resize", {{"session_id", "s"}}, "invalid_params", "pty.resize requires attachment_id"},
      {"pty.resize", {{"session_id", "s"}, {"attachment_id", "a"}, {"cols", 1}}, "invalid_params",
       "pty.resize requires rows > 0"},
      {"pty.resize", {{"session_id", "s"}, {"attachment_id", "a"}, {"cols", 1}, {"rows", 1}}, "invalid_params",
       "pty.resize requires client_attachment_token"},
      {"pty.resize",
       {{"session_id", "s"}, {"attachment_id", "a"}, {"cols", 1}, {"rows", 1}, {"client_attachment_token", "t"}},
       "not_found", "PTY attachment not found"},
      {"pty.detach", {{"session_id", "s"}, {"attachment_id", "a"}}, "invalid_params",
       "pty.detach requires client_attachment_token"},
      {"pty.detach", {{"session_id", "s"}, {"attachment_id", "a"}, {"client_attachment_token", "t"}}, "not_found",
       "PTY attachment not found"},
      {"pty.close", {}, "invalid_params", "pty.close requires session_id"},
      {"pty.close", {{"session_id", "nope"}}, "not_found", "PTY session not found"},
  };
  // All rows share one daemon, and every attach among them fails, so no row finds an attachment
  // left by an earlier one.
  for (auto& r : rows) {
    auto resp = d.call(r.method, r.params);
    EXPECT_EQ(errCode(resp), r.code) << r.method << " " << yorbe::encodeJSON(r.params);
    if (!r.message.empty()) {
      EXPECT_EQ(errMessage(resp), r.message) << r.method << " " << yorbe::encodeJSON(r.params);
    }
  }

  // A live attachment: a wrong token is indistinguishable from a missing attachment.
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("live", "a"))));
  auto wrong = d.call("pty.write", writeParams("live", "a", "x", "other"));
  EXPECT_EQ(errMessage(wrong), "PTY attachment not found");
  auto empty = d.call("pty.write", json::object{{"session_id", "live"}, {"attachment_id", "a"},
                                                {"client_attachment_token", "tok"}, {"data_base64", ""}});
  // An empty write to a live attachment succeeds with 0, where the same write in the table found
  // no attachment.
  EXPECT_EQ(yorbe::encodeJSON(empty.at("result")), R"({"written":0})");
  auto five = d.call("pty.write", writeParams("live", "a", "true\n"));
  // Counts the decoded bytes: "true" and its newline make 5, though their base64 text has 8
  // characters.
  EXPECT_EQ(yorbe::encodeJSON(five.at("result")), R"({"written":5})");
}

TEST(PTYStdio, AttachDetachCyclesLeaveNothingBehind) {
  stdioDaemon d;
  // This session and attachment stay for the whole test and are part of the baseline below.
  ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", "base"))));
  ASSERT_TRUE(d.waitMessage([](auto& m) { return stdioDaemon::str(m, "event") == "pty.ready"; }));
  std::string fdDir = "/proc/" + std::to_string(d.pid()) + "/fd";
  // Lets the daemon settle after the attach, so the baseline isn't taken halfway through it.
  std::this_thread::sleep_for(200ms);
  // Counts the daemon's descriptors and threads, not those of the test process.
  int fds = countEntries(fdDir), threads = threadsOf(d.pid());
  for (int i = 0; i < 40; ++i) {
    std::string aid = "c" + std::to_string(i);
    ASSERT_TRUE(ok(d.call("pty.attach", attachParams("s", aid))));
    ASSERT_TRUE(ok(d.call("pty.detach", json::object{{"session_id", "s"}, {"attachment_id", aid},
                                                     {"client_attachment_token", "tok"}})));
  }
  // Sessions that start and end leave nothing either.
  for (int i = 0; i < 10; ++i) {
    auto p = attachParams("short" + std::to_string(i), "a");
    // Ends at once and without output, yet the attach must still be answered with success.
    p["command"] = "true";
    ASSERT_TRUE(ok(d.call("pty.attach", p)));
  }
  // Sends a new pty.list on each call, so the loop below sees the current state.
  auto listed = [&] { return d.call("pty.list").at("result").at("sessions").as_array().size(); };
  auto until = std::chrono::steady_clock::now() + 10s;
  while (listed() != 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  // Only "s" may remain; the ten short sessions must have removed themselves.
  EXPECT_EQ(listed(), 1u);
  auto end = std::chrono::steady_clock::now() + 10s;
  // Descriptors and threads may be released a little after a session leaves the list, so both
  // counts get up to 10 s to return to the baseline. They must match exactly: even one descriptor
  // kept from the 40 cycles or 10 sessions fails the test.
  while (std::chrono::steady_clock::now() < end &&
         (countEntries(fdDir) != fds || threadsOf(d.pid()) != threads))
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(countEntries(fdDir), fds);
  EXPECT_EQ(threadsOf(d.pid()), threads);
}
