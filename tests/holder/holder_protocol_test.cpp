// The holder protocol's codec and its client, against a peer on a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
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
