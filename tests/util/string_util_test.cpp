// String helpers: the conversions others rely on, then the general helpers.
#include <gtest/gtest.h>

#include <stdexcept>

#include "util/string_util.h"

namespace {

using util::StringUtil;

TEST(StringUtilTest, ParsePort) {
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"8080", 8080}, {"0080", 80}, {"65535", 65535}, {"1", 1},    {"", 7},       {"0", 7},
        {"65536", 7},   {"-1", 7},    {"99999999999", 7}, {"+80", 7}, {" 80", 7},    {"80 ", 7},
        {"80abc", 7},   {"abc", 7},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::parsePort(c.text, 7), c.expected) << "'" << c.text << "'";
}

TEST(StringUtilTest, ToLowerCaseTouchesOnlyAscii) {
    EXPECT_EQ(StringUtil::toLowerCase("\xC3\x89T\xC3\x89 ABC-xyz"), "\xC3\x89t\xC3\x89 abc-xyz");
    EXPECT_EQ(StringUtil::toLowerCase(""), "");
}

TEST(StringUtilTest, Utf8AndWideConversions) {
    const std::wstring wide = {0x41, 0xE9, 0x20AC, 0x1F600};
    const std::string utf8 = "\x41\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(StringUtil::wstringToUtf8(wide), utf8);
    EXPECT_EQ(StringUtil::utf8ToWstring(utf8), wide);
    EXPECT_EQ(StringUtil::wstringToUtf8(L""), "");
    // No validation on the way out: a surrogate and a value above U+10FFFF.
    EXPECT_EQ(StringUtil::wstringToUtf8(std::wstring{static_cast<wchar_t>(0xD800)}), "\xED\xA0\x80");
    EXPECT_EQ(StringUtil::wstringToUtf8(std::wstring{static_cast<wchar_t>(0x110000)}), "\xF4\x90\x80\x80");

    struct Case {
        std::string in;
        std::wstring out;
    } lenient[] = {
        {"\x80", {0xFFFD}},
        {"\xC3\x28", {0xE8}},
        {"\xC3", {0x03}},
        {"a\xE2\x82", {L'a', 0x82}},
        {"\xF8z", {0xFFFD, L'z'}},
        {"", {}},
    };
    for (const auto& c : lenient) EXPECT_EQ(StringUtil::utf8ToWstring(c.in), c.out);
}

TEST(StringUtilTest, ResilientMatch) {
    struct Case {
        const char* a;
        const char* b;
        bool expected;
    } cases[] = {
        {"Star Forge.exe", "starforge", true},
        {"Sky-Runner 2", "sky runner", true},
        {"Iron Tides III", "iron tides remastered", true},
        {"The Lost Tower 3", "Lost Tower 3 Final Edition", true},
        {"The Old Tower 3", "Tower 3 Final Edition Deluxe", false},
        {"", "anything", true},
        {"Alpha", "Beta", false},
        {"War Zone", "War Games", false},
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::resilientMatch(c.a, c.b), c.expected) << c.a << " | " << c.b;
}

TEST(StringUtilTest, SimilarityMeasures) {
    EXPECT_EQ(StringUtil::calculateLCS("abcde", "ace"), 3);
    EXPECT_DOUBLE_EQ(StringUtil::calculateLCSRatio("abc", ""), 0.0);
    EXPECT_DOUBLE_EQ(StringUtil::calculateLCSRatio("abcde", "ace"), 1.0);
    EXPECT_DOUBLE_EQ(StringUtil::calculatePositionWeightedOverlap("starforge", "starforge"), 1.0);
    EXPECT_DOUBLE_EQ(StringUtil::calculatePositionWeightedOverlap("abc", "xyz"), 0.0);
    EXPECT_DOUBLE_EQ(StringUtil::calculatePositionWeightedOverlap("", "xyz"), 0.0);
    double partial = StringUtil::calculatePositionWeightedOverlap("starforge", "starforged");
    EXPECT_GT(partial, 0.5);
    EXPECT_LT(partial, 1.0);
}

