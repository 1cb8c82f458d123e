// Small string helpers shared across subsystems.
#pragma once

#include <chrono>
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

// Equal texts, compared in time that depends only on the length: texts of different
// lengths are unequal at once, equal lengths are compared over every byte.
bool constantTimeEquals(std::string_view a, std::string_view b);

// Lower-case hexadecimal of bytes, and its strict inverse (either case accepted).
std::string hexEncode(const unsigned char* data, size_t n);
std::optional<std::string> hexDecode(std::string_view s);

// A duration the way log lines show it: "412.5ms", "1.5s", "2m3s", "1h0m0s",
// "750µs", "0s"; the fraction keeps only the digits it needs.
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace yorbe
