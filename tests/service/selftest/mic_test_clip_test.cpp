#include "service/selftest/mic_test_clip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/pulse_input.h"
#include "service/recording/mic_capturer.h"
#include "support/audio_analysis.h"
#include "support/full_disk.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using corvanta_test::ScopedEnv;

namespace detail = corvanta::service::mic_test_clip_detail;
using corvanta_test::TempDir;

TEST(MicTestClip, RecordingTimeIsClamped) {
    struct Case {
        int in, out;
    } cases[] = {{-1, 3}, {0, 3}, {1, 1}, {5, 5}, {30, 30}, {31, 30}, {45, 30}};
    for (const auto& c : cases) EXPECT_EQ(detail::recording_seconds(c.in), c.out) << c.in;
}

TEST(MicTestClip, FloatToInt16Truncates) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{1.0f, 32767},   {1.5f, 32767}, {-1.0f, -32767}, {-1.5f, -32767},
                 {0.99999f, 32766}, {-0.5f, -16383}, {0.5f, 16383},  {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(detail::float_to_int16_truncated(c.in), c.out);
    }
}

TEST(MicTestClip, SamplingFrequencyIndexFollowsTheTable) {
    struct Case {
        int rate, index;
    } cases[] = {{96000, 0}, {88200, 1}, {64000, 2}, {48000, 3}, {44100, 4},  {32000, 5}, {24000, 6},
                 {22050, 7}, {16000, 8}, {12000, 9}, {11025, 10}, {8000, 11}, {0, -1},    {37800, -1},
                 {192000, -1}};
    for (const auto& c : cases) EXPECT_EQ(detail::adts_sampling_frequency_index(c.rate), c.index) << c.rate;
}

