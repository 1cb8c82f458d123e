#include "common/result.h"

#include <cstring>

namespace yorbe {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  // Go-style lower-case messages read better after "op: ".
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' && !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  return out;
}

error sysError(std::string_view op, int err) {
  std::string m(op);
  if (!m.empty()) m += ": ";
  m += errnoText(err);
  return error(std::move(m), err);
}

}  // namespace yorbe
