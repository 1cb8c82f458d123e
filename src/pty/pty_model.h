// The terminal model: an xterm-compatible emulator that records what a session's
// program drew (two screens, main-screen scrollback, cursor, modes), so that a client
// attaching later can be sent a replay that redraws it.
//
// This header is the face the hub uses. The model is not thread-safe; the hub calls
// it under the session's record lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

// States of a DEC private mode, as DECRQM reports them.
enum class modeState : uint8_t { notRecognized = 0, set = 1, reset = 2, permanentlySet = 3, permanentlyReset = 4 };

class ptyModel {
 public:
  // Replay mode: answers to terminal queries are discarded, so writing never blocks.
  // Sizes are clamped to 1..65535.
  ptyModel(int cols, int rows);
  ~ptyModel();
  ptyModel(const ptyModel&) = delete;
  ptyModel& operator=(const ptyModel&) = delete;

  // Feeds output bytes; sequences may be split anywhere across calls. Ignored after close.
  void write(std::string_view bytes);
  void resize(int cols, int rows);
  void close();
  bool closed() const;

  // Maximum number of main-screen scrollback lines; shrinking keeps the newest.
  void setScrollbackCap(size_t lines);
  size_t scrollbackCap() const;
  size_t scrollbackLines() const;

  int cols() const;
  int rows() const;
  bool altScreenActive() const;
  int cursorCol() const;  // 0-based
  int cursorRow() const;  // 0-based
  bool cursorHidden() const;
  modeState decMode(int mode) const;

  // Plain text of a line (trailing blanks trimmed), for tests and diagnostics.
  // Screen rows of the active screen, scrollback lines oldest first.
  std::string screenLineText(int row) const;
  std::string scrollbackLineText(size_t index) const;

  struct impl;
  const impl& internals() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// The rendered replay of a model (clear prefix, modes, scrollback and screen, cursor,
// closing sequences), or nothing when the model has no cells.
std::optional<std::string> renderSessionReplay(const ptyModel& model);

// The raw replay of a ring snapshot: when truncated, starts after the first line feed;
// empty when nothing is left, else the clear prefix followed by the bytes.
std::string renderRawReplay(std::string_view snapshot, bool truncated);

}  // namespace yorbe
