// Errors as values: a text, wrapped as "outer: inner".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace yorbe {

struct error {
  std::string msg;
  int code = 0;  // optional errno or sentinel; 0 when none

  error() = default;
  explicit error(std::string m, int c = 0) : msg(std::move(m)), code(c) {}
  const std::string& message() const { return msg; }
};

template <typename T>
using result = std::expected<T, error>;
using status = std::expected<void, error>;

inline std::unexpected<error> fail(std::string msg, int code = 0) {
  return std::unexpected<error>(error(std::move(msg), code));
}

// "outer: inner", keeping the inner code.
inline error wrapError(std::string_view outer, const error& inner) {
  std::string m(outer);
  m += ": ";
  m += inner.msg;
  return error(std::move(m), inner.code);
}

inline std::unexpected<error> failWrap(std::string_view outer, const error& inner) {
  return std::unexpected<error>(wrapError(outer, inner));
}

// Text of a system error number, as strerror gives it but lower-case first letter
// is left alone (callers compose their own prefixes).
std::string errnoText(int err);

// An error carrying errno, with "op: text".
error sysError(std::string_view op, int err);

}  // namespace yorbe
