#include "service/macos_mic_test.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"

namespace {

namespace detail = corvanta::service::macos_mic_test_detail;
using corvanta_test::TempDir;

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_) setenv(name_, old_.c_str(), 1);
        else unsetenv(name_);
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(MacMicTestClip, RecordingTimeIsClamped) {
    struct Case {
        int in, out;
    } cases[] = {{-1, 3}, {0, 3}, {1, 1}, {5, 5}, {30, 30}, {31, 30}, {45, 30}};
    for (const auto& c : cases) EXPECT_EQ(detail::recording_seconds(c.in), c.out) << c.in;
}

TEST(MacMicTestClip, SamplingFrequencyIndexFollowsTheTable) {
    struct Case {
        int rate, index;
    } cases[] = {{96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4},  {32000, 5}, {24000, 6},
                 {22050, 7}, {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {0, -1},    {37800, -1},
                 {192000, -1}};
    for (const auto& c : cases) EXPECT_EQ(detail::adts_sampling_frequency_index(c.rate), c.index) << c.rate;
}

TEST(MacMicTestClip, AdtsHeaders) {
    struct Case {
        const char* label;
        size_t payload;
        int index, channels;
        bool ok;
        uint8_t header[7];
    } cases[] = {
        {"371 bytes at 48 kHz mono", 371, 3, 1, true, {0xFF, 0xF1, 0x4C, 0x40, 0x2F, 0x5F, 0xFC}},
        {"44.1 kHz stereo", 100, 4, 2, true, {0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}},
        {"length bits 12-11 in byte 3", 0x1FFF - 7, 3, 2, true, {0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC}},
        {"too long for 13 bits", 0x1FFF - 6, 3, 2, false, {}},
        {"rate outside the table", 100, -1, 2, false, {}},
        {"six channels", 100, 3, 6, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        uint8_t out[7] = {0};
        ASSERT_EQ(detail::make_adts_header(c.payload, c.index, c.channels, out), c.ok);
        if (!c.ok) continue;
        for (int i = 0; i < 7; ++i) EXPECT_EQ(out[i], c.header[i]) << "byte " << i;
    }
}

TEST(MacMicTestClip, ClipGoesToThisUsersDirectory) {
    TempDir tmp;
    std::string path, err;
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", tmp.str().c_str());
        ASSERT_TRUE(detail::clip_path(path, err)) << err;
        EXPECT_EQ(path, (tmp / "corvanta_mic_test.aac").string());
    }
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv tmpdir("TMPDIR", tmp.str().c_str());
        ASSERT_TRUE(detail::clip_path(path, err)) << err;
        auto dir = tmp / ("corvanta-" + std::to_string(geteuid()));
        EXPECT_EQ(path, (dir / "corvanta_mic_test.aac").string());
        struct stat st {};
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // A planted link in place of the directory is refused.
        ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        TempDir other;
        ScopedEnv tmpdir("TMPDIR", other.str().c_str());
        std::filesystem::create_directory_symlink(tmp.path(), other / ("corvanta-" + std::to_string(geteuid())));
        EXPECT_FALSE(detail::clip_path(path, err));
        EXPECT_NE(err.find("is not a directory"), std::string::npos) << err;
    }
}

TEST(MacMicTestClip, WriteIsCheckedAndNeverFollowsALink) {
    TempDir tmp;
    std::string err;
    const std::string clip = (tmp / "corvanta_mic_test.aac").string();
    std::vector<uint8_t> bytes(1000, 0xAB);

    corvanta_test::writeFile(tmp / "old", "x");
    chmod((tmp / "old").c_str(), 0644);
    std::filesystem::rename(tmp / "old", clip);
    ASSERT_TRUE(detail::write_clip(clip, bytes, err)) << err;
    EXPECT_EQ(corvanta_test::readFile(clip), std::string(1000, '\xAB'));
    struct stat st {};
    ASSERT_EQ(stat(clip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link planted at the clip's name is not followed.
    std::filesystem::remove(clip);
    corvanta_test::writeFile(tmp / "target", "keep");
    std::filesystem::create_symlink(tmp / "target", clip);
    EXPECT_FALSE(detail::write_clip(clip, bytes, err));
    EXPECT_EQ(err, "Could not write test clip to " + clip);
    EXPECT_EQ(corvanta_test::readFile(tmp / "target"), "keep");

    // A full disk is an error, not a success.
    EXPECT_FALSE(detail::write_clip("/dev/full", bytes, err));
    EXPECT_EQ(err, "Could not write test clip to /dev/full: No space left on device");
}

}  // namespace
