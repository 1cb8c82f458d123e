// The holder protocol's codec and its client, against a peer on a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "common/socket.h"
#include "common/strings.h"
#include "holder/holder_client.h"
#include "holder/holder_protocol.h"

using namespace yorbe;
using namespace std::chrono_literals;

namespace {

class stringSink : public byteSink {
 public:
  status write(std::string_view d) override {
    writes.emplace_back(d);
    all.append(d);
    return {};
  }
  std::vector<std::string> writes;
  std::string all;
};

class stringSource : public byteSource {
 public:
  explicit stringSource(std::string s) : s_(std::move(s)) {}
  result<size_t> read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    reads += k;
    return k;
  }
  size_t reads = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
};

std::string hexOf(std::string_view s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

std::string frame(uint8_t type, std::string_view payload) {
  stringSink s;
  (void)writeHolderFrame(s, type, payload);
  return s.all;
}

std::string dataFrame(uint32_t stream, std::string_view bytes) {
  stringSink s;
  (void)writeHolderData(s, stream, bytes);
  return s.all;
}

// The server end of a socket pair: reads frames, writes what the test says.
struct peer {
  peer() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client.reset(sv[0]);
    server.reset(sv[1]);
    src = std::make_unique<socketSource>(server.get());
    reader = std::make_unique<bufferedReader>(*src, 65536);
  }
  holderControl nextRequest() {
    std::string payload;
    for (;;) {
      auto t = readHolderFrameInto(*reader, payload);
      if (!t) return {};
      if (*t == holderFrameControl) return *decodeHolderControl(payload);
    }
  }
  void send(const std::string& bytes) { (void)socketWriteAll(server.get(), bytes); }

  uniqueFd client, server;
  std::unique_ptr<socketSource> src;
  std::unique_ptr<bufferedReader> reader;
};

}  // namespace

TEST(HolderFrames, WireFormat) {
  EXPECT_EQ(hexOf(dataFrame(7, "hi")), "02000000060000000768" "69");
  holderControl list;
  list.ID = 3;
  list.Op = "list";
  EXPECT_EQ(encodeHolderControl(list), R"({"id":3,"op":"list"})");

  // Keys in their fixed order; zero and empty values left out, an exit code 0 too.
  holderControl full;
  full.ID = 9;
  full.Event = "exit";
  full.OK = true;
  full.SessionID = "s\"1";
  full.Kind = 1;
  full.AnonymousID = 18446744073709551615ull;
  full.StreamID = 4294967295u;
  full.Cols = 80;
  full.Rows = -1;
  full.Pid = 12;
  // The holder's list adds the bytes recorded; a keeper's meta record has none.
  full.Sessions = {{"a", 0, 0, 5, 80, 24}, {"b", 0, 0, 6, 90, 30, 123456789012}};
  const std::string want =
      R"({"id":9,"event":"exit","ok":true,"session_id":"s\"1","kind":1,"anonymous_id":18446744073709551615,)"
      R"("stream_id":4294967295,"cols":80,"rows":-1,"pid":12,"sessions":[{"session_id":"a","kind":0,)"
      R"("anonymous_id":0,"pid":5,"cols":80,"rows":24},{"session_id":"b","kind":0,"anonymous_id":0,"pid":6,)"
      R"("cols":90,"rows":30,"recorded_bytes":123456789012}]})";
  EXPECT_EQ(encodeHolderControl(full), want);
  auto back = decodeHolderControl(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeHolderControl(*back), want);

  // A control frame is the header and the payload, as two writes; empty payloads
  // are one write.
  stringSink s;
  ASSERT_TRUE(writeHolderControl(s, list));
  EXPECT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(hexOf(s.writes[0]), "0100000014");
  stringSink empty;
  ASSERT_TRUE(writeHolderFrame(empty, holderFrameData, ""));
  EXPECT_EQ(empty.writes.size(), 1u);
}

