/*
 * Turns Boost.JSON values into text and text into values, and reads typed parameters out of
 * objects. The writers recurse over a value and append to one caller-owned string, so nested
 * values need no temporary strings of their own. Compact and indented output share the same string
 * and number writers and differ only in layout and key order. Parsing lets invalid UTF-8 through
 * because the string writer replaces it on the way out. No state is kept between calls.
 */
#include "common/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace yorbe {

namespace {

// Length of the valid UTF-8 sequence starting at p, or 0 when invalid.
inline size_t utf8SeqLen(const unsigned char* p, size_t n) {
  // Needs n of at least 1, as the first byte is read unchecked. A sequence cut off by the end of
  // the input counts as invalid.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // 0x80 to 0xBF are continuation bytes with no lead, and 0xC0 and 0xC1 could only start overlong
  // two-byte forms.
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return 0;
    return 2;
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    // Below 0x90 the value would fit in three bytes, so the form is overlong.
    if (c == 0xF0 && p[1] < 0x90) return 0;
    // From 0x90 on the code point would lie above U+10FFFF.
    if (c == 0xF4 && p[1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

// Recurses once per nesting level and passes order down, so nested objects follow the same key
// order as the outermost one.
void appendValue(std::string& out, const json::value& v, keyOrder order) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64: {
      // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out
      // of room and its error code needs no check.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case json::kind::double_:
      appendJSONDouble(out, v.get_double());
      break;
    case json::kind::string:
      appendJSONString(out, v.get_string());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e, order);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      out += '{';
      // Sorts pointers to the members, which leaves the object's stored order untouched and copies
      // no values. With fewer than two members both orders are the same, so the vector is skipped.
      if (order == keyOrder::sorted && obj.size() > 1) {
        std::vector<const json::key_value_pair*> kvs;
        kvs.reserve(obj.size());
        for (const auto& kv : obj) kvs.push_back(&kv);
        std::sort(kvs.begin(), kvs.end(),
                  [](auto* a, auto* b) { return a->key() < b->key(); });
        bool first = true;
        for (auto* kv : kvs) {
          if (!first) out += ',';
          first = false;
          appendJSONString(out, kv->key());
          out += ':';
          appendValue(out, kv->value(), order);
        }
      } else {
        bool first = true;
        for (const auto& kv : obj) {
          if (!first) out += ',';
          first = false;
          appendJSONString(out, kv.key());
          out += ':';
          appendValue(out, kv.value(), order);
        }
      }
      out += '}';
      break;
    }
  }
}

// depth is the level of the line that holds v: children go one level deeper and the closing
// bracket returns to depth. The caller has already written any indentation before v. Empty
// containers stay on one line.
void appendIndented(std::string& out, const json::value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; ++i) out += indent;
  };
  switch (v.kind()) {
    case json::kind::array: {
      const auto& arr = v.get_array();
      if (arr.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendIndented(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case json::kind::object: {
      const auto& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        return;
      }
      std::vector<const json::key_value_pair*> kvs;
      for (const auto& kv : obj) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (auto* kv : kvs) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        appendJSONString(out, kv->key());
        out += ": ";
        appendIndented(out, kv->value(), indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    default:
      // Scalars look the same in both layouts. The key order passed here has no effect, since
      // containers were handled above.
      appendValue(out, v, keyOrder::sorted);
  }
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Copy the longest run that needs no escaping in one go.
    size_t run = i;
    while (run < n) {
      unsigned char c = p[run];
      // Bytes from 0x80 on end the run too, because they must be checked as UTF-8 before they are
      // copied.
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i >= n) break;
    }
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t len = utf8SeqLen(p + i, n - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        // Steps over one byte only, so a valid character right after a bad byte survives. A
        // truncated pair such as E2 82 yields two replacement characters.
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    ++i;
  }
  out += '"';
}

void appendJSONDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    // Not representable in JSON; callers never store these, write null rather than garbage.
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded here so that it takes the plain decimal path instead of the exponent form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    // Shorten a two-digit exponent with a leading zero: 1e-07 -> 1e-7.
    std::string_view sv(buf, static_cast<size_t>(r.ptr - buf));
    auto e = sv.find('e');
    // to_chars writes at least two exponent digits. The character after e is the sign, so the
    // digit tested is the one after that; 1e+21 has no leading zero and is copied as it is.
    if (e != std::string_view::npos && sv.size() >= e + 4 && sv[e + 2] == '0') {
      out.append(sv.substr(0, e + 2));
      out.append(sv.substr(e + 3));
    } else {
      out.append(sv);
    }
    return;
  }
  // Plain decimal from the shortest digits: 2^64 prints as 18446744073709552000, not
  // with the binary value's exact digits.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sv(buf, static_cast<size_t>(r.ptr - buf));
  if (!sv.empty() && sv[0] == '-') {
    out += '-';
    sv.remove_prefix(1);
  }
  auto e = sv.find('e');
  int exp = 0;
  // from_chars accepts a minus but not a plus, so a plus sign is stepped over first.
  std::from_chars(sv.data() + e + (sv[e + 1] == '+' ? 2 : 1), sv.data() + sv.size(), exp);
  std::string digits;
  for (char c : sv.substr(0, e))
    if (c != '.') digits += c;
  // point is the number of digits before the decimal point: 1.2345e+02 gives the digits 12345 and
  // point 3, hence 123.45.
  int point = exp + 1;
  int n = static_cast<int>(digits.size());
  // The value is below 1. For 5e-02 point is -1, so one zero goes between "0." and the 5, giving
  // 0.05.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    // Whole number: the digits are padded with zeros up to the point. 1.5e+03 has two digits and
    // point 4, giving 1500 with no decimal point.
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

void appendJSON(std::string& out, const json::value& v, keyOrder order) { appendValue(out, v, order); }

std::string encodeJSON(const json::value& v, keyOrder order) {
  std::string out;
  appendValue(out, v, order);
  return out;
}

std::string encodeJSONIndent(const json::value& v, std::string_view indent) {
  std::string out;
  appendIndented(out, v, indent, 0);
  return out;
}

result<json::value> parseJSON(std::string_view text) {
  json::parse_options opt;
  opt.allow_invalid_utf8 = true;
  // Boost's default depth limit is 32. This limit also bounds how deep the recursive writers go on
  // a parsed value.
  opt.max_depth = 10000;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec, {}, opt);
  if (ec) return fail(ec.message());
  return v;
}

