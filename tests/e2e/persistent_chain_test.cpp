// The whole persistent chain (proxy, router, holder, keepers) under the two kinds
// of pressure a day of use brings: a program that stops reading its input while
// others go on, and programs that end before their first client is attached.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/base64.h"
#include "support/daemon_env.h"
#include "support/rpc_client.h"

using namespace yorbe;
using namespace std::chrono_literals;
using testsupport::daemonEnv;
using testsupport::rpcClient;

namespace {

using clk = std::chrono::steady_clock;

json::object attachParams(const std::string& session, const std::string& attachment, const std::string& command) {
  return {{"session_id", session}, {"attachment_id", attachment}, {"client_attachment_token", "tok-" + attachment},
          {"cols", 80},            {"rows", 24},                  {"command", command}};
}

json::object writeParams(const std::string& session, const std::string& attachment, const std::string& bytes) {
  return {{"session_id", session},
          {"attachment_id", attachment},
          {"client_attachment_token", "tok-" + attachment},
          {"data_base64", base64Encode(bytes)}};
}

bool isOK(const std::optional<json::object>& r) {
  return r && r->contains("ok") && r->at("ok").is_bool() && r->at("ok").as_bool();
}

std::string errorCode(const std::optional<json::object>& r) {
  if (!r || !r->contains("error")) return {};
  return std::string(r->at("error").as_object().at("code").as_string());
}

bool isExitOf(const json::object& f, const std::string& attachment) {
  auto e = f.find("event");
  auto a = f.find("attachment_id");
  return e != f.end() && e->value() == "pty.exit" && a != f.end() && a->value() == json::value(attachment);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(needle, p)) != std::string::npos; p += needle.size()) ++n;
  return n;
}

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

