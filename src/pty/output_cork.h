// When a writer of a session's output pauses before it takes more. A program that
// streams output is read a PTY buffer (about 4 KiB) at a time; written on at once,
// each read becomes its own write, and every process and thread behind the writer
// wakes, reads and records once per read. After a write that carried a full read or
// more, while less than a fold's worth is queued behind it, the writer lets
// outputCorkDelay pass first, so the queue folds what comes meanwhile into one
// fuller piece. Output that comes in small pieces (an echo, a prompt) never pauses a
// writer, and a writer with a full piece queued goes straight on.
#pragma once

#include <chrono>
#include <cstddef>

namespace yorbe {

inline constexpr size_t outputCorkBytes = 4000;
inline constexpr std::chrono::microseconds outputCorkDelay{500};

// Whether a writer that has just written `written` output bytes, with `queued`
// bytes left behind them and pieces folded up to `foldBytes`, pauses first.
constexpr bool outputCorks(size_t written, size_t queued, size_t foldBytes) {
  return written >= outputCorkBytes && queued < foldBytes;
}

}  // namespace yorbe
