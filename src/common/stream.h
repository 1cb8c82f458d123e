// Byte streams: a buffered reader that hands out line pieces, and a buffered writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

// Where bytes come from. read returns 0 at end of input.
class byteSource {
 public:
  virtual ~byteSource() = default;
  virtual result<size_t> read(char* buf, size_t n) = 0;
};

class byteSink {
 public:
  virtual ~byteSink() = default;
  virtual status write(std::string_view data) = 0;
};

class fdSource : public byteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

class fdSink : public byteSink {
 public:
  explicit fdSink(int fd) : fd_(fd) {}
  status write(std::string_view data) override;

 private:
  int fd_;
};

enum class pieceStatus { line, bufferFull, eof, error };

// A reader with a fixed buffer. readPiece returns bytes up to and including the next
// LF, or the whole buffer when it fills without one ("buffer full"), or what is left
// at end of input.
class bufferedReader {
 public:
  bufferedReader(byteSource& src, size_t size = 65536);

  struct piece {
    pieceStatus st;
    std::string_view bytes;  // valid until the next call
    error err;
  };
  piece readPiece();
  // Plain read of buffered bytes first, then the source.
  result<size_t> read(char* buf, size_t n);
  // Exactly n bytes. Small reads refill the buffer with as much as the source has,
  // so a run of small records costs one system call per buffer, not per record.
  // Running out early is an error ("unexpected EOF" when the input just ended).
  status readFull(char* buf, size_t n);
  size_t buffered() const { return end_ - begin_; }
  size_t size() const { return buf_.size(); }

 private:
  // Reads what the source has into the free room after the buffered bytes.
  void fill();

  byteSource& src_;
  std::string buf_;
  size_t begin_ = 0, end_ = 0;
  bool eof_ = false;
  error err_;
  bool failed_ = false;
};

// Buffers writes; flush pushes them out.
class bufferedWriter {
 public:
  bufferedWriter(byteSink& sink, size_t size = 4096);
  status write(std::string_view data);
  status flush();

 private:
  byteSink& sink_;
  std::string buf_;
  size_t cap_;
  error err_;
  bool failed_ = false;
};

}  // namespace yorbe

namespace yorbe {

// Socket ends whose time limits (SO_RCVTIMEO/SO_SNDTIMEO) read as "i/o timeout".
class socketSource : public byteSource {
 public:
  explicit socketSource(int fd) : fd_(fd) {}
  result<size_t> read(char* buf, size_t n) override;

 private:
  int fd_;
};

class socketSink : public byteSink {
 public:
  explicit socketSink(int fd) : fd_(fd) {}
  status write(std::string_view data) override;

 private:
  int fd_;
};

}  // namespace yorbe
