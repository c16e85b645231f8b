#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veilpane {
namespace {

TEST(JsonString, WritesCompactTextAsThePeersExpect) {
    struct Case {
        nlohmann::json value;
        const char* text;
    };
    const Case cases[] = {
        {3, "3"},
        {true, "true"},
        {nullptr, "null"},
        {"a/b", R"("a\/b")"},
        {-12, "-12"},
        {3.0, "3"},    // an integral double has no fraction
        {-0.0, "0"},
        {0.1, "0.1"},  // the shortest text that reads back equal
        {2.5, "2.5"},
        {18446744073709551615ull, "18446744073709551615"},
        {"quote \" backslash \\ tab \t newline \n", R"("quote \" backslash \\ tab \t newline \n")"},
        {std::string("\x01\x1f\b\f\r"), R"("\u0001\u001f\b\f\r")"},
        {"é ✓ 😀", "\"é ✓ 😀\""},
        {nlohmann::json::array(), "[]"},
        {nlohmann::json::object(), "{}"},
        {nlohmann::json::parse(R"({"url":"http://x/y","list":[1,2.5,null,{"k":false}]})"),
         R"({"list":[1,2.5,null,{"k":false}],"url":"http:\/\/x\/y"})"},
        {nlohmann::json::parse(R"({"a\/b":1})"), R"({"a\/b":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.value), std::optional<std::string>(c.text)) << c.text;
}

TEST(JsonString, ValuesWithoutAJsonFormGiveNothing) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_FALSE(jsonString(std::nan("")));
    EXPECT_FALSE(jsonString(inf));
    EXPECT_FALSE(jsonString(nlohmann::json::array({1, -inf})));
    EXPECT_FALSE(jsonString(nlohmann::json{{"k", {{"deep", std::nan("")}}}}));
    EXPECT_FALSE(jsonString(std::string("\xff\xfe")));
    EXPECT_FALSE(jsonString(std::string("\xed\xa0\x80")));  // an encoded surrogate
}

TEST(ParseJsonText, StrictAndBoundedInDepth) {
    EXPECT_TRUE(parseJsonText(R"({"a":[1,{"b":"]"}]})"));
    EXPECT_TRUE(parseJsonText("  42 "));
    EXPECT_FALSE(parseJsonText("{\"a\":1,}"));
    EXPECT_FALSE(parseJsonText("{'a':1}"));
    EXPECT_FALSE(parseJsonText("{\"a\":1} x"));
    EXPECT_FALSE(parseJsonText(""));
    std::string atLimit = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    EXPECT_TRUE(parseJsonText(atLimit));
    EXPECT_FALSE(parseJsonText("[" + atLimit + "]"));
    // Brackets inside strings do not count.
    EXPECT_TRUE(parseJsonText("[\"" + std::string(2000, '[') + "\\\"\"]"));
}

}  // namespace
}  // namespace veilpane