TEST(StringUtilTest, Encoders) {
    auto bytes = [](const std::string& s) { return std::vector<unsigned char>(s.begin(), s.end()); };
    struct B64 {
        const char* in;
        const char* out;
    } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : b64) EXPECT_EQ(StringUtil::base64_encode(bytes(c.in)), c.out);
    EXPECT_EQ(StringUtil::base64_encode({0xFB, 0xFF}), "+/8=");

    EXPECT_EQ(StringUtil::urlEncode("a b/c~d.e_f-g\xC3\xA9"), "a%20b%2Fc~d.e_f-g%C3%A9");
    EXPECT_EQ(StringUtil::escape_string("t\tn\nr\r\"q\\"), "t\\tn\\nr\\r\\\"q\\\\");
    EXPECT_EQ(StringUtil::sanitizeS3Key("My Game/clip 1.mp4?\xC3\xA9"), "My_Game/clip_1.mp4---");
}

TEST(StringUtilTest, SanitizeString) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\xC0\xAF", "__"},
        {"\x80x", "_x"},
        {"\xE2\x82", "__"},
        {"\xE2(\xAC", "_(_"},
        {"\xFF", "_"},
        {"\xED\xA0\x80", "\xED\xA0\x80"},  // surrogates are not detected
    };
    for (const auto& c : cases) EXPECT_EQ(StringUtil::sanitizeString(c.in), c.out);
}

TEST(StringUtilTest, SmallHelpers) {
    EXPECT_EQ(StringUtil::normalize("Star-Forge_II x"), "starforgeiix");
    EXPECT_EQ(StringUtil::removeExtension("game.tar.gz"), "game.tar");
    EXPECT_EQ(StringUtil::removeExtension("game"), "game");
    EXPECT_EQ(StringUtil::removeExtension(".hidden"), "");
    EXPECT_EQ(StringUtil::removeExtension("dir.v2/game"), "dir");
    EXPECT_TRUE(StringUtil::containsIgnoreCase("Star Forge", "FORGE"));
    EXPECT_TRUE(StringUtil::containsIgnoreCase("x", ""));
    EXPECT_FALSE(StringUtil::containsIgnoreCase("Star", "stars"));
    EXPECT_EQ(StringUtil::split("a,,b", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(StringUtil::split(",,", ','), std::vector<std::string>{});
    EXPECT_TRUE(StringUtil::equalsIgnoreCase("", ""));
    EXPECT_TRUE(StringUtil::equalsIgnoreCase("AbC", "aBc"));
    EXPECT_FALSE(StringUtil::equalsIgnoreCase("abc", "abcd"));
    EXPECT_EQ(StringUtil::trim(" \t\r\n\v\fx y \n"), "x y");
    EXPECT_EQ(StringUtil::trim(" \t "), "");
    EXPECT_EQ(StringUtil::to_only_number_str("1a2b3", 2), "12");
    EXPECT_EQ(StringUtil::to_only_number_str("abc", 5), "0");
    EXPECT_EQ(StringUtil::toUnixPath("\\\\server\\share//dir\\\\f"), "/server/share/dir/f");
    EXPECT_EQ(StringUtil::shortenString("abcdefgh", 3, 2, '~'), "abc~gh");
    EXPECT_EQ(StringUtil::shortenString("ab", 5, 1, '~'), "ab~b");
    EXPECT_THROW(StringUtil::shortenString("abcdefgh", 3, 9, '~'), std::out_of_range);
}

TEST(StringUtilTest, FormatBandwidth) {
    struct Case {
        uint64_t bps;
        const char* text;
    } cases[] = {{0, "0 bps"}, {1023, "1023 bps"}, {1024, "1 Kbps"}, {1048575, "1023 Kbps"}, {1048576, "1 Mbps"},
                 {5 * 1048576 + 7, "5 Mbps"}};
    for (const auto& c : cases) EXPECT_EQ(StringUtil::formatBandwidth(c.bps), c.text);
}

TEST(StringUtilTest, IdentifiersAndTimes) {
    EXPECT_EQ(StringUtil::toSQLId("-- My Game -- Deluxe!"), "my_game_deluxe");
    EXPECT_EQ(StringUtil::toSQLId("a_b"), "ab");
    EXPECT_EQ(StringUtil::toSQLId(""), "");

    EXPECT_EQ(StringUtil::toIso8601(1700000000), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(StringUtil::toIso8601(1700000000123LL), "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(StringUtil::toIso8601(100000000000LL), "5138-11-16T09:46:40.000Z");
    EXPECT_EQ(StringUtil::toIso8601(0), "");
    EXPECT_EQ(StringUtil::toIso8601(-5), "");

    std::string id = StringUtil::generateRandomId(24);
    ASSERT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos) << id;
    EXPECT_EQ(StringUtil::generateRandomId(0), "");
}

}  // namespace
