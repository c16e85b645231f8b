#pragma once
// Reading one string member of a JSON request body, with a length cap.
//
// Threads: any; pure function.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace util {

// The member's text when `value` is an object whose member `key` is a JSON
// string of at most `cap` bytes; otherwise a copy of `fallback` (a string
// that is too long is rejected whole, never cut). Never throws.
std::string jsonGetStringCapped(const nlohmann::json& value, const char* key, size_t cap,
                                const std::string& fallback);

}  // namespace util
