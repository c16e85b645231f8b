// Store install folders the desktop application may hand over, and names
// derived from executables.

#include "service/games/store_root_matching.h"

#include <gtest/gtest.h>

#include "util/string_util.h"

namespace corvanta::service {
namespace {

std::string narrow(const std::wstring& s) { return util::StringUtil::wstringToUtf8(s); }

TEST(StoreRootMatching, AcceptedRootsTakeTheirCanonicalForm) {
    struct Case {
        std::wstring input;
        std::wstring expected;
    };
    const Case cases[] = {
        {L" D:/Games/Steam\t", L"d:\\games\\steam\\"},
        {L"C:\\Program Files\\Steam", L"c:\\program files\\steam\\"},
        {L"c:\\program files (x86)\\ubisoft\\", L"c:\\program files (x86)\\ubisoft\\"},
        {L"C:\\ProgramData\\Battle.net", L"c:\\programdata\\battle.net\\"},
        {L"c:\\users\\alice\\games", L"c:\\users\\alice\\games\\"},
        {L"e:\\windowsgames", L"e:\\windowsgames\\"},
        {L"e:\\games\\windows", L"e:\\games\\windows\\"},
        // Kept as written: no rebuilding from the segments.
        {L"d:\\games//steam", L"d:\\games\\\\steam\\"},
        {L"d:\\games\\\\", L"d:\\games\\\\"},
        {L"d:\\my games\\x", L"d:\\my games\\x\\"},
        // Only ASCII capitals fold.
        {L"D:\\\u00C9JEUX", L"d:\\\u00C9jeux\\"},
        // Other white space is not trimmed.
        {L"d:\\games\u00A0", L"d:\\games\u00A0\\"},
    };
    for (const auto& c : cases) {
        const auto got = normalizeStoreRootPath(c.input);
        ASSERT_TRUE(got.has_value()) << narrow(c.input);
        EXPECT_EQ(narrow(*got), narrow(c.expected)) << narrow(c.input);
    }
}

TEST(StoreRootMatching, SystemFoldersHomeFoldersAndNonRootsAreRejected) {
    const std::wstring cases[] = {
        L"",
        L" \t ",
        L"C:\\",
        L"C:\\\\\\",
        L"C:",
        L"C:games",
        L"\\\\server\\share\\games",
        L"\\games",
        L"games\\steam",
        L"1:\\games",
        L"\u00E9:\\games",
        L"\nd:\\games",
        L"C:\\Program Files",
        L"C:\\Program Files (x86)\\",
        L"C:\\ProgramData",
        L"C:\\Users",
        L"c:\\users\\alice",
        L"c:/Users/Alice/",
        L"C:\\Windows",
        L"C:\\Windows\\Games",
        L"c:\\windows\\system32\\deep\\folder",
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(normalizeStoreRootPath(c).has_value()) << narrow(c);
    }
}

TEST(StoreRootMatching, PathUnderRootComparesExactly) {
    struct Case {
        std::wstring path;
        std::wstring root;
        bool under;
    };
    const Case cases[] = {
        {L"d:\\games\\steam\\x.exe", L"d:\\games\\steam\\", true},
        {L"d:\\games\\steam\\a", L"d:\\games\\steam\\", true},  // one code point longer
        {L"d:\\games\\steam\\", L"d:\\games\\steam\\", false},  // the root itself
        {L"d:\\games\\steam", L"d:\\games\\steam\\", false},
        {L"D:\\games\\steam\\x.exe", L"d:\\games\\steam\\", false},  // case differs
        {L"d:/games/steam/x.exe", L"d:\\games\\steam\\", false},     // not converted
        {L"anything", L"", false},
        {L"", L"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPathUnderStoreRoot(c.path, c.root), c.under) << narrow(c.path) << " under " << narrow(c.root);
    }
}

TEST(StoreRootMatching, NamesFromExecutables) {
    struct Case {
        std::wstring exe;
        std::wstring stem;
        std::wstring display;
        std::string slug;
    };
    const Case cases[] = {
        {L"C:\\Games\\Foo\\FooGame.exe", L"FooGame", L"FooGame", "fp-foogame"},
        {L"Half-Life 2.exe", L"Half-Life 2", L"Half-Life 2", "fp-half-life-2"},
        {L"game.x64.exe", L"game.x64", L"game.x64", "fp-game-x64"},
        {L"d:/bin/Tool", L"Tool", L"Tool", "fp-tool"},
        {L".exe", L".exe", L".exe", "fp-exe"},
        {L"c:\\games.old\\", L"c:\\games", L"c:\\games", "fp-c-games"},
        {L"__My__Game__.exe", L"__My__Game__", L"__My__Game__", "fp-my-game"},
        {L"", L"", L"", "fp-unknown-game"},
        {L"___", L"___", L"___", "fp-unknown-game"},
        {L"\u00E9\u00E8.exe", L"\u00E9\u00E8", L"\u00E9\u00E8", "fp-unknown-game"},
        {L"Caf\u00E9Racer2", L"Caf\u00E9Racer2", L"Caf\u00E9Racer2", "fp-caf-racer2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(store_root_matching_detail::stemOf(c.exe)), narrow(c.stem)) << narrow(c.exe);
        EXPECT_EQ(narrow(displayNameFromExeName(c.exe)), narrow(c.display)) << narrow(c.exe);
        EXPECT_EQ(slugFromExeName(c.exe), c.slug) << narrow(c.exe);
    }
}

TEST(StoreRootMatching, SegmentsSkipEmptyPiecesAndKeepSlashes) {
    using store_root_matching_detail::splitSegments;
    EXPECT_EQ(splitSegments(L"\\\\a\\\\b/c\\"), (std::vector<std::wstring>{L"a", L"b/c"}));
    EXPECT_TRUE(splitSegments(L"\\\\\\").empty());
    EXPECT_EQ(narrow(store_root_matching_detail::toBackslashLower(L"A/b\\\u00C9Z")), narrow(L"a\\b\\\u00C9z"));
}

}  // namespace
}  // namespace corvanta::service
