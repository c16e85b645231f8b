#pragma once
// The field reading rules for JSON that reaches veilpane (commands and
// companion frames). A field that does not fit its kind counts as absent;
// null is present only for "any" fields.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veilpane {

using Json = nlohmann::json;

// A JSON string.
std::optional<std::string> readString(const Json& object, const char* key);
// true/false, and the numbers 1 and 0.
std::optional<bool> readBool(const Json& object, const char* key);
// A number with an exact integer value inside the signed 64-bit range (3.0 reads as 3).
std::optional<std::int64_t> readInteger(const Json& object, const char* key);
// Any number, as a double.
std::optional<double> readNumber(const Json& object, const char* key);
// A JSON object (null when absent).
const Json* readObject(const Json& object, const char* key);
// Any value including null (null pointer only when the key is missing).
const Json* readAny(const Json& object, const char* key);

// The same rules applied to one value rather than a member.
std::optional<std::int64_t> integerValue(const Json& value);
std::optional<double> numberValue(const Json& value);

}  // namespace veilpane
