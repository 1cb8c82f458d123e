/*
 * Builds the shell command that ends by printing an exit marker, and takes that marker back out of
 * the output. feed jumps from ESC to ESC and lets matchMarker decide whether each one starts a
 * marker, cannot start one, or needs more bytes. Undecided bytes wait in held_ for the next call,
 * so chunks must be fed in stream order.
 */
#include "attach/exit_marker.h"

#include <cstring>

namespace yorbe {

namespace {

constexpr std::string_view kPrefix = "\x1b]6973;yorbed-attach-exit;";
constexpr size_t kMaxDigits = 3;  // statuses are 0..255

enum class match { no, partial, full };

// Whether s (starting at an ESC) is a marker with the given prefix (secret included);
// len is its length when full.
match matchMarker(std::string_view s, std::string_view prefix, size_t& len, int& value) {
  // Only the bytes present are compared, so a chunk cut inside the prefix gives partial, not no.
  size_t n = std::min(s.size(), prefix.size());
  if (s.compare(0, n, prefix.substr(0, n)) != 0) return match::no;
  if (s.size() <= prefix.size()) return match::partial;
  int v = 0;
  size_t digits = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    char c = s[i];
    if (c == '\a') {
      // A marker needs at least one digit and a value up to 255: "42" gives 42, while "300" passes
      // as ordinary output.
      if (digits == 0 || v > 255) return match::no;
      len = i + 1;
      value = v;
      return match::full;
    }
    if (c < '0' || c > '9' || ++digits > kMaxDigits) return match::no;
    v = v * 10 + (c - '0');
  }
  return match::partial;
}

}  // namespace

std::string sessionCommandWithExitMarker(std::string_view secret) {
  return "\"${SHELL:-/bin/sh}\"; s=$?; printf '\\033]6973;yorbed-attach-exit;" + std::string(secret) +
         ";%d\\007' \"$s\"; exit \"$s\"";
}

exitMarkerFilter::exitMarkerFilter(std::string_view secret) {
  if (!secret.empty()) prefix_ = std::string(kPrefix) + std::string(secret) + ";";
}

bool exitMarkerFilter::passesUnchanged(std::string_view in) const {
  return prefix_.empty() || (held_.empty() && std::memchr(in.data(), '\x1b', in.size()) == nullptr);
}

void exitMarkerFilter::feed(std::string_view in, std::string& out) {
  if (prefix_.empty()) {
    out.append(in);
    return;
  }
  std::string joined;
  std::string_view s = in;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.append(in);
    s = joined;
  }
  size_t pos = 0;
  while (pos < s.size()) {
    const void* hit = std::memchr(s.data() + pos, '\x1b', s.size() - pos);
    if (!hit) break;
    size_t esc = static_cast<size_t>(static_cast<const char*>(hit) - s.data());
    size_t len = 0;
    int value = 0;
    match m = matchMarker(s.substr(esc), prefix_, len, value);
    if (m == match::no) {
      // Only the ESC itself is given up; a later ESC in the same bytes can still start a real
      // marker.
      out.append(s.substr(pos, esc + 1 - pos));
      pos = esc + 1;
      continue;
    }
    out.append(s.substr(pos, esc - pos));
    if (m == match::partial) {
      // This stays short: at most the prefix and kMaxDigits digits can be undecided.
      held_.assign(s.substr(esc));
      return;
    }
    status_ = value;
    pos = esc + len;
  }
  out.append(s.substr(pos));
}

}  // namespace yorbe
