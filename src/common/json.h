// The one JSON writer every transport uses, plus small reading helpers.
//
// Output rules: compact, UTF-8, bytes that are not valid UTF-8 become U+FFFD,
// integers in plain decimal, doubles in the shortest form that reads back the
// same (exponent form below 1e-6 and from 1e21 on), object keys either in their
// stored order or sorted by bytes.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace yorbe {

namespace json = boost::json;

enum class keyOrder { stored, sorted };

// Appends the encoding of v to out.
void appendJSON(std::string& out, const json::value& v, keyOrder order = keyOrder::sorted);
std::string encodeJSON(const json::value& v, keyOrder order = keyOrder::sorted);

// Appends s as a JSON string literal (quotes included), replacing invalid UTF-8.
void appendJSONString(std::string& out, std::string_view s);

// Appends a double in the shortest round-trip form described above.
void appendJSONDouble(std::string& out, double d);

// Indented form (two spaces), keys sorted, as the CLI prints results.
std::string encodeJSONIndent(const json::value& v, std::string_view indent = "  ");

// Parses exactly one JSON value (white space around it allowed). Strings may hold
// invalid UTF-8; the writer repairs them on output.
result<json::value> parseJSON(std::string_view text);

// Parameter helpers shared by RPC handlers. A value of the wrong kind counts as absent.
std::optional<std::string> getStringParam(const json::object* params, std::string_view name);
bool getBoolParam(const json::object* params, std::string_view name);
// Integral numbers only (80 and 80.0, not 80.5, "80", true or null).
std::optional<long long> getIntParam(const json::object* params, std::string_view name);
std::optional<long long> jsonIntegral(const json::value& v);

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string toValidUTF8(std::string_view s);

}  // namespace yorbe
