#include "core/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

namespace veilpane {
namespace {

// Every kind against the same values: what each reads, or absent.
struct ReadCase {
    const char* json;  // the value under key "v"; nullptr: key missing
    std::optional<std::string> asString;
    std::optional<bool> asBool;
    std::optional<std::int64_t> asInteger;
    std::optional<double> asNumber;
    bool asObject;
    bool asAny;
};

TEST(FieldReadingRules, EachKindAcceptsOnlyItsValues) {
    const ReadCase cases[] = {
        {nullptr, {}, {}, {}, {}, false, false},
        {"null", {}, {}, {}, {}, false, true},
        {"\"yes\"", "yes", {}, {}, {}, false, true},
        {"\"\"", "", {}, {}, {}, false, true},
        {"\"1\"", "1", {}, {}, {}, false, true},
        {"true", {}, true, {}, {}, false, true},
        {"false", {}, false, {}, {}, false, true},
        {"1", {}, true, 1, 1.0, false, true},
        {"0", {}, false, 0, 0.0, false, true},
        {"1.0", {}, true, 1, 1.0, false, true},
        {"2", {}, {}, 2, 2.0, false, true},
        {"3.0", {}, {}, 3, 3.0, false, true},
        {"3.5", {}, {}, {}, 3.5, false, true},
        {"-7", {}, {}, -7, -7.0, false, true},
        {"9223372036854775807", {}, {}, INT64_MAX, 9223372036854775807.0, false, true},
        {"-9223372036854775808", {}, {}, INT64_MIN, -9223372036854775808.0, false, true},
        {"9223372036854775808", {}, {}, {}, 9223372036854775808.0, false, true},
        {"9.3e18", {}, {}, {}, 9.3e18, false, true},
        {"{}", {}, {}, {}, {}, true, true},
        {"[]", {}, {}, {}, {}, false, true},
    };
    for (const auto& c : cases) {
        nlohmann::json object = nlohmann::json::object();
        if (c.json) object["v"] = nlohmann::json::parse(c.json);
        const char* label = c.json ? c.json : "(missing)";
        EXPECT_EQ(readString(object, "v"), c.asString) << label;
        EXPECT_EQ(readBool(object, "v"), c.asBool) << label;
        EXPECT_EQ(readInteger(object, "v"), c.asInteger) << label;
        EXPECT_EQ(readNumber(object, "v"), c.asNumber) << label;
        EXPECT_EQ(readObject(object, "v") != nullptr, c.asObject) << label;
        EXPECT_EQ(readAny(object, "v") != nullptr, c.asAny) << label;
    }
}

TEST(FieldReadingRules, ANonObjectHasNoFields) {
    for (const char* text : {"[1]", "\"v\"", "null"}) {
        auto value = nlohmann::json::parse(text);
        EXPECT_EQ(readAny(value, "v"), nullptr) << text;
        EXPECT_FALSE(readBool(value, "v")) << text;
    }
}

}  // namespace
}  // namespace veilpane
