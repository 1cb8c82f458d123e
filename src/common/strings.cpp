/*
 * Turns bytes, text and durations into readable strings, decodes hex back into bytes and compares
 * strings without stopping at the first difference. The functions share no state and can be called
 * in any order. Quoting walks UTF-8 one sequence at a time and lets isPrintableRune decide between
 * showing and escaping, while formatDuration picks a unit and leaves the decimals to fixedUnit.
 */
#include "common/strings.h"

#include <cstdint>
#include <cstdio>

#include "common/json.h"

namespace yorbe {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  // Only these six ASCII characters count as space; a string made of nothing else gives an empty
  // result.
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

namespace {

// Characters shown as they are inside a quoted string; the rest are escaped.
bool isPrintableRune(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r < 0xa0) return false;
  // Soft hyphen, line and paragraph separators and the byte order mark: invisible or
  // line-breaking, so shown as escapes.
  if (r == 0xad || r == 0x2028 || r == 0x2029 || r == 0xfeff) return false;
  // Zero-width characters and direction controls, which could hide or reorder the text around
  // them.
  if ((r >= 0x200b && r <= 0x200f) || (r >= 0x202a && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

}  // namespace

std::string quoteString(std::string_view s) {
  // Printable runes stay, the rest become escapes, invalid bytes \x..
  std::string out = "\"";
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Multi-byte: keep a valid sequence, escape each invalid byte.
    size_t len = 0;
    // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF. These and
    // stray continuation bytes leave len at 0 and are escaped.
    if (c >= 0xC2 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF5) len = 4;
    // The sequence is accepted only if toValidUTF8 returns it unchanged. One cut off by the end of
    // the string fails the length test first.
    if (len && i + len <= s.size() && toValidUTF8(s.substr(i, len)) == s.substr(i, len)) {
      uint32_t r = c & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
      for (size_t k = 1; k < len; ++k) r = r << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      if (isPrintableRune(r)) {
        out.append(s.substr(i, len));
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, r < 0x10000 ? "\\u%04x" : "\\U%08x", r);
        out += buf;
      }
      i += len;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      // Advances by one byte only, so the next byte can still start a valid sequence.
      ++i;
    }
  }
  out += '"';
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return at once; the running time hides only where equally long strings
  // differ.
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  // Differences pile up in d with no early exit, so one differing bit anywhere leaves it non-zero.
  for (size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

std::string hexEncode(const unsigned char* data, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xA7 becomes "a7".
    out[2 * i] = hex[data[i] >> 4];
    out[2 * i + 1] = hex[data[i] & 15];
  }
  return out;
}


std::optional<std::string> hexDecode(std::string_view s) {
  // Two digits make one byte, so an odd length is refused, which also keeps s[i + 1] within range.
  // Empty input gives an empty string, not nullopt.
  if (s.size() % 2 != 0) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}


namespace {

// whole.frac in unit, frac with trailing zeros dropped.
std::string fixedUnit(uint64_t v, uint64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac) {
    std::string f = std::to_string(frac);
    // Restores the leading zeros that to_string drops. For 1050000 with unit 1000000 and 6 digits,
    // 50000 becomes "050000", then "05", giving "1.05". digits must equal the number of zeros in
    // unit, or the pad count goes wrong.
    f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating the smallest long long would overflow, so one is added before the sign change and
  // again afterwards as unsigned.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + fixedUnit(u, 1000, 3) + "\u00b5s";
  if (u < 1000000000) return sign + fixedUnit(u, 1000000, 6) + "ms";
  // From one second up, whole minutes are split off. 3723.5 s leaves 3.5 s and 62 minutes, built
  // from the right as "3.5s", "2m3.5s", "1h2m3.5s". Zero parts below the largest unit stay: one
  // hour is "1h0m0s".
  uint64_t secNs = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  std::string out = fixedUnit(secNs, 1000000000ULL, 9) + "s";
  if (mins) {
    out = std::to_string(mins % 60) + "m" + out;
    if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
  }
  return sign + out;
}

}  // namespace yorbe
