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
#include <vector>

namespace yorbe {

// States of a DEC private mode, as DECRQM reports them.
enum class modeState : uint8_t { notRecognized = 0, set = 1, reset = 2, permanentlySet = 3, permanentlyReset = 4 };

// A colour of a cell: the terminal default, one of the 16 basic colours (0-7 normal,
// 8-15 bright), an index of the 256-colour palette, or a direct RGB value.
struct ptyColour {
  enum kindT : uint8_t { defaultColour = 0, basic = 1, indexed = 2, rgb = 3 };
  kindT kind = defaultColour;
  uint32_t value = 0;  // index, or 0xRRGGBB
  bool operator==(const ptyColour&) const = default;
};

enum class ptyUnderline : uint8_t { none = 0, single = 1, doubled = 2, curly = 3, dotted = 4, dashed = 5 };

// One cell as the model holds it. width is 0 for the continuation of a wide character.
struct ptyCell {
  std::string text;  // the character and any combining marks, UTF-8; "" for a continuation
  int width = 1;
  ptyColour fg, bg, underlineColour;
  bool bold = false, faint = false, italic = false, slowBlink = false, rapidBlink = false;
  bool reverse = false, conceal = false, strikethrough = false;
  ptyUnderline underline = ptyUnderline::none;
  std::string url;         // hyperlink target, "" for none
  std::string linkParams;  // hyperlink parameters (key=value joined by ':')
  bool operator==(const ptyCell&) const = default;
};

// Where a client stood in the output: the scrollback's counters and which screen it
// showed. renderCatchUp sends such a client only what it lacks.
struct ptyModelMark {
  uint64_t pushed = 0;  // lines ever added to the main scrollback
  uint64_t clears = 0;  // times the main scrollback was erased
  bool alt = false;     // the alternate screen was shown
  bool operator==(const ptyModelMark&) const = default;
};

class ptyModel {
 public:
  // Replay mode: answers to terminal queries are discarded, so writing never blocks.
  // Sizes below 1 become 80 columns / 24 rows, larger ones are capped at 65535, and the
  // rows are reduced so that a screen never exceeds 16,777,216 cells (same for resize).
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

  ptyModelMark mark() const;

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

  // Cells of a line (the full width for screen rows, the trimmed line for scrollback).
  std::vector<ptyCell> screenLineCells(int row) const;
  std::vector<ptyCell> scrollbackLineCells(size_t index) const;
  // Plain text of a row of the screen that is not active (the main screen while the
  // alternate one is shown).
  std::string inactiveScreenLineText(int row) const;

  // Heap bytes held by the model (cells, scrollback, style tables), for benchmarks.
  size_t memoryUsage() const;
  // Number of cells stored in the scrollback (trimmed lines).
  size_t scrollbackCells() const;

  struct impl;
  const impl& internals() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

// The rendered replay of a model (clear prefix, modes, scrollback and screen, cursor,
// closing sequences), or nothing when the model has no cells.
std::optional<std::string> renderSessionReplay(const ptyModel& model);

// The bytes that bring a client's terminal from the state the model had at `from` to
// its state now: the scrollback lines added since (those the model still holds), the
// main screen, the alternate screen when shown, the modes, the scrolling region, the
// cursor, the pen and the character sets. Without `from`, or when the scrollback was
// erased since, the client's screen and scrollback are cleared and redrawn whole.
// It starts with CAN and a plain pen, so a sequence cut short in the client's
// terminal cannot swallow it. Empty when the model has no cells.
std::string renderCatchUp(const ptyModel& model, const std::optional<ptyModelMark>& from);

// The raw replay of a ring snapshot: when truncated, starts after the first line feed;
// empty when nothing is left, else the clear prefix followed by the bytes.
std::string renderRawReplay(std::string_view snapshot, bool truncated);

}  // namespace yorbe
