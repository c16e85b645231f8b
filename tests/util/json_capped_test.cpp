// Capped string members of JSON request bodies.
#include <gtest/gtest.h>

#include "util/json_capped.h"

namespace {

using nlohmann::json;

TEST(JsonGetStringCappedTest, Table) {
    const json body = {
        {"name", "abcd"},
        {"utf8", "\xC3\xA9\xC3\xA9"},  // 2 code points, 4 bytes
        {"empty", ""},
        {"number", 5},
        {"flag", true},
        {"nothing", nullptr},
        {"object", {{"name", "inner"}}},
        {"list", json::array({"a"})},
    };
    struct Case {
        const char* what;
        json value;
        const char* key;
        size_t cap;
        std::string expected;
    } cases[] = {
        {"exactly the cap", body, "name", 4, "abcd"},
        {"one byte over", body, "name", 3, "fallback"},
        {"bytes, not characters", body, "utf8", 3, "fallback"},
        {"bytes at the cap", body, "utf8", 4, "\xC3\xA9\xC3\xA9"},
        {"empty string", body, "empty", 0, ""},
        {"number", body, "number", 100, "fallback"},
        {"boolean", body, "flag", 100, "fallback"},
        {"null", body, "nothing", 100, "fallback"},
        {"object", body, "object", 100, "fallback"},
        {"array member", body, "list", 100, "fallback"},
        {"missing", body, "absent", 100, "fallback"},
        {"case differs", body, "Name", 100, "fallback"},
        {"value is an array", json::array({body}), "name", 100, "fallback"},
        {"value is a string", json("name"), "name", 100, "fallback"},
        {"value is null", json(), "name", 100, "fallback"},
        {"null key", body, nullptr, 100, "fallback"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::jsonGetStringCapped(c.value, c.key, c.cap, "fallback"), c.expected) << c.what;
    }
}

}  // namespace
