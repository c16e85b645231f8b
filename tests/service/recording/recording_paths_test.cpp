#include "service/recording/recording_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "support/test_env.h"
#include "util/logger.h"
#include "util/string_util.h"

namespace {

using namespace corvanta::service;
namespace fs = std::filesystem;

// Stamps are local time; the tests pin the zone.
class RecordingPaths : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    static RecordingTimePoint at(int64_t unix_ms) {
        return RecordingTimePoint(std::chrono::microseconds(unix_ms * 1000));
    }
    static std::string logText() {
        static corvanta_test::TempDir dir;
        util::LocalLogOptions options;
        options.log_directory = dir.str();
        return corvanta_test::readFile(util::Logger::getInstance(options).getLogFilePath());
    }
    // UTF-8 both ways, never through the locale (the test runs in "C").
    static std::wstring wide(const fs::path& p) { return util::StringUtil::utf8ToWstring(p.string()); }
    static fs::path narrow(const std::wstring& w) { return fs::path(util::StringUtil::wstringToUtf8(w)); }
    // 2024-05-01 20:15:00 UTC
    static constexpr int64_t kStart = 1714594500000;
};

TEST_F(RecordingPaths, RootValidation) {
    struct Case {
        std::wstring root;
        bool ok;
        const char* error;
        std::wstring normalized;
    } cases[] = {
        {L"", false, "EMPTY", L""},
        {L"Captures/x", false, "NOT_ABSOLUTE", L""},
        {L"C:\\Captures", false, "NOT_ABSOLUTE", L""},
        {L"/Users/a/../b", false, "PARENT_TRAVERSAL", L""},
        {L"/Users/a/./b//c", true, "", L"/Users/a/b/c"},
        {L"/Users/a..b/c../", true, "", L"/Users/a..b/c../"},
        {L"/Vidéos/ゲーム", true, "", L"/Vidéos/ゲーム"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(recording_paths_detail::narrowForLog(c.root));
        auto v = validateRecordingsRoot(c.root);
        EXPECT_EQ(v.ok, c.ok);
        EXPECT_EQ(v.error, c.error);
        EXPECT_EQ(v.normalized, c.normalized);
    }
}

TEST_F(RecordingPaths, LayoutAndFolders) {
    corvanta_test::TempDir dir;
    const std::wstring root = wide(dir.path());
    struct Case {
        const char* label;
        std::wstring game;
        std::string session;
        std::wstring relative;
    } cases[] = {
        {"plain", L"My Game: Deluxe?", "rec-1", L"My Game_ Deluxe_/rec-1/2024-05-01_20-15-00.mp4"},
        {"no session", L"Game", "", L"Game/2024-05-01_20-15-00/2024-05-01_20-15-00.mp4"},
        {"unicode game", L"Café ゲーム", "s", L"Café ゲーム/s/2024-05-01_20-15-00.mp4"},
        {"traversing session", L"Game", "../../etc", L"Game/_.._etc/2024-05-01_20-15-00.mp4"},
        {"dots only", L"..", "..", L"unnamed/unnamed/2024-05-01_20-15-00.mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::wstring path = generateRecordingOutputPath(root, c.game, c.session, at(kStart));
        EXPECT_EQ(path, root + L"/" + c.relative);
        EXPECT_TRUE(fs::is_directory(narrow(path).parent_path()));
    }
    EXPECT_EQ(logText().find("recording.unsafe"), std::string::npos);

    // A root whose folders cannot be made: the file-system error.
    corvanta_test::writeFile(dir / "file", "x");
    EXPECT_THROW(generateRecordingOutputPath(wide(dir / "file"), L"G", "", at(kStart)), fs::filesystem_error);
}

TEST_F(RecordingPaths, SameSecondGetsADistinctName) {
    corvanta_test::TempDir dir;
    const std::wstring root = wide(dir.path());
    const auto first = generateRecordingOutputPath(root, L"Game", "", at(kStart));
    const auto second = generateRecordingOutputPath(root, L"Game", "", at(kStart + 400));
    EXPECT_EQ(narrow(first).filename(), "2024-05-01_20-15-00.mp4");
    EXPECT_EQ(narrow(second).filename(), "2024-05-01_20-15-00_2.mp4");
    EXPECT_EQ(narrow(first).parent_path(), narrow(second).parent_path());

    // A sidecar left on disk by another process takes the name too.
    const fs::path folder = dir / "Other" / "rec-9";
    fs::create_directories(folder);
    corvanta_test::writeFile(folder / "2024-05-01_20-15-00_meta.json", "{}");
    const auto third = generateRecordingOutputPath(root, L"Other", "rec-9", at(kStart));
    EXPECT_EQ(narrow(third).filename(), "2024-05-01_20-15-00_2.mp4");
}

TEST_F(RecordingPaths, SiblingsStampsAndHelpers) {
    auto sib = recordingArtifactSiblings("/r/a.b.mp4");
    EXPECT_EQ(sib, (std::vector<fs::path>{"/r/a.b.mp4", "/r/a.b_input.csv", "/r/a.b_meta.json", "/r/a.b_mic.aac",
                                          "/r/a.b_transcript.json"}));
    EXPECT_TRUE(recordingArtifactSiblings("").empty());

    struct Stem {
        std::string id;
        std::wstring stem;
    } stems[] = {
        {"rec-1714594500000", L"2024-05-01_20-15-00"},
        {"rec-1714594500999", L"2024-05-01_20-15-00"},
        {"rec-", L""},
        {"rec-12a", L""},
        {"rec--5", L""},
        {"REC-1", L""},
        {"rec- 1", L""},
        {"rec-99999999999999999999", L""},
        {"x-1", L""},
    };
    for (const auto& s : stems) EXPECT_EQ(recordingTimestampStem(s.id), s.stem) << s.id;

    EXPECT_EQ(recording_paths_detail::narrowForLog(L"Caf\u00e9 \u2014 x~"), "Caf? ? x~");
    EXPECT_EQ(recording_paths_detail::formatRecordingTimestamp(at(kStart + 999)), L"2024-05-01_20-15-00");
    EXPECT_EQ(defaultRecordingsPath(), L"C:\\CorvantaCaptures");
    EXPECT_EQ(defaultRecordingsPath().size(), 19u);
}

TEST_F(RecordingPaths, FilesOfASession) {
    const std::string id = "rec-1714594500000";
    struct Case {
        const char* file;
        bool match;
    } cases[] = {
        {"/r/G/rec-1714594500000/2024-05-01_20-15-00.mp4", true},
        {"/r/G/rec-1714594500000/2024-05-01_20-15-00_input.csv", true},
        {"/flat/2024-05-01_20-15-00_meta.json", true},
        {"/flat/rec-1714594500000.mp4", true},
        {"/flat/rec-1714594500000_input.csv", true},
        // Another session that started in the same second, in its own folder.
        {"/r/G/rec-1714594500400/2024-05-01_20-15-00.mp4", false},
        // An id that merely begins with ours.
        {"/flat/rec-17145945000001_input.csv", false},
        {"/flat/2024-05-01_20-15-01.mp4", false},
        {"/flat/REC-1714594500000.mp4", false},
    };
    std::vector<fs::path> files;
    std::vector<fs::path> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(recordingFileMatchesSession(c.file, id), c.match) << c.file;
        files.emplace_back(c.file);
        if (c.match) expected.emplace_back(c.file);
    }
    EXPECT_EQ(recordingFilesMatchingSession(files, id), expected);
    EXPECT_FALSE(recordingFileMatchesSession("/x/session-1.mp4", "session-1"));
    EXPECT_FALSE(recordingFileMatchesSession("/x/a.mp4", ""));
}

}  // namespace