TEST(HolderFrames, OpAndEventNamesAreTheOnesEveryBuildSpeaks) {
  // Holders, keepers and routers of different builds talk to each other: these
  // names are fixed on the wire.
  struct opRow {
    holderOp op;
    const char* wire;
  } ops[] = {
      {holderOp::create, "create"}, {holderOp::attach, "attach"}, {holderOp::detach, "detach"},
      {holderOp::resize, "resize"}, {holderOp::close, "close"},   {holderOp::list, "list"},
      {holderOp::hold, "hold"},     {holderOp::release, "release"},
  };
  for (const auto& r : ops) {
    EXPECT_EQ(holderOpName(r.op), r.wire);
    EXPECT_EQ(holderOpNamed(r.wire), r.op) << r.wire;
    holderControl c = holderRequest(r.op);
    c.ID = 1;
    EXPECT_EQ(encodeHolderControl(c), std::string(R"({"id":1,"op":")") + r.wire + "\"}");
  }
  struct eventRow {
    holderEvent ev;
    const char* wire;
  } events[] = {{holderEvent::attached, "attached"}, {holderEvent::exit, "exit"}, {holderEvent::input, "input"}};
  for (const auto& r : events) {
    EXPECT_EQ(holderEventName(r.ev), r.wire);
    EXPECT_EQ(holderEventNamed(r.wire), r.ev) << r.wire;
    EXPECT_EQ(encodeHolderControl(holderEventRecord(r.ev, 7)),
              std::string(R"({"event":")") + r.wire + R"(","stream_id":7})");
  }
  // A reply has no event; names outside the table (case counts) are unknown.
  EXPECT_EQ(holderEventNamed(""), holderEvent::none);
  for (const char* other : {"Attach", "launch", " list", ""}) EXPECT_EQ(holderOpNamed(other), holderOp::unknown) << other;
  for (const char* other : {"Exit", "detached"}) EXPECT_EQ(holderEventNamed(other), holderEvent::unknown) << other;
}

TEST(HolderFrames, LimitsAndBadPayloads) {
  // Writers refuse an oversized payload without writing anything.
  stringSink s;
  auto st = writeHolderData(s, 1, std::string(holderMaxFramePayload - 3, 'x'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "holder frame payload too large: 8388609");
  EXPECT_TRUE(s.all.empty());
  EXPECT_TRUE(writeHolderData(s, 1, std::string(holderMaxFramePayload - 4, 'x')));

  // A reader refuses a header one byte over the limit before reading any payload.
  std::string over = std::string("\x02\x00\x80\x00\x01", 5) + std::string(64, 'p');
  stringSource src(over);
  bufferedReader r(src, 5);
  std::string payload;
  auto t = readHolderFrameInto(r, payload);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().msg, "holder frame length 8388609 exceeds max 8388608");
  EXPECT_EQ(src.reads, 5u);

  // Short data payloads fail to decode; a cut-off frame is an error.
  auto d = decodeHolderData("abc");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().msg, "holder data frame too short: 3");
  stringSource cut(frame(holderFrameControl, "{\"id\":1}").substr(0, 8));
  bufferedReader rc(cut);
  EXPECT_FALSE(readHolderFrameInto(rc, payload));

  // Control records: wrong types fail, unknown keys are ignored, absent keys are zero.
  for (const char* bad : {"[]", "{\"id\":-1}", "{\"kind\":256}", "{\"ok\":1}", "{\"sessions\":{}}", "{\"cols\":\"80\"}",
                          "not json"})
    EXPECT_FALSE(decodeHolderControl(bad)) << bad;
  auto c = decodeHolderControl(R"({"id":2,"extra":[1,2],"error":""})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, 2u);
  EXPECT_FALSE(c->OK);

  // Kind 1 names an anonymous session; anything else the shared one, without its id.
  holderControl k;
  k.SessionID = "s";
  k.AnonymousID = 5;
  for (uint8_t kind : {0, 1, 7}) {
    k.Kind = kind;
    auto key = holderKeyFor(k);
    EXPECT_EQ(key.kind, kind == 1 ? wsPTYSessionAnonymous : wsPTYSessionPersistent);
    EXPECT_EQ(key.anonymousID, kind == 1 ? 5u : 0u);
  }
}

TEST(HolderConnQueue, OutputOfAStreamFoldsAndAFullQueueClosesForOutput) {
  // Queued output of one stream joins the last frame up to 32 KiB; another stream,
  // a control frame or a full frame starts a new one.
  holderConn c(5);
  c.writeData(1, "a");
  c.writeData(1, "b");
  c.writeData(2, "c");
  holderControl ev;
  ev.Event = "attached";
  c.writeControl(ev);
  c.writeData(2, "d");
  c.writeData(2, std::string(holderDataFoldBytes, 'e'));
  EXPECT_FALSE(c.closed());
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd a(sv[0]), b(sv[1]);
  std::thread writer([&] { c.writeLoop(a.get()); });
  socketSource src(b.get());
  bufferedReader r(src);
  std::vector<std::string> got;
  std::string payload;
  for (int i = 0; i < 5; ++i) {
    auto t = readHolderFrameInto(r, payload);
    ASSERT_TRUE(t);
    if (*t == holderFrameControl) {
      got.push_back("control");
    } else {
      auto d = decodeHolderData(payload);
      got.push_back(std::to_string(d->streamID) + ":" + std::string(d->bytes.substr(0, 3)) + "/" +
                    std::to_string(d->bytes.size()));
    }
  }
  c.close();
  writer.join();
  EXPECT_EQ(got, (std::vector<std::string>{"1:ab/2", "2:c/1", "control", "2:d/1", "2:eee/32768"}));

  // A queue that is full closes the connection for output; nothing more is written,
  // not even what was queued.
  holderConn full(3);
  for (uint32_t i = 0; i < 3; ++i) full.writeData(i, "x");
  EXPECT_FALSE(full.closed());
  full.writeData(9, "overflow");
  EXPECT_TRUE(full.closed());
  int sv2[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  uniqueFd a2(sv2[0]), b2(sv2[1]);
  full.writeLoop(a2.get());
  a2.reset();
  char buf[16];
  EXPECT_EQ(::read(b2.get(), buf, sizeof buf), 0);
}

TEST(HolderConnQueue, OneLaggingStreamLosesOnlyItsOwnOutput) {
  holderConn c(4);
  std::vector<std::string> cuts;
  c.onCut([&](const std::string& why) { cuts.push_back(why); });
  holderControl ctl;
  ctl.Event = "attached";
  ctl.StreamID = 2;
  EXPECT_TRUE(c.offerData(1, std::string(holderDataFoldBytes, 'a')));
  c.writeControl(ctl);
  EXPECT_TRUE(c.offerData(2, "b"));
  EXPECT_TRUE(c.offerData(1, std::string(holderDataFoldBytes, 'c')));
  // Full: refused, and the connection stays open.
  EXPECT_FALSE(c.offerData(1, "d"));
  EXPECT_FALSE(c.closed());
  EXPECT_TRUE(cuts.empty());
  // Stream 1's output goes; the hook runs once everything before it is written,
  // and what it queues follows.
  EXPECT_EQ(c.dropData(1), 2 * holderDataFoldBytes);
  EXPECT_EQ(c.dropData(1), 0u);
  std::atomic<bool> ran{false};
  EXPECT_TRUE(c.enqueueHook([&] {
    ran = true;
    c.writeData(1, "again");
  }));
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd a(sv[0]), b(sv[1]);
  std::thread writer([&] { c.writeLoop(a.get()); });
  socketSource src(b.get());
  bufferedReader r(src);
  std::vector<std::string> got;
  std::string payload;
  for (int i = 0; i < 3; ++i) {
    auto t = readHolderFrameInto(r, payload);
    ASSERT_TRUE(t);
    if (*t == holderFrameControl) {
      got.push_back("control");
    } else {
      auto d = decodeHolderData(payload);
      got.push_back(std::to_string(d->streamID) + ":" + std::string(d->bytes));
    }
  }
  c.close();
  writer.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(got, (std::vector<std::string>{"control", "2:b", "1:again"}));
  EXPECT_TRUE(cuts.empty());  // a plain close is not a cut

  // A full queue for writeData or a control frame cuts the connection, said once.
  holderConn full(1);
  full.onCut([&](const std::string& why) { cuts.push_back(why); });
  full.writeData(1, "x");
  full.writeData(2, "y");
  full.writeControl(ctl);
  EXPECT_TRUE(full.closed());
  EXPECT_EQ(cuts, (std::vector<std::string>{"its queue of 1 frames is full"}));
  EXPECT_FALSE(full.enqueueHook([] {}));
}

TEST(HolderConnQueue, WritesAreLimitedButTheReaderMayWaitForever) {
  // The write loop and the connection's reader share the socket: a router that
  // says nothing for a while must not lose its holder.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd a(sv[0]), b(sv[1]);
  holderConn c;
  std::thread writer([&] { c.writeLoop(a.get()); });
  c.writeData(3, "x");
  char buf[16];
  ASSERT_GT(::read(b.get(), buf, sizeof buf), 0);  // the loop has started and written
  timeval rcv{}, snd{};
  socklen_t len = sizeof rcv;
  ASSERT_EQ(::getsockopt(a.get(), SOL_SOCKET, SO_RCVTIMEO, &rcv, &len), 0);
  len = sizeof snd;
  ASSERT_EQ(::getsockopt(a.get(), SOL_SOCKET, SO_SNDTIMEO, &snd, &len), 0);
  EXPECT_EQ(rcv.tv_sec, 0);
  EXPECT_EQ(rcv.tv_usec, 0);
  EXPECT_EQ(snd.tv_sec, 30);
  c.close();
  writer.join();
}

// A session's reader waits while the connection holds more than holderConnRoomBytes
// of output, goes on as soon as the peer has taken enough, and stops waiting for a
// peer that takes nothing (once per stall, not once per chunk).
TEST(HolderConnQueue, OutputWaitsForRoomButNotForAPeerThatTakesNothing) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd a(sv[0]), b(sv[1]);
  holderConn c;
  std::thread writer([&] { c.writeLoop(a.get()); });
  const std::string chunk(holderDataFoldBytes, 'o');
  auto fill = [&] {
    for (size_t queued = 0; queued < holderConnRoomBytes + (1u << 20); queued += chunk.size())
      ASSERT_TRUE(c.offerData(1, chunk));
  };
  EXPECT_TRUE(c.waitForRoom());  // nothing queued
  fill();

  // The peer starts reading a little later: the wait ends with room.
  std::atomic<size_t> read{0};
  std::atomic<bool> reading{true};
  auto startedWaiting = std::chrono::steady_clock::now();
  std::thread peer([&] {
    std::this_thread::sleep_for(100ms);
    std::vector<char> buf(1 << 16);
    while (reading) {
      ssize_t n = ::read(b.get(), buf.data(), buf.size());
      if (n <= 0) break;
      read += static_cast<size_t>(n);
      if (read > 4u << 20) break;  // then it takes nothing more
    }
  });
  EXPECT_TRUE(c.waitForRoom());
  EXPECT_GE(std::chrono::steady_clock::now() - startedWaiting, 100ms) << "it did not wait for the peer";
  EXPECT_GT(read.load(), 0u);
  peer.join();

  // A peer that takes nothing: one wait runs out, later ones give up at once.
  fill();
  EXPECT_FALSE(c.waitForRoom());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.waitForRoom());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, holderConnRoomWait / 2) << "waited again for a stalled peer";

  // Once the peer takes the output again the connection waits as before.
  std::thread drain([&] {
    std::vector<char> buf(1 << 16);
    while (::read(b.get(), buf.data(), buf.size()) > 0) {
    }
  });
  bool room = false;
  for (int i = 0; i < 200 && !(room = c.waitForRoom()); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(room);
  c.close();
  writer.join();
  ::shutdown(b.get(), SHUT_RDWR);
  drain.join();
}

