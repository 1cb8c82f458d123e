// Small string helpers shared across subsystems.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

// Without leading and trailing ASCII white space (space, \t, \n, \r, \v, \f).
std::string trimSpace(std::string_view s);

// Double-quoted with backslash escapes: quotes, backslashes and non-printable bytes;
// valid UTF-8 stays, invalid bytes become \xNN.
std::string quoteString(std::string_view s);

// Lower-case hexadecimal of bytes, and its strict inverse (either case accepted).
std::string hexEncode(const unsigned char* data, size_t n);
std::optional<std::string> hexDecode(std::string_view s);

}  // namespace yorbe
