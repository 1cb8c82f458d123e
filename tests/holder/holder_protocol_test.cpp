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

std::string controlFrame(const holderControl& c) { return frame(holderFrameControl, encodeHolderControl(c)); }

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
  full.Sessions = {{"a", 0, 0, 5, 80, 24}};
  const std::string want =
      R"({"id":9,"event":"exit","ok":true,"session_id":"s\"1","kind":1,"anonymous_id":18446744073709551615,)"
      R"("stream_id":4294967295,"cols":80,"rows":-1,"pid":12,"sessions":[{"session_id":"a","kind":0,)"
      R"("anonymous_id":0,"pid":5,"cols":80,"rows":24}]})";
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

TEST(HolderConnQueue, FullQueueClosesForOutputAndDropsTheRest) {
  holderConn c(3);
  for (int i = 0; i < 3; ++i) c.writeData(1, "x");
  EXPECT_FALSE(c.closed());
  c.writeData(1, "overflow");
  EXPECT_TRUE(c.closed());
  // Nothing is written once closed, not even what was queued.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  uniqueFd a(sv[0]), b(sv[1]);
  c.writeLoop(a.get());
  a.reset();
  char buf[16];
  EXPECT_EQ(::read(b.get(), buf, sizeof buf), 0);
}

TEST(HolderClient, RepliesByIdLateRepliesDroppedAndEventsApart) {
  peer p;
  std::vector<std::pair<uint32_t, std::string>> exits;
  holderClient c(std::move(p.client), nullptr,
                 [&](uint32_t stream, const std::string& session, int code) {
                   exits.emplace_back(stream, session + ":" + std::to_string(code));
                 },
                 200ms);
  // No reply: the request times out.
  auto slow = std::async(std::launch::async, [&] { return c.List(); });
  holderControl first = p.nextRequest();
  EXPECT_EQ(first.ID, 1u);
  EXPECT_EQ(first.Op, "list");
  auto r1 = slow.get();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().msg, "holder request timed out");

  // The late reply, an event that carries the next id, and then the real reply: only
  // the last one answers the second request.
  auto next = std::async(std::launch::async, [&] { return c.Attach("s", 0, 0, 3); });
  holderControl second = p.nextRequest();
  EXPECT_EQ(second.ID, 2u);
  holderControl late;
  late.ID = 1;
  late.Pid = 111;
  holderControl ev;
  ev.ID = 2;
  ev.Event = "exit";
  ev.StreamID = 3;
  ev.SessionID = "s";
  ev.Code = 4;
  holderControl reply;
  reply.ID = 2;
  reply.Pid = 222;  // neither "ok" nor "error": a success
  p.send(controlFrame(late) + controlFrame(ev) + controlFrame(reply));
  auto r2 = next.get();
  ASSERT_TRUE(r2) << r2.error().msg;
  EXPECT_EQ(r2->pid, 222);
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].second, "s:4");

  // An error reply fails with exactly its text.
  auto bad = std::async(std::launch::async, [&] { return c.Detach(9); });
  holderControl third = p.nextRequest();
  holderControl err;
  err.ID = third.ID;
  err.Error = "unknown op \"detach\"";
  p.send(controlFrame(err));
  auto r3 = bad.get();
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().msg, "unknown op \"detach\"");
}

TEST(HolderClient, ConnectionLossFailsPendingRequestsAndSignalsDown) {
  peer p;
  holderClient c(std::move(p.client), nullptr, nullptr);
  auto pending = std::async(std::launch::async, [&] { return c.Create("s", 0, 0, 80, 24, "", ""); });
  EXPECT_EQ(p.nextRequest().Op, "create");
  p.server.reset();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "holder connection closed");
  EXPECT_TRUE(c.down().waitFor(5s));
  // Later requests fail too, without waiting for a time-out.
  auto later = c.List();
  ASSERT_FALSE(later);
}

