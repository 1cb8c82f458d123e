// Reading the JSON that peers send back: member lookups that treat a value of the
// wrong kind as absent, and lenient coercions of numbers, booleans and decimal
// texts, for results whose producers are not strict about types (the app reports
// numbers as doubles, some counts as text).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace yorbe {

// Member lookups; a member of another kind counts as absent.
const json::value* member(const json::object& o, std::string_view key);
std::string stringMember(const json::object& o, std::string_view key);  // "" when absent
const json::object* objectMember(const json::object& o, std::string_view key);
const json::array* arrayMember(const json::object& o, std::string_view key);
// The object elements of an array member, in order, skipping elements of other kinds.
std::vector<const json::object*> objectElements(const json::object& o, std::string_view key);

// Coercions (nullptr = missing).
// A number, an integer or a decimal text; 0 otherwise.
double floatFromAny(const json::value* v);
// A number truncated toward zero, an integer, or a base-10 integer text; -1
// otherwise (callers read a negative result as absent).
long long intFromAny(const json::value* v);
// A boolean; 0 or 1; or a text, trimmed and in any case, of 0/no/off/false or
// 1/on/yes/true. Nothing for anything else.
std::optional<bool> boolFromAny(const json::value* v);

}  // namespace yorbe
