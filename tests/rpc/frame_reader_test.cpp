/*
 * Checks how newline-terminated frames are cut from a byte stream, how a read error ends the
 * server loop, and how events are written out as JSON lines. In-memory sources and a sink replace
 * the pipes: a source feeds a buffered reader, from which frames are taken one at a time, and the
 * sink collects what the frame writer emits for an exact comparison. The reader keeps its position
 * between calls, so the frame checks depend on their order.
 */
#include <gtest/gtest.h>

#include <deque>

#include "rpc/rpc_protocol.h"
#include "rpc/rpc_server.h"

using namespace yorbe;

namespace {

// Delivers the input in fixed-size reads, like a pipe that hands over small pieces.
class chunkedSource : public byteSource {
 public:
  chunkedSource(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  result<size_t> read(char* buf, size_t n) override {
    // The smallest of buffer room, chunk size and remaining data; once the data is used up this is
    // 0, which the reader takes as end of input.
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class failingSource : public byteSource {
 public:
  result<size_t> read(char*, size_t) override { return fail("read /dev/x: input/output error"); }
};

class stringSink : public byteSink {
 public:
  status write(std::string_view d) override {
    out += d;
    return {};
  }
  std::string out;
};

}  // namespace

TEST(FrameReader, LimitIsInclusiveOfTheNewlineAcrossBufferBoundaries) {
  // Buffer of 8 bytes and a limit of 20: lines span several buffer fills.
  for (size_t chunk : {1, 3, 8, 64}) {
    // With a limit of 20, 19 letters plus the newline just fit, while 20 letters plus the newline
    // make 21 bytes and are refused.
    std::string in = std::string(19, 'a') + "\n" + std::string(20, 'b') + "\n" + "cc\n" + std::string(50, 'd');
    chunkedSource src(in, chunk);
    bufferedReader r(src, 8);
    auto f1 = readRPCFrame(r, 20);
    EXPECT_EQ(f1.bytes, std::string(19, 'a') + "\n") << chunk;
    auto f2 = readRPCFrame(r, 20);
    EXPECT_TRUE(f2.oversize) << chunk;
    EXPECT_TRUE(f2.bytes.empty());
    // The refused line is skipped up to its newline, so the next call starts cleanly at "cc".
    auto f3 = readRPCFrame(r, 20);
    EXPECT_EQ(f3.bytes, "cc\n") << chunk;
    auto f4 = readRPCFrame(r, 20);  // over-long final line without LF
    EXPECT_TRUE(f4.oversize) << chunk;
    auto f5 = readRPCFrame(r, 20);
    EXPECT_TRUE(f5.eof) << chunk;
  }
}

TEST(FrameReader, ReadErrorsStopTheLoopAndAreReturned) {
  failingSource src;
  stringSink sink;
  bufferedReader r(src);
  stdioFrameWriter w(sink);
  auto st = runRPCServerWithReader(r, w, nullptr, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "read /dev/x: input/output error");
  EXPECT_EQ(sink.out, "");
}

TEST(FrameWriter, EventsCarryOnlyNonEmptyFieldsInOrder) {
  stringSink sink;
  stdioFrameWriter w(sink);
  rpcEvent e;
  e.Event = "pty.data";
  e.SessionID = "s";
  e.AttachmentID = "a";
  e.AttachmentToken = "t";
  // The explicit length keeps the NUL bytes: 68 69 00 encodes to "aGkA" and ff 00 to "/wA=".
  std::string payload("hi\x00\xff\x00", 5);
  e.DataBytes = payload;
  ASSERT_TRUE(w.writeEvent(e));
  rpcEvent f;
  f.Event = "fs.watch.event";
  f.WatchID = "w-0";
  ASSERT_TRUE(w.writeEvent(f));
  EXPECT_EQ(sink.out,
            "{\"event\":\"pty.data\",\"session_id\":\"s\",\"attachment_id\":\"a\",\"attachment_token\":\"t\","
            "\"data_base64\":\"aGkA/wA=\"}\n"
            "{\"event\":\"fs.watch.event\",\"watch_id\":\"w-0\"}\n");
}