TEST(HolderBackend, ReplayBeforeTheReplyAndNothingAfterDetach) {
  peer p;
  auto backend = std::make_shared<holderBackend>(std::move(p.client));
  std::mutex mu;
  std::string got;
  std::vector<int> exitCodes;
  auto attach = std::async(std::launch::async, [&] {
    return backend->attachOrCreate(
        {0, "s1", 0}, 5, true, 80, 24, "", "",
        [&](std::string_view b) {
          std::lock_guard lk(mu);
          got.append(b);
        },
        [&](int code) {
          std::lock_guard lk(mu);
          exitCodes.push_back(code);
        });
  });
  holderControl req = p.nextRequest();
  ASSERT_EQ(req.Op, "attach");  // requireExisting: no "create" first
  EXPECT_EQ(req.StreamID, 5u);
  holderControl reply;
  reply.ID = req.ID;
  reply.OK = true;
  reply.Pid = 77;
  reply.Cols = 100;
  reply.Rows = 30;
  holderControl attached;
  attached.Event = "attached";
  attached.StreamID = 5;
  p.send(dataFrame(5, "replay-") + dataFrame(6, "other-stream") + frame(holderFrameData, "abc") +
         frame(9, "unknown type") + controlFrame(reply) + controlFrame(attached));
  auto r = attach.get();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->pid, 77);
  EXPECT_EQ(r->cols, 100);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, "replay-");  // delivered before attachOrCreate returned
  }

  // Input goes out as a data frame for the stream.
  ASSERT_TRUE(backend->input(5, "typed"));
  std::string payload;
  auto t = readHolderFrameInto(*p.reader, payload);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, holderFrameData);
  EXPECT_EQ(decodeHolderData(payload)->bytes, "typed");

  // After detach, late output and exit for the stream find nobody.
  auto det = std::async(std::launch::async, [&] { return backend->detach(5); });
  holderControl d = p.nextRequest();
  EXPECT_EQ(d.Op, "detach");
  holderControl ok;
  ok.ID = d.ID;
  ok.OK = true;
  holderControl ex;
  ex.Event = "exit";
  ex.StreamID = 5;
  ex.Code = 3;
  p.send(controlFrame(ok) + dataFrame(5, "late") + controlFrame(ex));
  ASSERT_TRUE(det.get());
  // A list round trip orders everything sent before it.
  auto lst = std::async(std::launch::async, [&] { return backend->list(); });
  holderControl l = p.nextRequest();
  holderControl lr;
  lr.ID = l.ID;
  lr.OK = true;
  lr.Sessions = {{"s1", 0, 0, 77, 100, 30}};
  p.send(controlFrame(lr));
  auto sessions = lst.get();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].Pid, 77);
  std::lock_guard lk(mu);
  EXPECT_EQ(got, "replay-");
  EXPECT_TRUE(exitCodes.empty());
}

TEST(HolderClient, CallbackMayCallBackIntoTheClient) {
  // An exit callback that detaches (as the hub may) must not wait for a reply that
  // only its own thread could read.
  peer p;
  std::atomic<holderClient*> self{nullptr};
  std::promise<void> detached;
  auto c = std::make_unique<holderClient>(std::move(p.client), nullptr,
                                          [&](uint32_t stream, const std::string&, int) {
                                            (void)self.load()->Detach(stream);
                                            detached.set_value();
                                          });
  self = c.get();
  holderControl ex;
  ex.Event = "exit";
  ex.StreamID = 8;
  p.send(controlFrame(ex));
  ASSERT_EQ(detached.get_future().wait_for(5s), std::future_status::ready);
  holderControl d = p.nextRequest();
  EXPECT_EQ(d.Op, "detach");
  EXPECT_EQ(d.StreamID, 8u);
}

TEST(DurationText, AsLogLinesShowIt) {
  using std::chrono::nanoseconds;
  struct row {
    long long ns;
    const char* want;
  } rows[] = {{0, "0s"},          {999, "999ns"},           {1500, "1.5µs"},         {412500000, "412.5ms"},
              {1000000000, "1s"}, {1500000000, "1.5s"},     {123000000000, "2m3s"}, {3600000000000, "1h0m0s"},
              {-2000000, "-2ms"}, {300000001, "300.000001ms"}};
  for (const auto& r : rows) EXPECT_EQ(formatDuration(nanoseconds(r.ns)), r.want) << r.ns;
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
