// Standard padded base64.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace yorbe {

size_t base64EncodedLen(size_t n);
void base64AppendEncode(std::string& out, std::string_view in);
std::string base64Encode(std::string_view in);
// Strict: standard alphabet only, length a multiple of 4, '=' padding only at the end.
std::optional<std::string> base64Decode(std::string_view in);

}  // namespace yorbe