// Output that is already read when the client comes to it reaches the callback in
// one piece per stream run, never across another stream's output or an event, and
// every byte in order; a frame larger than the read buffer and a run larger than one
// delivery come through whole too, and a malformed frame is skipped.
TEST(HolderClientRead, BufferedOutputIsJoinedPerStreamInOrder) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd holderSide(sv[0]);
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // ("out N" | "exit N", bytes)
  std::promise<void> ended;
  holderClient c(
      uniqueFd(sv[1]),
      [&](uint32_t stream, std::string_view b) {
        std::lock_guard lk(mu);
        seen.emplace_back("out " + std::to_string(stream), std::string(b));
      },
      [&](uint32_t stream, const std::string&, int) {
        std::lock_guard lk(mu);
        seen.emplace_back("exit " + std::to_string(stream), "");
      });

  std::string big(300 * 1024, 'B');  // more than the client's read buffer
  std::string run;                    // many frames, more than one delivery holds
  for (int i = 0; i < 200; ++i) run += std::string(1000, static_cast<char>('a' + i % 26));
  std::string blob;
  auto data = [&](uint32_t s, std::string_view b) { ASSERT_TRUE(appendHolderDataFrame(blob, s, b)); };
  data(1, "ab");
  data(1, "cd");
  data(2, "xy");
  data(1, "ef");
  holderControl exit;
  exit.Event = "exit";
  exit.StreamID = 1;
  stringSink ev;
  ASSERT_TRUE(writeHolderControl(ev, exit));
  blob += ev.all;
  data(1, "gh");
  blob += std::string("\x02\x00\x00\x00\x03zzz", 8);  // a data payload too short for a stream id
  data(1, "ij");
  data(3, big);
  for (size_t i = 0; i < run.size(); i += 1000) data(4, std::string_view(run).substr(i, 1000));
  ASSERT_TRUE(socketWriteAll(holderSide.get(), blob));

  const size_t wantTotal = 2 + 2 + 2 + 2 + 2 + 2 + big.size() + run.size();
  auto delivered = [&] {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& [k, b] : seen) n += b.size();
    return n;
  };
  for (int i = 0; i < 500 && delivered() < wantTotal; ++i) std::this_thread::sleep_for(10ms);
  holderSide.reset();
  c.Close();

  std::lock_guard lk(mu);
  // Consecutive pieces of one stream, merged, give the streams' bytes in order.
  std::vector<std::pair<std::string, std::string>> merged;
  size_t runPieces = 0;
  for (auto& [k, b] : seen) {
    if (k == "out 4") ++runPieces;
    if (!merged.empty() && merged.back().first == k && k.rfind("out", 0) == 0)
      merged.back().second += b;
    else
      merged.emplace_back(k, b);
  }
  std::vector<std::pair<std::string, std::string>> want = {
      {"out 1", "abcd"}, {"out 2", "xy"}, {"out 1", "ef"}, {"exit 1", ""},
      {"out 1", "ghij"}, {"out 3", big},  {"out 4", run},
  };
  EXPECT_EQ(merged, want);
  // Already read together, so handed on together: one piece for "ab"+"cd", and the
  // 200 frames of stream 4 in a few pieces rather than 200.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), std::make_pair(std::string("out 1"), std::string("abcd")));
  EXPECT_GE(runPieces, 2u);
  EXPECT_LE(runPieces, 50u);
}
