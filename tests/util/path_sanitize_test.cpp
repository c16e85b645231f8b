// File-name components and the lexical "inside" test.
#include <gtest/gtest.h>

#include "util/path_sanitize.h"

namespace {

using util::sanitizeFilenameComponent;

TEST(SanitizeFilenameComponentTest, Table) {
    const std::wstring reservedPadded = L"CON." + std::wstring(96, L'x');
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"My Game: Deluxe?", L"My Game_ Deluxe_"},
        {L"..hidden. ", L"hidden"},
        {L"a/b\\c", L"a_b_c"},
        {L"", L"unnamed"},
        {L".", L"unnamed"},
        {L"...", L"unnamed"},
        {L"  ", L"unnamed"},
        {L". .", L"unnamed"},
        {L"/", L"_"},
        {L"<>|\"*\x01\x1f\x7f", L"________"},
        {L"tab\there", L"tab_here"},
        {L"con", L"_con"},
        {L"Con.txt", L"_Con.txt"},
        {L"LPT1.log", L"_LPT1.log"},
        {L"LPT9.tar.gz", L"_LPT9.tar.gz"},
        {L"COM10", L"COM10"},
        {L"COM0", L"COM0"},
        {L"CONSOLE", L"CONSOLE"},
        {L"con .txt", L"con .txt"},
        {L"nul.", L"_nul"},
        {std::wstring(150, L'x'), std::wstring(100, L'x')},
        {std::wstring(99, L' ') + L"abc", L"a"},
        {reservedPadded, L"_" + reservedPadded.substr(0, 99)},
        {L"Caf\u00e9 \u6e38\u620f \U0001F600", L"Caf\u00e9 \u6e38\u620f \U0001F600"},
        {std::wstring(99, L'x') + L"\U0001F600\U0001F600", std::wstring(99, L'x') + L"\U0001F600"},
        {L"\u00a0name\u00a0", L"\u00a0name\u00a0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sanitizeFilenameComponent(c.in), c.out) << c.in.size();
    }
}

TEST(SanitizeFilenameComponentTest, BuildingBlocks) {
    using namespace util::path_sanitize_detail;
    EXPECT_EQ(kReservedNames.size(), 22u);
    EXPECT_TRUE(isForbiddenChar(L'\0'));
    EXPECT_TRUE(isForbiddenChar(L':'));
    EXPECT_FALSE(isForbiddenChar(L' '));
    EXPECT_FALSE(isForbiddenChar(L'\u00e9'));
    EXPECT_EQ(toUpperAscii(L"ab\u00e9z"), L"AB\u00e9Z");
    EXPECT_TRUE(isReservedName(L"aux.tar.gz"));
    EXPECT_FALSE(isReservedName(L"auxiliary"));
}

TEST(PathIsWithinTest, Table) {
    struct Case {
        const char* path;
        const char* base;
        bool inside;
    } cases[] = {
        {"/r/rec/game", "/r/rec", true},
        {"/r/rec/game/clip.mp4", "/r/rec/", true},
        {"/r/rec/./game", "/r/rec", true},
        {"/r/rec//game", "/r/rec", true},
        {"/r/rec", "/r/rec", false},
        {"/r/rec/", "/r/rec", false},
        {"/r/rec/../other", "/r/rec", false},
        {"/r/rec/game/..", "/r/rec", false},
        {"/r/rec/game/../..", "/r/rec", false},
        {"/r/recordings", "/r/rec", false},
        {"/r", "/r/rec", false},
        {"rec/game", "/r/rec", false},
        {"/r/rec/game", "rec", false},
        {"rec/game", "rec", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::pathIsWithin(c.path, c.base), c.inside) << c.path << " in " << c.base;
    }
}

}  // namespace
