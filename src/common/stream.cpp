/*
 * Moves bytes between descriptors or sockets and callers, with optional buffering on top. The
 * reader keeps its unread bytes between begin_ and end_ of a fixed buffer and hands them out
 * before it reports an end or error met while filling. The writer collects small pieces until they
 * would exceed its capacity, and after one failure it repeats that error for later calls. Both
 * hold references, so the source or sink must outlive them.
 */
#include "common/stream.h"

#include <cstring>

#include "common/fd.h"

namespace yorbe {

result<size_t> fdSource::read(char* buf, size_t n) { return readSome(fd_, buf, n); }

status fdSink::write(std::string_view data) { return writeAll(fd_, data); }

bufferedReader::bufferedReader(byteSource& src, size_t size) : src_(src), buf_(size, '\0') {}

bufferedReader::piece bufferedReader::readPiece() {
  // Counts bytes already searched, relative to begin_, so a refill does not search them again and
  // the move to the front leaves the count valid.
  size_t scanned = 0;
  for (;;) {
    if (end_ > begin_ + scanned) {
      const void* nl = std::memchr(buf_.data() + begin_ + scanned, '\n', end_ - begin_ - scanned);
      if (nl) {
        size_t len = static_cast<const char*>(nl) - (buf_.data() + begin_) + 1;
        std::string_view v(buf_.data() + begin_, len);
        begin_ += len;
        return {pieceStatus::line, v, {}};
      }
      scanned = end_ - begin_;
    }
    // With a buffer of 8, "abcdefghij\n" comes out as "abcdefgh" with bufferFull, then "ij\n" as a
    // line.
    if (end_ - begin_ == buf_.size()) {
      std::string_view v(buf_.data() + begin_, end_ - begin_);
      begin_ = end_ = 0;
      return {pieceStatus::bufferFull, v, {}};
    }
    // The unfinished last line travels with the eof or error status; later calls return the same
    // status with no bytes.
    if (eof_ || failed_) {
      std::string_view v(buf_.data() + begin_, end_ - begin_);
      begin_ = end_ = 0;
      if (failed_) return {pieceStatus::error, v, err_};
      return {pieceStatus::eof, v, {}};
    }
    // Make room at the end, then fill.
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    fill();
  }
}

void bufferedReader::fill() {
  auto r = src_.read(buf_.data() + end_, buf_.size() - end_);
  if (!r) {
    failed_ = true;
    err_ = r.error();
  } else if (*r == 0) {
    eof_ = true;
  } else {
    end_ += *r;
  }
}

result<size_t> bufferedReader::read(char* buf, size_t n) {
  // Buffered bytes are returned alone, even if fewer than n, so a short count does not mean end of
  // input.
  if (end_ > begin_) {
    size_t k = std::min(n, end_ - begin_);
    std::memcpy(buf, buf_.data() + begin_, k);
    begin_ += k;
    if (begin_ == end_) begin_ = end_ = 0;
    return k;
  }
  if (failed_) return std::unexpected(err_);
  if (eof_) return size_t{0};
  return src_.read(buf, n);
}

status bufferedReader::readFull(char* buf, size_t n) {
  while (n > 0) {
    // Requests at least as large as the buffer skip the refill and go straight into the caller's
    // memory.
    if (end_ == begin_ && n < buf_.size() && !eof_ && !failed_) {
      begin_ = end_ = 0;
      fill();
    }
    auto r = read(buf, n);
    if (!r) return std::unexpected(r.error());
    if (*r == 0) return fail("unexpected EOF");
    buf += *r;
    n -= *r;
  }
  return {};
}

bufferedWriter::bufferedWriter(byteSink& sink, size_t size) : sink_(sink), cap_(size) { buf_.reserve(size); }

status bufferedWriter::write(std::string_view data) {
  if (failed_) return std::unexpected(err_);
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return {};
  }
  // Older bytes must leave first to keep the order. At capacity 4096, 4000 held bytes plus 200 new
  // ones flush the 4000 and keep the 200.
  if (auto st = flush(); !st) return st;
  if (data.size() >= cap_) {
    auto st = sink_.write(data);
    if (!st) {
      failed_ = true;
      err_ = st.error();
    }
    return st;
  }
  buf_.append(data);
  return {};
}

status bufferedWriter::flush() {
  if (failed_) return std::unexpected(err_);
  if (buf_.empty()) return {};
  auto st = sink_.write(buf_);
  // Emptied even on failure: part of the data may already be out, and sending it again could
  // duplicate it.
  buf_.clear();
  if (!st) {
    failed_ = true;
    err_ = st.error();
  }
  return st;
}

}  // namespace yorbe

#include "common/socket.h"

namespace yorbe {

result<size_t> socketSource::read(char* buf, size_t n) { return socketRead(fd_, buf, n); }
status socketSink::write(std::string_view data) { return socketWriteAll(fd_, data); }

}  // namespace yorbe
