// A session's output as yorbed-attach filters and follows it: the clipboard filter
// (both ways), the exit-marker filter and the terminal-mode tracker. Output is
// whatever a program or a remote host writes, so none of them may crash, and each
// must give the same result however the output is cut into chunks. With clipboard
// writes denied, no OSC 52 request survives the filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "attach/clipboard_filter.h"
#include "attach/exit_marker.h"
#include "attach/terminal_modes.h"

using namespace yorbe;

namespace {

constexpr std::string_view kSecret = "0123456789abcdef0123456789abcdef";

// Cut sizes from the first byte, so that every kind of split is tried.
template <typename F>
void inChunks(std::string_view in, uint8_t seed, F&& f) {
  size_t step = 1 + seed % 7, pos = 0;
  while (pos < in.size()) {
    size_t n = std::min(in.size() - pos, step);
    f(in.substr(pos, n));
    pos += n;
    step = 1 + (step * 5 + seed) % 13;
  }
}

std::string clip(std::string_view in, bool allow, int seed) {
  clipboardFilter f(allow);
  std::string out;
  auto feed = [&](std::string_view part) {
    if (f.passesUnchanged(part)) out.append(part);
    else f.feed(part, out);
  };
  if (seed < 0) feed(in);
  else inChunks(in, static_cast<uint8_t>(seed), feed);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t seed = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  for (bool allow : {false, true}) {
    std::string whole = clip(in, allow, -1);
    if (clip(in, allow, seed) != whole) std::abort();
    if (!allow && whole.find("\x1b]52;") != std::string::npos) std::abort();
  }

  exitMarkerFilter m1(kSecret), m2(kSecret);
  std::string o1, o2;
  m1.feed(in, o1);
  inChunks(in, seed, [&](std::string_view part) { m2.feed(part, o2); });
  if (o1 != o2 || m1.status() != m2.status()) std::abort();

  terminalModeTracker t1, t2;
  t1.observe(in);
  inChunks(in, seed, [&](std::string_view part) { t2.observe(part); });
  for (int rows : {1, 24}) {
    auto r1 = t1.resetSequence(rows), r2 = t2.resetSequence(rows);
    if (r1.bytes != r2.bytes || r1.lineStart != r2.lineStart) std::abort();
  }
  return 0;
}