TEST(PersistentChain, AProgramThatDoesNotReadStallsNothingButItsOwnInput) {
  daemonEnv d;
  rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  int id = 0;
  // Without echo: the terminal's echo of A's input would be output that drains (and
  // so frees input room) at the pace of the rest of the chain, not A's.
  ASSERT_TRUE(isOK(c.call(++id, "pty.attach", attachParams("A", "a", "stty -echo; sleep 600"), 15s)));
  ASSERT_TRUE(isOK(c.call(++id, "pty.attach", attachParams("B", "b", "cat"), 15s)));
  ASSERT_TRUE(isOK(c.call(++id, "pty.write", writeParams("B", "b", "warm-up\n"))));
  ASSERT_NE(testsupport::ptyOutputUntil(c, "b", "warm-up").find("warm-up"), std::string::npos);

  // A gets input until 2 MB have been taken and every queue of the chain is full, so
  // the refusal comes back to this client instead of anything waiting.
  // Whole lines: a terminal in line mode drops the rest of an endless line instead
  // of making its writer wait, and so would never back up.
  std::string chunk(65536, 'a');
  for (size_t i = 63; i < chunk.size(); i += 64) chunk[i] = '\n';
  size_t taken = 0;
  std::optional<json::object> refused;
  for (int i = 0; i < 512 && !refused; ++i) {
    auto w = c.call(++id, "pty.write", writeParams("A", "a", chunk), 10s);
    ASSERT_TRUE(w) << "a write to the session that does not read was not answered (after " << taken << " bytes)";
    if (isOK(w)) taken += chunk.size();
    else refused = w;
  }
  ASSERT_TRUE(refused) << "the chain took " << taken << " bytes for a program that reads none";
  EXPECT_EQ(errorCode(refused), "pty_input_queue_full") << encodeJSON(*refused);
  EXPECT_GE(taken, size_t{2} << 20);

  // A client offering the same bytes again every 20 ms, as a terminal client
  // would, while B is used and a new session comes up.
  for (int i = 0; i < 20; ++i) {
    auto w = c.call(++id, "pty.write", writeParams("A", "a", chunk), 10s);
    ASSERT_TRUE(w);
    EXPECT_EQ(errorCode(w), "pty_input_queue_full");
    std::this_thread::sleep_for(20ms);
  }
  std::vector<double> echoMs;
  for (int i = 0; i < 7; ++i) {
    std::string line = "echo-" + std::to_string(i);
    auto t0 = clk::now();
    ASSERT_TRUE(isOK(c.call(++id, "pty.write", writeParams("B", "b", line + "\n"), 10s)));
    ASSERT_NE(testsupport::ptyOutputUntil(c, "b", line, 5s).find(line), std::string::npos)
        << "B's echo stalled behind A";
    echoMs.push_back(ms(clk::now() - t0));
  }
  auto t0 = clk::now();
  auto fresh = c.call(++id, "pty.attach", attachParams("C", "c", "echo C-ready; sleep 600"), 5s);
  double attachMs = ms(clk::now() - t0);
  ASSERT_TRUE(isOK(fresh)) << "a new session's attach was not answered while A is stuck";
  EXPECT_NE(testsupport::ptyOutputUntil(c, "c", "C-ready", 5s).find("C-ready"), std::string::npos);

  // A itself still takes a resize and a close.
  t0 = clk::now();
  ASSERT_TRUE(isOK(c.call(++id, "pty.resize",
                          {{"session_id", "A"}, {"attachment_id", "a"}, {"client_attachment_token", "tok-a"},
                           {"cols", 100}, {"rows", 30}},
                          5s)));
  double resizeMs = ms(clk::now() - t0);
  t0 = clk::now();
  ASSERT_TRUE(isOK(c.call(++id, "pty.close", {{"session_id", "A"}}, 5s)));
  EXPECT_TRUE(c.waitFor([](const json::object& f) { return isExitOf(f, "a"); }, 10s)) << "A did not end after close";
  double closeMs = ms(clk::now() - t0);
  ASSERT_TRUE(isOK(c.call(++id, "pty.write", writeParams("B", "b", "after-close\n"))));
  EXPECT_NE(testsupport::ptyOutputUntil(c, "b", "after-close", 5s).find("after-close"), std::string::npos);

  // One line for the whole episode of refusals, not one per retry; the router kept
  // to the holder's window and the holder to the keeper's, so nothing below refused.
  std::string routerLog = readAll(d.routerDir() + "/daemon.log");
  EXPECT_EQ(countOf(routerLog, "ws pty input queue full session=A "), 1u) << routerLog;
  std::string holderLog = readAll(d.holderDir() + "/holder.log");
  EXPECT_EQ(countOf(holderLog, "input queue full"), 0u) << holderLog;

  std::sort(echoMs.begin(), echoMs.end());
  std::printf("[ figure ] with A backed up (%zu bytes taken): B echo median %.2f ms, max %.2f ms; "
              "new attach %.2f ms; resize of A %.2f ms; close of A to its exit %.2f ms\n",
              taken, echoMs[echoMs.size() / 2], echoMs.back(), attachMs, resizeMs, closeMs);
}

TEST(PersistentChain, AProgramThatEndsAtOnceShowsItsOutputAndExitEveryTime) {
  daemonEnv d;
  rpcClient c(YORBED_BIN, d.proxyArgs(), d.env);
  int id = 0;
  int failures = 0;
  std::string firstFailure;
  auto failed = [&](int i, const std::string& why) {
    if (failures++ == 0) firstFailure = "run " + std::to_string(i) + ": " + why;
  };
  for (int i = 0; i < 100; ++i) {
    std::string sid = "hi" + std::to_string(i), aid = "a" + std::to_string(i);
    auto r = c.call(++id, "pty.attach", attachParams(sid, aid, "echo hi"), 15s);
    if (!isOK(r)) {
      failed(i, r ? encodeJSON(*r) : "no answer");
      continue;
    }
    std::string out = testsupport::ptyOutputUntil(c, aid, "hi", 10s);
    if (out.find("hi") == std::string::npos) {
      failed(i, "no output: " + out);
      continue;
    }
    if (!c.waitFor([&](const json::object& f) { return isExitOf(f, aid); }, 10s)) failed(i, "no pty.exit");
  }
  EXPECT_EQ(failures, 0) << failures << " of 100 runs failed; first: " << firstFailure;
}