TEST(MicTestClip, AdtsHeaders) {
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

TEST(MicTestClip, AdtsFramesLeaveOutWhatCannotBeFramed) {
    std::vector<app::encode::EncodedPacket> packets(3);
    packets[0].data = {1, 2, 3};
    packets[1].data.assign(0x1FFF, 9);  // too long for the 13-bit length
    packets[2].data = {4};
    std::vector<uint8_t> out = {0xAA};
    EXPECT_FALSE(detail::append_adts_frames(packets, 3, 1, out));
    const std::vector<uint8_t> expected = {0xAA, 0xFF, 0xF1, 0x4C, 0x40, 0x01, 0x5F, 0xFC, 1, 2, 3,
                                           0xFF, 0xF1, 0x4C, 0x40, 0x01, 0x1F, 0xFC, 4};
    EXPECT_EQ(out, expected);

    packets.erase(packets.begin() + 1);
    out.clear();
    EXPECT_TRUE(detail::append_adts_frames(packets, 3, 1, out));
    EXPECT_EQ(out.size(), 7u + 3u + 7u + 1u);
}

TEST(MicTestClip, ClipGoesToThisUsersDirectory) {
    TempDir tmp;
    std::string path, err;
    {
        ScopedEnv xdg("XDG_RUNTIME_DIR", tmp.str().c_str());
        ASSERT_TRUE(detail::clip_path(path, err)) << err;
        EXPECT_EQ(path, (tmp / "corvanta_mic_test.aac").string());
    }
    {
        // Without a runtime directory, this user's folder in the home.
        ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        ScopedEnv home("HOME", tmp.str().c_str());
        ASSERT_TRUE(detail::clip_path(path, err)) << err;
        auto dir = tmp / ".local/state/corvanta";
        EXPECT_EQ(path, (dir / "corvanta_mic_test.aac").string());
        struct stat st {};
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // A planted link in place of the directory is refused.
        ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
        TempDir other;
        ScopedEnv home("HOME", other.str().c_str());
        std::filesystem::create_directories(other / ".local/state");
        std::filesystem::create_directory_symlink(tmp.path(), other / ".local/state/corvanta");
        EXPECT_FALSE(detail::clip_path(path, err));
        EXPECT_NE(err.find("is not a directory"), std::string::npos) << err;
    }
}

TEST(MicTestClip, WriteIsCheckedAndNeverFollowsALink) {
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

    // A link planted at the clip's name is replaced, never written through.
    std::filesystem::remove(clip);
    corvanta_test::writeFile(tmp / "target", "keep");
    std::filesystem::create_symlink(tmp / "target", clip);
    ASSERT_TRUE(detail::write_clip(clip, bytes, err)) << err;
    EXPECT_FALSE(std::filesystem::is_symlink(clip));
    EXPECT_EQ(corvanta_test::readFile(clip), std::string(1000, '\xAB'));
    EXPECT_EQ(corvanta_test::readFile(tmp / "target"), "keep");

    // A device at the name stays as it is.
    EXPECT_FALSE(detail::write_clip("/dev/full", bytes, err));
    EXPECT_EQ(err, "Could not write test clip to /dev/full (cannot replace /dev/full: not a file)");
}

// A full disk is an error, and the clip of an earlier test stays whole.
TEST(MicTestClip, AFullDiskKeepsTheEarlierClip) {
    TempDir tmp;
    const auto run = corvanta_test::runOnFullDisk(tmp.path(), [](const std::filesystem::path& folder,
                                                                const std::function<void()>& fill) {
        const std::string clip = (folder / "corvanta_mic_test.aac").string();
        std::string err;
        if (!detail::write_clip(clip, std::vector<uint8_t>(100, 0x11), err)) return "setup: " + err;
        fill();
        const bool written = detail::write_clip(clip, std::vector<uint8_t>(300000, 0x22), err);
        return std::string(written ? "written" : "refused") + "|" + err.substr(0, err.find(" (")) + "|" +
               std::to_string(corvanta_test::readFile(clip).size());
    });
    if (!run.ran) GTEST_SKIP() << "no way to fill a disk here: " << run.why;
    EXPECT_EQ(run.result, "refused|Could not write test clip to " + (tmp / "corvanta_mic_test.aac").string() + "|100")
        << run.how;
}

// What ffprobe reads in a clip: ADTS AAC-LC at the expected format.
void expect_adts_aac(const std::string& clip, int rate, int channels, const TempDir& dir) {
    const auto probe =
        corvanta_test::probe_file(clip, "format=format_name:stream=codec_name,profile,sample_rate,channels", dir);
    ASSERT_EQ(probe.streams.size(), 1u) << "ffprobe could not read " << clip;
    EXPECT_EQ(probe.format.at("format_name"), "aac");
    EXPECT_EQ(probe.streams[0].at("codec_name"), "aac");
    EXPECT_EQ(probe.streams[0].at("profile"), "LC");
    EXPECT_EQ(probe.streams[0].at("sample_rate"), std::to_string(rate));
    EXPECT_EQ(probe.streams[0].at("channels"), std::to_string(channels));
}

// What ffmpeg hears in a clip decoded at its own rate: a 440 Hz tone. A
// header with the wrong rate would shift the tone.
void expect_the_tone(const std::string& clip, int rate, const TempDir& dir) {
    const corvanta_test::Run decoded = corvanta_test::run_program(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", clip, "-f", "s16le", "-ac", "1", "-"}, dir);
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    std::vector<int16_t> pcm(decoded.out.size() / 2);
    std::memcpy(pcm.data(), decoded.out.data(), pcm.size() * 2);
    auto samples = corvanta_test::channelOf(pcm, 1, 0);
    // The encoder's start-up and the input's first moments.
    const size_t skip = static_cast<size_t>(rate) / 10;
    ASSERT_GT(samples.size(), skip + static_cast<size_t>(rate) / 4) << "too little audio to judge";
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(skip));
    samples = corvanta_test::loudPart(samples, 1000);
    ASSERT_GT(samples.size(), static_cast<size_t>(rate) / 4) << "too little audio to judge";
    EXPECT_GT(corvanta_test::medianToneShare(samples, 440.0, rate, static_cast<size_t>(rate) / 10), 0.8);
}

// One second of input in 4096-frame buffers as the engine hands them over:
// 440 Hz on the first two channels, 1000 Hz on any further ones (which must
// not reach the clip).
TEST(MicTestClip, EncodesAnyInputFormatAsPlayableAac) {
    struct Case {
        const char* label;
        int rate, channels;
        int expect_rate, expect_channels;
    } cases[] = {
        {"48 kHz mono", 48000, 1, 48000, 1},
        {"44.1 kHz stereo", 44100, 2, 44100, 2},
        {"six channels: the first two", 48000, 6, 48000, 2},
        {"a rate AAC cannot name is resampled", 37800, 2, 48000, 2},
        {"above the table", 192000, 1, 48000, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        detail::ClipEncoder encoder;
        std::string err;
        ASSERT_TRUE(encoder.initialize(c.rate, c.channels, err)) << err;
        EXPECT_EQ(encoder.encoder_rate(), c.expect_rate);
        EXPECT_EQ(encoder.encoder_channels(), c.expect_channels);

        const size_t block = 4096;
        const auto ch = static_cast<size_t>(c.channels);
        std::vector<float> buffer(block * ch);
        for (size_t start = 0; start < static_cast<size_t>(c.rate); start += block) {
            for (size_t i = 0; i < block; ++i) {
                const double t = static_cast<double>(start + i) / c.rate;
                for (size_t k = 0; k < ch; ++k)
                    buffer[i * ch + k] = static_cast<float>(0.5 * std::sin(2 * M_PI * (k < 2 ? 440.0 : 1000.0) * t));
            }
            encoder.append(buffer.data(), block);
        }
        const std::vector<uint8_t> bytes = encoder.finish();
        ASSERT_GE(bytes.size(), 7u);
        const int index = detail::adts_sampling_frequency_index(c.expect_rate);
        EXPECT_EQ(bytes[2], 0x40 | (index << 2));
        EXPECT_EQ(bytes[3] >> 6, c.expect_channels);

        const std::string clip = (dir / "clip.aac").string();
        ASSERT_TRUE(detail::write_clip(clip, bytes, err)) << err;
        expect_the_tone(clip, c.expect_rate, dir);
    }
}

// Frames a clip decodes to, at its own rate, one channel.
size_t decoded_frames(const std::string& clip, const TempDir& dir) {
    const corvanta_test::Run decoded = corvanta_test::run_program(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", clip, "-f", "s16le", "-ac", "1", "-"}, dir);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
    return decoded.out.size() / 2;
}

// The clip's length is what was asked, counted in samples: an input that
// delivers more (or keeps delivering) is cut within its buffer, and the
// clip is full only once it has all of them. AAC adds its start-up frame and
// pads the last packet: up to three packets of 1024 more.
TEST(MicTestClip, AClipHasTheLengthAsked) {
    for (int seconds : {1, 2}) {
        SCOPED_TRACE(seconds);
        TempDir dir;
        detail::ClipEncoder encoder;
        std::string err;
        ASSERT_TRUE(encoder.initialize(48000, 1, err, seconds)) << err;
        EXPECT_FALSE(encoder.wait_until_full(std::chrono::milliseconds(0)));
        std::vector<float> buffer(4096, 0.25f);
        for (int i = 0; i < 48000 * (seconds + 1) / 4096; ++i) encoder.append(buffer.data(), buffer.size());
        EXPECT_TRUE(encoder.wait_until_full(std::chrono::milliseconds(0)));
        EXPECT_EQ(encoder.frames_taken(), static_cast<uint64_t>(48000 * seconds));
        const std::string clip = (dir / "clip.aac").string();
        ASSERT_TRUE(detail::write_clip(clip, encoder.finish(), err)) << err;
        const size_t frames = decoded_frames(clip, dir);
        EXPECT_GE(frames, static_cast<size_t>(48000 * seconds));
        EXPECT_LE(frames, static_cast<size_t>(48000 * seconds + 3 * 1024));
    }
}

TEST(MicTestClip, RefusesAnInputWithoutAFormat) {
    struct Case {
        int rate, channels;
    } cases[] = {{0, 2}, {-44100, 2}, {48000, 0}};
    for (const auto& c : cases) {
        detail::ClipEncoder encoder;
        std::string err;
        EXPECT_FALSE(encoder.initialize(c.rate, c.channels, err));
        EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kNoUsableInput);
    }
}

TEST(MicTestClip, FailsWithoutPermissionOrInput) {
    std::string path = "unchanged", err;
    platform::set_microphone_permission_for_testing(platform::MicrophonePermission::Denied);
    EXPECT_FALSE(corvanta::service::run_mic_test(1, "", path, err));
    platform::set_microphone_permission_for_testing(std::nullopt);
    EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kPermissionDenied);

    {
        ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/corvanta/native");
        EXPECT_FALSE(corvanta::service::run_mic_test(1, "", path, err));
        EXPECT_EQ(err, corvanta::service::mic_capturer_detail::kNoUsableInput);
    }
    EXPECT_EQ(path, "unchanged");
}

// Records the test server's 440 Hz source: as the default input, by its
// name, and through an unknown name that falls back to the default.
TEST(MicTestClip, RecordsTheMicrophone) {
    CORVANTA_REQUIRE_AUDIO();
    int rate = 0, channels = 0;
    for (const auto& d : corvanta::service::list_mic_input_devices()) {
        if (d.uid == "corvanta_sine") {
            rate = d.nominal_sample_rate;
            channels = d.input_channels >= 2 ? 2 : 1;
        }
    }
    ASSERT_GT(rate, 0) << "the test server has no corvanta_sine source";

    const struct Case {
        const char* uid;
        int seconds;
    } cases[] = {{"", 1}, {"corvanta_sine", 2}, {"unplugged-mic", 1}};
    for (const auto& [uid, seconds] : cases) {
        SCOPED_TRACE(uid);
        TempDir runtime;
        ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.str().c_str());
        std::string path, err;
        ASSERT_TRUE(corvanta::service::run_mic_test(seconds, uid, path, err)) << err;
        // As long as asked, from the input's first buffer on (AAC adds up
        // to three packets of its own).
        const size_t frames = decoded_frames(path, runtime);
        EXPECT_GE(frames, static_cast<size_t>(rate * seconds));
        EXPECT_LE(frames, static_cast<size_t>(rate * seconds + 3 * 1024));
        EXPECT_EQ(path, (runtime / "corvanta_mic_test.aac").string());
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        expect_adts_aac(path, rate, channels, runtime);
        expect_the_tone(path, rate, runtime);
    }
}

}  // namespace
