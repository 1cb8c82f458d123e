// Member lookups and lenient coercions of peers' JSON results.
#include "common/json_read.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/strings.h"

namespace yorbe {

namespace {

// Strict base-10 integer (optional sign, digits only).
std::optional<long long> strictInt(std::string_view s) {
  // An empty optional means the text is not a number, which lets intFromAny choose the fallback.
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  bool neg = false;
  // from_chars refuses a leading plus, so the sign is taken off by hand and applied at the end;
  // "+80" gives 80.
  if (digits.front() == '+' || digits.front() == '-') {
    neg = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be used up: "80x" and "80.5" stop early, and a value too large for long
  // long sets ec. Each gives nothing rather than a partial number.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return neg ? -v : v;
}

// Accepts exponent forms, so "1.5e3" is 1500. Spaces are not trimmed, so " 1" is refused.
std::optional<double> strictFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  if (body.front() == '+') body.remove_prefix(1);
  if (body.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return v;
}

long long truncToInt(double d) {
  if (std::isnan(d)) return -1;
  // Converting an out-of-range double is undefined behaviour. 9.2e18 lies a little below 2^63, so
  // whatever passes both checks fits; doubles between the two are clamped as well.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<long long>(d);
}

}  // namespace

// The pointer refers into o, as do those from the object and array lookups below, so it must not
// be used after o is changed or destroyed.
const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

std::string stringMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->get_string());
}

const json::object* objectMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_object() ? &v->get_object() : nullptr;
}

const json::array* arrayMember(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_array() ? &v->get_array() : nullptr;
}

// The pointers refer to elements inside o. An absent member and an array without objects both give
// an empty vector.
std::vector<const json::object*> objectElements(const json::object& o, std::string_view key) {
  std::vector<const json::object*> out;
  if (const json::array* a = arrayMember(o, key))
    for (const auto& v : *a)
      if (v.is_object()) out.push_back(&v.get_object());
  return out;
}

// A real 0 and a missing or unreadable value look the same to the caller. Integers beyond 2^53 may
// lose their last digits in the conversion.
double floatFromAny(const json::value* v) {
  if (!v) return 0;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) return strictFloat(std::string_view(v->get_string())).value_or(0);
  return 0;
}

long long intFromAny(const json::value* v) {
  if (!v) return -1;
  if (v->is_double()) return truncToInt(v->get_double());
  if (v->is_int64()) return v->get_int64();
  // Clamped, because a plain cast would turn a huge count negative and callers would take it for
  // absent.
  if (v->is_uint64()) return v->get_uint64() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                                                 : static_cast<long long>(v->get_uint64());
  if (v->is_string()) return strictInt(std::string_view(v->get_string())).value_or(-1);
  return -1;
}

std::optional<bool> boolFromAny(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  if (v->is_double()) {
    if (v->get_double() == 0) return false;
    if (v->get_double() == 1) return true;
    return std::nullopt;
  }
  if (v->is_int64() || v->is_uint64()) {
    // Unsigned values above 1 all become 2, which keeps the conversion in range and still ends as
    // nothing below.
    long long n = v->is_int64() ? v->get_int64() : static_cast<long long>(v->get_uint64() > 1 ? 2 : v->get_uint64());
    if (n == 0) return false;
    if (n == 1) return true;
    return std::nullopt;
  }
  if (v->is_string()) {
    std::string t;
    // Lowers ASCII letters by hand, so the result does not depend on the locale: " Yes " is
    // compared as "yes".
    for (char c : trimSpace(std::string_view(v->get_string())))
      t += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (t == "0" || t == "no" || t == "off" || t == "false") return false;
    if (t == "1" || t == "on" || t == "yes" || t == "true") return true;
  }
  return std::nullopt;
}

}  // namespace yorbe
