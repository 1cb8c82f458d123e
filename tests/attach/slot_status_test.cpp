// yorbed-attach --status against a real slot: the router, holder and keeper processes
// with their pids, fingerprints and logs, and the sessions with their sizes, clients,
// idle times and recorded bytes; then the reports of a slot that is broken or empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "common/fd.h"
#include "common/json.h"
#include "support/daemon_env.h"
#include "support/digest.h"
#include "support/process.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;

namespace {

// One look at a slot, in both forms of the report. The exit code is -1 until a run fills it in,
// and js stays an empty object if the JSON output could not be parsed.
struct statusRun {
  int exitCode = -1;
  std::string text;
  json::object js;
};

// Runs the program twice, first for the text and then for the JSON, and expects both runs to exit
// alike. The two are separate looks at the slot, so a slot that changes in between can give a text
// and a js that differ; callers let it settle first. The checks are EXPECTs because ASSERT cannot
// be used in a function that returns a value.
statusRun runStatus(const daemonEnv& d, const std::string& slot) {
  testsupport::runOptions o;
  o.env = d.env;
  statusRun r;
  auto text = testsupport::runProgram(YORBED_ATTACH_BIN, {"--slot", slot, "--status"}, o);
  auto js = testsupport::runProgram(YORBED_ATTACH_BIN, {"--slot", slot, "--status", "--json"}, o);
  EXPECT_EQ(text.exitCode, js.exitCode) << text.err << js.err;
  r.exitCode = js.exitCode;
  r.text = text.out;
  auto v = parseJSON(js.out);
  EXPECT_TRUE(v && v->is_object()) << js.out << js.err;
  if (v && v->is_object()) r.js = v->get_object();
  return r;
}

// path as a regular expression that matches it literally.
std::string literal(const std::string& path) { return std::regex_replace(path, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

// The result points into js, so js must outlive it and must not be assigned to meanwhile. An id
// that is not listed gives nullptr.
const json::object* sessionIn(const json::object& js, const std::string& id) {
  for (const auto& s : js.at("sessions").as_array())
    if (s.at("session_id") == json::value(id)) return &s.as_object();
  return nullptr;
}

// Makes the session and proves that its shell is running before the test goes on. It uses two
// request ids, id and id + 100, so calls with 1 and 2 also take 101 and 102 and leave 3 free for
// the detach.
void attach(testsupport::rpcClient& c, int id, const std::string& session, int cols, int rows) {
  auto r = c.call(id, "pty.attach",
                  {{"session_id", session}, {"attachment_id", session + "-view"}, {"client_attachment_token", "t"},
                   {"cols", cols}, {"rows", rows}});
  ASSERT_TRUE(r && r->at("ok").as_bool()) << (r ? encodeJSON(*r) : "no answer");
  auto w = c.call(id + 100, "pty.write",
                  {{"session_id", session}, {"attachment_id", session + "-view"}, {"client_attachment_token", "t"},
                   {"data_base64", "ZWNobyBvdXQtJCgoNio3KSkK"}});  // echo out-$((6*7))
  ASSERT_TRUE(w && w->at("ok").as_bool());
  // The terminal's echo of the typed command holds "out-$((6*7))"; "out-42" appears only once the
  // shell has worked the sum out, so seeing it means the command ran and not just that the input
  // arrived.
  EXPECT_NE(testsupport::ptyOutputUntil(c, session + "-view", "out-42").find("out-42"), std::string::npos);
}

TEST(SlotStatus, ShowsTheProcessesAndSessionsOfARunningSlot) {
  daemonEnv d;
  testsupport::rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  attach(c, 1, "alpha", 90, 20);
  attach(c, 2, "beta", 70, 25);
  // Only beta is detached. Alpha keeps its client through c, so the report has one session with a
  // null idle time and one with a number.
  auto det = c.call(3, "pty.detach", {{"session_id", "beta"}, {"attachment_id", "beta-view"},
                                      {"client_attachment_token", "t"}});
  ASSERT_TRUE(det && det->at("ok").as_bool());

  // The router hears of the detach at once; wait for the listing to agree anyway.
  statusRun st;
  // Up to 100 tries with 50 ms between them, so about 5 s of waiting plus the time of the runs.
  // The last st is the one checked below, whether or not the loop ended early.
  for (int i = 0; i < 100; ++i) {
    st = runStatus(d, d.slot);
    auto* b = sessionIn(st.js, "beta");
    if (b && b->at("clients") == 0 && b->at("idle_ms").is_int64()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(st.exitCode, 0) << st.text;
  const auto& js = st.js;
  ASSERT_TRUE(js.contains("sessions")) << st.text;
  EXPECT_EQ(js.at("slot"), json::value(d.slot));
  EXPECT_EQ(js.at("problems").as_array().size(), 0u) << st.text;

  // Router, holder and keepers are started from this one binary, so a single digest serves for all
  // the fingerprint checks.
  const std::string build = testsupport::sha256Hex(readFile(YORBED_BIN).value_or(""));
  auto checkProcess = [&](const json::value& p, pid_t pid, const std::string& what) {
    EXPECT_EQ(p.at("pid"), pid) << what;
    EXPECT_EQ(p.at("build_sha256"), json::value(build)) << what;
    EXPECT_GE(p.at("uptime_s").as_int64(), 0) << what;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::string(p.at("log").as_string()))) << what;
  };
  // The counts are asserted on both sides before element 0 of either list is used.
  ASSERT_EQ(js.at("routers").as_array().size(), 1u);
  ASSERT_EQ(d.routers().size(), 1u);
  const auto& router = js.at("routers").as_array()[0];
  checkProcess(router, d.routers()[0], "router");
  EXPECT_EQ(router.at("socket"), json::value(d.routerSocket()));
  EXPECT_EQ(router.at("dir"), json::value(d.routerDir()));
  ASSERT_TRUE(js.at("holder").is_object());
  ASSERT_EQ(d.holders().size(), 1u);
  checkProcess(js.at("holder"), d.holders()[0], "holder");
  EXPECT_EQ(js.at("holder").at("socket"), json::value(d.holderSocket()));
  EXPECT_EQ(js.at("holder").at("log"), json::value(d.holderDir() + "/holder.log"));
  const auto& keepers = js.at("keepers").as_array();
  ASSERT_EQ(keepers.size(), 2u);
  // The report is expected to list the keepers with alpha before beta.
  for (size_t i = 0; i < 2; ++i) {
    std::string id = i == 0 ? "alpha" : "beta";
    EXPECT_EQ(keepers[i].at("session_id"), json::value(id));
    // The space after the slot and the session id keeps a longer name with the same beginning from
    // matching.
    auto pids = testsupport::findProcesses({"serve --keeper", "--slot " + d.slot + " ", "--session " + id + " "});
    ASSERT_EQ(pids.size(), 1u) << id;
    checkProcess(keepers[i], pids[0], "keeper " + id);
  }

  const auto* a = sessionIn(js, "alpha");
  const auto* b = sessionIn(js, "beta");
  ASSERT_TRUE(a && b) << st.text;
  EXPECT_EQ(js.at("sessions").as_array().size(), 2u);
  EXPECT_EQ(a->at("cols"), 90);
  EXPECT_EQ(a->at("rows"), 20);
  EXPECT_EQ(a->at("clients"), 1);
  EXPECT_TRUE(a->at("idle_ms").is_null());
  EXPECT_EQ(b->at("cols"), 70);
  EXPECT_EQ(b->at("rows"), 25);
  EXPECT_EQ(b->at("clients"), 0);
  EXPECT_GE(b->at("idle_ms").as_int64(), 0);
  for (const auto* s : {a, b}) {
    // The echoed command and its output at least.
    EXPECT_GE(s->at("recorded_bytes").as_int64(), 30);
    EXPECT_GT(s->at("pid").as_int64(), 0);
  }

  // The text report: a header, a row per process and per session.
  EXPECT_EQ(st.text.rfind("slot " + d.slot + " (daemon root " + d.home() + "/.yorbe/daemon)\n", 0), 0u) << st.text;
  // With multiline, ^ and $ match at the ends of each line, so a pattern has to fit a whole row of
  // the report.
  auto has = [&](const std::string& pattern) {
    return std::regex_search(st.text, std::regex(pattern, std::regex::multiline));
  };
  // The text shows only the first 12 digits of the digest. The router's row has a version and a
  // dash before them, the holder's and keepers' rows have the digits alone.
  const std::string sha12 = build.substr(0, 12);
  EXPECT_TRUE(has("^router +" + std::to_string(d.routers()[0]) + " +[0-9hmds]+ +0\\.[0-9.]+-" + sha12 + " +" +
                  literal(d.routerDir()) + "/daemon\\.log$"))
      << st.text;
  EXPECT_TRUE(has("^holder +" + std::to_string(d.holders()[0]) + " +[0-9hmds]+ +" + sha12 + " +" +
                  literal(d.holderDir()) + "/holder\\.log$"))
      << st.text;
  EXPECT_TRUE(has("^keeper alpha +[0-9]+ +[0-9hmds]+ +" + sha12 + " +/.*/k-[0-9a-f]{16}\\.log$")) << st.text;
  EXPECT_TRUE(has("^holder socket " + literal(d.holderSocket()) + "$")) << st.text;
  EXPECT_TRUE(has("^SESSION +SIZE +CLIENTS +IDLE +RECORDED +PID$")) << st.text;
  EXPECT_TRUE(has("^alpha +90x20 +1 +- +[0-9.]+ (B|KiB) +[0-9]+$")) << st.text;
  // The idle pattern takes seconds only, so it fits while beta has been detached for less than a
  // minute; a time such as 1m01s would not match.
  EXPECT_TRUE(has("^beta +70x25 +0 +[0-9]+s +[0-9.]+ (B|KiB) +[0-9]+$")) << st.text;
  EXPECT_EQ(st.text.find("problem"), std::string::npos) << st.text;

  // Without its holder the slot still has its keepers, which tell the sessions apart;
  // the report names the missing holder and exits 1.
  for (pid_t p : d.holders()) ::kill(p, SIGKILL);
  for (int i = 0; i < 100 && !(d.holders().empty() && d.routers().empty()); ++i) std::this_thread::sleep_for(50ms);
  auto gone = runStatus(d, d.slot);
  EXPECT_EQ(gone.exitCode, 1) << gone.text;
  EXPECT_TRUE(gone.js.at("holder").is_null());
  EXPECT_EQ(gone.js.at("keepers").as_array().size(), 2u) << gone.text;
  // Alpha is still listed on its keeper's account, marked as not in the holder, and its recorded
  // bytes are null rather than zero.
  const auto* ga = sessionIn(gone.js, "alpha");
  ASSERT_TRUE(ga) << gone.text;
  EXPECT_EQ(ga->at("in_holder"), false);
  EXPECT_TRUE(ga->at("recorded_bytes").is_null());
  EXPECT_NE(gone.text.find("problem: no holder runs for slot \"" + d.slot + "\" (" + d.holderDir() +
                           "/holder.lock is not held); the next client starts one\n"),
            std::string::npos)
      << gone.text;
}

TEST(SlotStatus, NamesWhatIsWrongWithTheSlotDirectories) {
  daemonEnv d;
  const std::string root = d.home() + "/.yorbe/daemon";
  // Nothing has ever run for this user.
  auto none = runStatus(d, d.slot);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.text, "slot " + d.slot + " (daemon root " + root + ")\n\nproblem: nothing has run here: the daemon root " +
                           root + " does not exist\n");

  // breakIt prepares the holder directory of a slot that belongs to its case alone, so one case's
  // damage does not reach the next.
  struct tc {
    std::string name;
    std::function<void(const std::string& holderDir)> breakIt;
    std::string problem;  // {dir} stands for the holder directory
  };
  const tc cases[] = {
      {"missing", [](const std::string&) {}, "no holder has run for slot \"{slot}\": {dir} does not exist"},
      {"open", [](const std::string& dir) {
         // The mode given by create_directories depends on the umask, so chmod sets it outright:
         // 0755 here lets others read the directory, 0700 in the idle case does not.
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0755);
       },
       "holder directory: persistent daemon directory \"{dir}\" is not private"},
      {"link", [](const std::string& dir) {
         // Only the parent is made, because the link itself has to take the place of the holder
         // directory.
         std::filesystem::create_directories(std::filesystem::path(dir).parent_path());
         std::filesystem::create_directory_symlink("/tmp", dir);
       },
       "holder directory: persistent daemon directory \"{dir}\" is a symlink"},
      {"idle", [](const std::string& dir) {
         std::filesystem::create_directories(dir);
         ::chmod(dir.c_str(), 0700);
         // The temporary stream closes the file at the end of the statement and takes no lock. The
         // lock file therefore exists but is not held, which is the state this case is about.
         std::ofstream(dir + "/holder.lock").put('\n');
       },
       "no holder runs for slot \"{slot}\" ({dir}/holder.lock is not held); the next client starts one"},
  };
  // Without the root the "missing" case would get the message about the daemon root checked above
  // instead of the one about its holder directory.
  std::filesystem::create_directories(root);
  ::chmod(root.c_str(), 0700);
  for (const auto& c : cases) {
    std::string slot = d.slot + c.name;
    std::string dir = root + "/holder/" + slot;
    c.breakIt(dir);
    auto st = runStatus(d, slot);
    // The placeholders are filled in after the slot name is known. regex_replace reads $ in the
    // replacement as special, so this relies on paths and slots without one.
    std::string want = std::regex_replace(std::regex_replace(c.problem, std::regex("\\{dir\\}"), dir),
                                          std::regex("\\{slot\\}"), slot);
    EXPECT_EQ(st.exitCode, 1) << c.name;
    // Exactly one problem is expected, so a broken directory must not bring follow-on complaints
    // with it; the assertion also guards the index below.
    ASSERT_EQ(st.js.at("problems").as_array().size(), 1u) << c.name << ": " << st.text;
    EXPECT_EQ(st.js.at("problems").as_array()[0], json::value(want)) << c.name;
    EXPECT_NE(st.text.find("problem: " + want + "\n"), std::string::npos) << c.name << ": " << st.text;
    // Looking starts nothing.
    EXPECT_TRUE(testsupport::findProcesses({"--slot " + slot}).empty()) << c.name;
  }
}

}  // namespace