// Returns a copy, so the result may outlive params. An empty string counts as present.
std::optional<std::string> getStringParam(const json::object* params, std::string_view name) {
  if (!params) return std::nullopt;
  auto it = params->find(name);
  if (it == params->end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().get_string());
}

// Absent, of another kind and false all give the same answer, so a caller that must tell them
// apart cannot use this.
bool getBoolParam(const json::object* params, std::string_view name) {
  if (!params) return false;
  auto it = params->find(name);
  return it != params->end() && it->value().is_bool() && it->value().get_bool();
}

std::optional<long long> jsonIntegral(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64: {
      auto u = v.get_uint64();
      // Beyond the signed range: clamp, the caller's range checks reject it.
      if (u > static_cast<uint64_t>(INT64_MAX)) return INT64_MAX;
      return static_cast<long long>(u);
    }
    case json::kind::double_: {
      double d = v.get_double();
      if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
      // The literal rounds to 2^63 as a double, the first value that no longer fits, so the cast
      // below stays in range.
      if (d >= 9223372036854775807.0) return INT64_MAX;
      // Exactly -2^63 fits and is cast; only smaller values are clamped.
      if (d < -9223372036854775808.0) return INT64_MIN;
      return static_cast<long long>(d);
    }
    default:
      return std::nullopt;
  }
}

// A huge number is not absent: 1e30 comes back as INT64_MAX, so callers must check the range
// themselves.
std::optional<long long> getIntParam(const json::object* params, std::string_view name) {
  if (!params) return std::nullopt;
  auto it = params->find(name);
  if (it == params->end()) return std::nullopt;
  return jsonIntegral(it->value());
}

// Uses the same one-byte stepping as appendJSONString but escapes nothing. The result can be
// longer than s, since each bad byte becomes three.
std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    size_t len = utf8SeqLen(p + i, n - i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return out;
}

}  // namespace yorbe
