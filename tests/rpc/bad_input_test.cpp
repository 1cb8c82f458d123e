// Values that C interfaces would silently cut short at a NUL byte are refused instead of
// acting on a different, shorter path, name or argument.
#include <filesystem>
#include <fstream>

#include "rpc_fixture.h"
#include "support/process.h"

using rpctest::jsonStr;
using rpctest::rpcFixture;

namespace {

using BadInput = rpcFixture;

TEST_F(BadInput, EmbeddedNULNeverReachesTheSystem) {
  testsupport::tempDir dir;
  std::filesystem::create_directory(dir / "d");
  { std::ofstream(dir / "d/file") << "x"; }
  const std::string nul("\0", 1);
  rpctest::tcpPeer peer("127.0.0.1", rpctest::echoHandler);
  struct tc {
    const char* method;
    std::string params;
    const char* code;
  };
  const tc cases[] = {
      {"fs.listdir", "{\"path\":" + jsonStr(dir / "d" + nul + "/../..") + "}", "read_failed"},
      {"fs.watch.start", "{\"path\":" + jsonStr(dir / "d" + nul + "x") + "}", "watch_failed"},
      {"git.exec", "{\"cwd\":" + jsonStr(dir / "d" + nul + "x") + ",\"args\":[\"--version\"]}", "git_exec_failed"},
      {"git.exec", "{\"cwd\":" + jsonStr(dir / "d") + ",\"args\":[" + jsonStr("--version" + nul + "x") + "]}",
       "git_exec_failed"},
      {"proxy.open", "{\"host\":" + jsonStr("127.0.0.1" + nul + "x") + ",\"port\":" + std::to_string(peer.port()) + "}",
       "open_failed"},
      {"proxy.open", "{\"host\":" + jsonStr("::1" + nul) + ",\"port\":" + std::to_string(peer.port()) + "}",
       "open_failed"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.params);
    EXPECT_EQ(r.code(), c.code) << c.method << " " << c.params;
  }
  // The same values without the NUL work.
  EXPECT_TRUE(call("fs.listdir", "{\"path\":" + jsonStr(dir / "d") + "}").ok());
  EXPECT_TRUE(call("proxy.open", "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(peer.port()) + "}").ok());
  for (int i = 0; i < 200 && peer.accepted() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(peer.accepted(), 1);  // only the clean open reached the peer
}

}  // namespace
