// The input path with real PTYs: pastes, the all-or-nothing queue, and input of
// attachments that were replaced.
#include <gtest/gtest.h>

#include <filesystem>

#include "hub_fixture.h"

using namespace yorbe;
using namespace hubtest;

namespace {

std::string pattern(char tag, size_t bytes) {
  std::string s;
  s.reserve(bytes + 16);
  for (int i = 0; s.size() < bytes; ++i) {
    char line[24];
    std::snprintf(line, sizeof line, "%c%08d\n", tag, i);
    s += line;
  }
  s.resize(bytes);
  return s;
}

size_t queued(const std::shared_ptr<wsPTYHub>& hub, const std::string& sid) {
  return wsPTYHubTesting::probeSession(*hub, {wsPTYSessionPersistent, sid, 0}).inputQueued;
}

// Waits until the input task is stuck on a child that does not read.
size_t waitStableQueue(const std::shared_ptr<wsPTYHub>& hub, const std::string& sid) {
  size_t last = SIZE_MAX;
  for (int i = 0; i < 200; ++i) {
    size_t n = queued(hub, sid);
    if (n == last) return n;
    last = n;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

}  // namespace

TEST(HubInput, ConcurrentPastesArriveWholeAndContiguous) {
  testsupport::tempDir d;
  std::string out = d / "out";
  auto hub = makeHub();
  auto a = mustAttach(hub, "paste", "a", 80, 24, "stty raw -echo; echo READY; cat > " + out);
  reader ra(a.attachment);
  auto b = mustAttach(hub, "paste", "b");
  reader rb(b.attachment);
  ASSERT_TRUE(ra.waitData("READY"));
  const std::string pa = pattern('a', 1 << 20), pb = pattern('b', 1 << 20);
  auto resA = inputOutcome::notFound, resB = inputOutcome::notFound;
  std::thread ta([&] { resA = hub->writeInput(a.attachment, pa); });
  std::thread tb([&] { resB = hub->writeInput(b.attachment, pb); });
  ta.join();
  tb.join();
  EXPECT_EQ(resA, inputOutcome::accepted);
  EXPECT_EQ(resB, inputOutcome::accepted);
  ASSERT_TRUE(waitFor([&] {
    std::error_code ec;
    return std::filesystem::file_size(out, ec) == pa.size() + pb.size();
  }, 30s));
  auto got = readFile(out);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == pa + pb || *got == pb + pa) << "pastes interleaved or damaged";
  shutdown(hub);
}

TEST(HubInput, FullQueueRefusesTheWholeWrite) {
  std::vector<std::string> log;
  std::mutex logMu;
  auto hub = makeHub({}, &log, &logMu);
  auto a = mustAttach(hub, "q", "a", 80, 24, "stty raw -echo; echo READY; sleep 30");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("READY"));
  // Fill the queue; the child never reads, so the input task soon blocks.
  EXPECT_EQ(hub->writeInput(a.attachment, pattern('x', 256 * wsPTYInputChunkBytes)), inputOutcome::accepted);
  size_t waiting = waitStableQueue(hub, "q");
  ASSERT_GT(waiting, 200u);
  size_t room = wsPTYInputQueueCapacity - waiting;
  // One chunk more than there is room for: nothing is queued.
  EXPECT_EQ(hub->writeInput(a.attachment, std::string((room + 1) * wsPTYInputChunkBytes, 'y')), inputOutcome::queueFull);
  EXPECT_EQ(queued(hub, "q"), waiting);
  // Exactly the room left fits.
  if (room > 0) {
    EXPECT_EQ(hub->writeInput(a.attachment, std::string(room * wsPTYInputChunkBytes, 'z')), inputOutcome::accepted);
  }
  EXPECT_EQ(queued(hub, "q"), wsPTYInputQueueCapacity);
  EXPECT_EQ(hub->writeInput(a.attachment, "1"), inputOutcome::queueFull);
  EXPECT_EQ(hub->writeInput(a.attachment, ""), inputOutcome::accepted);
  {
    std::lock_guard lk(logMu);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ws pty input queue full session=q attachment=a\n");
  }
  // Closing wakes the blocked input task; a finished session refuses input.
  EXPECT_TRUE(hub->closeSessionByID("q"));
  ASSERT_TRUE(a.done->waitFor(10s));
  EXPECT_EQ(hub->writeInput(a.attachment, "x"), inputOutcome::notFound);
  EXPECT_EQ(hub->writeInput(a.attachment, ""), inputOutcome::notFound);
  shutdown(hub);
}

TEST(HubInput, ChunksAreAtMost16KiB) {
  testsupport::tempDir d;
  auto hub = makeHub();
  auto a = mustAttach(hub, "c", "a", 80, 24, "stty raw -echo; echo READY; sleep 30");
  reader r(a.attachment);
  ASSERT_TRUE(r.waitData("READY"));
  // Block the input task first, then look at what a 16,385-byte write queues.
  EXPECT_EQ(hub->writeInput(a.attachment, std::string(40 * wsPTYInputChunkBytes, 'x')), inputOutcome::accepted);
  size_t before = waitStableQueue(hub, "c");
  EXPECT_EQ(hub->writeInput(a.attachment, std::string(wsPTYInputChunkBytes + 1, 'y')), inputOutcome::accepted);
  ASSERT_EQ(queued(hub, "c"), before + 2);
  auto chunks = wsPTYHubTesting::takeQueuedInput(*hub, {wsPTYSessionPersistent, "c", 0});
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks[chunks.size() - 2].payload.size(), wsPTYInputChunkBytes);
  EXPECT_EQ(chunks.back().payload.size(), 1u);
  EXPECT_EQ(chunks.back().attachmentID, "a");
  shutdown(hub);
}

TEST(HubInput, InputOfAReplacedAttachmentIsDiscarded) {
  testsupport::tempDir d;
  std::string out = d / "out";
  auto hub = makeHub();
  auto a = mustAttach(hub, "r", "x", 80, 24,
                      "stty raw -echo; echo READY; sleep 2; cat > " + out);
  reader ra(a.attachment);
  ASSERT_TRUE(ra.waitData("READY"));
  // Nothing reads the terminal for two seconds: the big paste stays mostly queued.
  const std::string big = pattern('a', 2 << 20);
  EXPECT_EQ(hub->writeInput(a.attachment, big), inputOutcome::accepted);
  size_t waiting = waitStableQueue(hub, "r");
  ASSERT_GT(waiting, 100u);
  auto b = mustAttach(hub, "r", "x");  // replaces the first attachment
  EXPECT_EQ(hub->writeInput(b.attachment, "END-OF-TEST"), inputOutcome::accepted);
  ASSERT_TRUE(waitFor([&] {
    auto got = readFile(out);
    return got && got->ends_with("END-OF-TEST");
  }, 20s));
  auto got = readFile(out);
  // At most the chunk the task was writing (and what the terminal buffered) got through.
  EXPECT_LT(got->size(), 8 * wsPTYInputChunkBytes);
  EXPECT_TRUE(big.starts_with(got->substr(0, got->size() - 11)));
  EXPECT_EQ(queued(hub, "r"), 0u);
  shutdown(hub);
}
