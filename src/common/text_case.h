// Unicode lower-case mapping of UTF-8 text (simple, one code point to one code point).
#pragma once

#include <string>
#include <string_view>

namespace yorbe {

// Lower-cases every code point; bytes that are not valid UTF-8 become U+FFFD.
std::string toLowerUnicode(std::string_view s);
// The mapping of one code point.
char32_t toLowerRune(char32_t c);

}  // namespace yorbe
