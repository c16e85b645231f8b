#include "app/encode/hybrid_mp4_muxer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "encode_test_util.h"
#include "platform/pixel_buffer.h"
#include "support/av_measure.h"
#include "support/mp4_readback.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using namespace app::encode;
using Config = HybridMp4Muxer::Config;
using corvanta_test::ScopedEnv;

// The top-level box types of an MP4 file, in order.
std::vector<std::string> top_level_boxes(const std::string& path) {
    std::vector<std::string> boxes;
    const std::string data = corvanta_test::readFile(path);
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
        uint64_t size = (uint64_t(uint8_t(data[pos])) << 24) | (uint64_t(uint8_t(data[pos + 1])) << 16) |
                        (uint64_t(uint8_t(data[pos + 2])) << 8) | uint64_t(uint8_t(data[pos + 3]));
        boxes.push_back(data.substr(pos + 4, 4));
        if (size == 1 && pos + 16 <= data.size()) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | uint8_t(data[pos + 8 + i]);
        }
        if (size < 8) break;
        pos += size;
    }
    return boxes;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class Mp4Writer : public ::testing::Test {
protected:
    // Fragmented files unless a test asks otherwise, whatever the caller's
    // environment says; its values come back afterwards.
    ScopedEnv no_faststart{"CORVANTA_MP4_FASTSTART", nullptr};
    ScopedEnv no_faststart_legacy{"CORVANTA_MP4_FASTSTART_LEGACY", nullptr};

    Config video_config(const std::string& name) {
        Config c;
        c.path = (dir / name).string();
        c.video_width = 160;
        c.video_height = 120;
        c.video_fps = 30;
        c.video_extradata = {0x01, 0x64, 0x00, 0x0C, 0xFF, 0xE1, 0x00, 0x02, 0x67, 0x64, 0x01, 0x00, 0x01, 0x68};
        return c;
    }

    // Both tracks: the video's parameter sets, 48 kHz stereo AAC.
    Config av_config(const std::string& name, const encode_test::VideoStream& video, const std::vector<uint8_t>& asc) {
        Config c = video_config(name);
        c.video_extradata = video.avcc;
        c.audio_sample_rate = 48000;
        c.audio_channels = 2;
        c.audio_extradata = asc;
        return c;
    }

    // Each video packet (30 frames/s), and after it the audio packets that
    // sound up to `behind` (1/90000 s) before its time, as the recording
    // session hands them over; then, with `rest`, the audio left. False
    // (with err) at the first write refused.
    bool interleave(HybridMp4Muxer& muxer, std::vector<EncodedPacket>& video, std::vector<EncodedPacket>& audio,
                    int64_t behind, bool rest) {
        size_t a = 0;
        for (size_t v = 0; v < video.size(); ++v) {
            if (!muxer.write_packet(std::move(video[v]), err)) return false;
            while (a < audio.size() && audio[a].pts * 90000 / 48000 <= static_cast<int64_t>(v) * 3000 - behind)
                if (!muxer.write_packet(std::move(audio[a++]), err)) return false;
        }
        while (rest && a < audio.size())
            if (!muxer.write_packet(std::move(audio[a++]), err)) return false;
        return true;
    }

    static EncodedPacket packet(int32_t track, size_t size, int64_t t, bool key = true) {
        EncodedPacket p;
        p.data.assign(size, 0x11);
        p.track = track;
        p.pts = p.dts = t;
        p.duration = track == 0 ? 3000 : 1024;
        p.keyframe = key;
        return p;
    }

    corvanta_test::TempDir dir;
    std::string err;
};

TEST_F(Mp4Writer, ValidatesItsConfiguration) {
    struct Case {
        const char* name;
        void (*change)(Config&);
        const char* text;
    } cases[] = {
        {"no path", [](Config& c) { c.path.clear(); }, "config.path is empty"},
        {"no width", [](Config& c) { c.video_width = 0; }, "config.video_width / video_height must be > 0"},
        {"negative height", [](Config& c) { c.video_height = -2; }, "config.video_width / video_height must be > 0"},
        {"no fps", [](Config& c) { c.video_fps = 0; }, "config.video_fps must be > 0"},
        {"no avcC", [](Config& c) { c.video_extradata.clear(); },
         "config.video_extradata must contain avcC/hvcC/av1C payload"},
        {"rate without channels", [](Config& c) { c.audio_sample_rate = 48000; },
         "audio_sample_rate and audio_channels must both be > 0 to enable the audio track, or both 0 to disable it"},
        {"channels without rate", [](Config& c) { c.audio_channels = 2; },
         "audio_sample_rate and audio_channels must both be > 0 to enable the audio track, or both 0 to disable it"},
        {"audio without ASC",
         [](Config& c) {
             c.audio_sample_rate = 48000;
             c.audio_channels = 2;
         },
         "audio track requested but audio_extradata is empty"},
        {"negative encoder delay",
         [](Config& c) {
             c.audio_sample_rate = 48000;
             c.audio_channels = 2;
             c.audio_extradata = {0x11, 0x90};
             c.audio_priming = -1024;
         },
         "config.audio_priming must be >= 0"},
        {"three-letter fourcc", [](Config& c) { c.video_fourcc = "avc"; }, "unsupported video fourcc: avc"},
        {"codec name as fourcc", [](Config& c) { c.video_fourcc = "h264"; }, "unsupported video fourcc: h264"},
        {"audio fourcc",
         [](Config& c) {
             c.audio_sample_rate = 48000;
             c.audio_channels = 2;
             c.audio_extradata = {0x11, 0x90};
             c.audio_fourcc = "aac ";
         },
         "unsupported audio fourcc: aac "},
    };
    for (const auto& c : cases) {
        Config config = video_config("validate.mp4");
        c.change(config);
        HybridMp4Muxer muxer;
        err.clear();
        EXPECT_FALSE(muxer.open(config, err)) << c.name;
        EXPECT_EQ(err, c.text) << c.name;
        EXPECT_FALSE(muxer.is_open()) << c.name;
    }
    Config unwritable = video_config("missing-dir/x.mp4");
    HybridMp4Muxer muxer;
    EXPECT_FALSE(muxer.open(unwritable, err));
    EXPECT_EQ(err, "cannot open " + unwritable.path + " for writing: No such file or directory");
}

TEST_F(Mp4Writer, StateErrorsAndCounters) {
    HybridMp4Muxer muxer;
    EncodedPacket p = packet(0, 100, 0);
    EXPECT_FALSE(muxer.write_packet(std::move(p), err));
    EXPECT_EQ(err, "HybridMp4Muxer not open");
    EXPECT_FALSE(muxer.close_clean(err));
    EXPECT_EQ(err, "HybridMp4Muxer not open");

    ASSERT_TRUE(muxer.open(video_config("a.mp4"), err)) << err;
    EXPECT_FALSE(muxer.open(video_config("b.mp4"), err));
    EXPECT_EQ(err, "HybridMp4Muxer already open");

    for (int32_t track : {1, 2, -1}) {
        EncodedPacket stray = packet(track, 10, 0);
        EXPECT_FALSE(muxer.write_packet(std::move(stray), err));
        EXPECT_EQ(err, "packet targets an unknown track: " + std::to_string(track));
        EXPECT_EQ(stray.data.size(), 10u) << "a refused packet keeps its payload";
    }

    EncodedPacket first = packet(0, 100, 0);
    ASSERT_TRUE(muxer.write_packet(std::move(first), err)) << err;
    EXPECT_TRUE(first.data.empty()) << "the moving overload takes the payload";
    const EncodedPacket second = packet(0, 50, 3000, false);
    ASSERT_TRUE(muxer.write_packet(second, err)) << err;
    EXPECT_EQ(second.data.size(), 50u) << "the copying overload leaves the packet intact";
    EXPECT_EQ(muxer.bytes_written(), 150u);
    EXPECT_EQ(muxer.video_samples_written(), 2u);
    ASSERT_TRUE(muxer.close_clean(err)) << err;
    EXPECT_FALSE(muxer.is_open());

    // The counters keep counting across files.
    ASSERT_TRUE(muxer.open(video_config("c.mp4"), err)) << err;
    EncodedPacket third = packet(0, 7, 0);
    ASSERT_TRUE(muxer.write_packet(std::move(third), err));
    ASSERT_TRUE(muxer.close_clean(err));
    EXPECT_EQ(muxer.bytes_written(), 157u);
    EXPECT_EQ(muxer.video_samples_written(), 3u);
    EXPECT_EQ(muxer.audio_samples_written(), 0u);
}

TEST_F(Mp4Writer, WritesReadableVideoAndAudio) {
    encode_test::VideoStream video = encode_test::make_video(45, 30, 15);
    std::vector<uint8_t> asc;
    std::vector<EncodedPacket> audio = encode_test::make_audio(1.5, asc);
    ASSERT_EQ(video.packets.size(), 45u);
    ASSERT_FALSE(audio.empty());

    const Config config = av_config("av.mp4", video, asc);
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    const size_t audio_count = audio.size();
    // Interleaved as the recording session does it: audio between video packets.
    ASSERT_TRUE(interleave(muxer, video.packets, audio, 0, true)) << err;
    ASSERT_TRUE(muxer.close_clean(err)) << err;
    EXPECT_EQ(muxer.video_samples_written(), 45u);
    EXPECT_EQ(muxer.audio_samples_written(), audio_count);

    const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
    ASSERT_TRUE(r.opened);
    ASSERT_EQ(r.streams.size(), 2u);
    const auto& vs = r.streams[0];
    const auto& as = r.streams[1];
    EXPECT_EQ(vs.type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(vs.codec, AV_CODEC_ID_H264);
    EXPECT_EQ(vs.width, 160);
    EXPECT_EQ(vs.height, 120);
    EXPECT_EQ(vs.time_base.num, 1);
    EXPECT_EQ(vs.time_base.den, 90000);
    ASSERT_GE(vs.extradata.size(), 2u);
    EXPECT_EQ(vs.extradata[0], 0x01);
    EXPECT_EQ(vs.extradata[1], 0x64);
    EXPECT_EQ(as.type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(as.codec, AV_CODEC_ID_AAC);
    EXPECT_EQ(as.sample_rate, 48000);
    EXPECT_EQ(as.channels, 2);
    EXPECT_EQ(as.time_base.den, 48000);
    EXPECT_EQ(as.extradata, asc);
    ASSERT_EQ(vs.dts.size(), 45u);
    EXPECT_EQ(as.dts.size(), audio_count);
    EXPECT_TRUE(vs.key[0]);
    EXPECT_TRUE(vs.key[15]);
    EXPECT_FALSE(vs.key[1]);
    for (const auto* s : {&vs, &as}) {
        for (size_t i = 1; i < s->dts.size(); ++i) EXPECT_GT(s->dts[i], s->dts[i - 1]);
    }
    EXPECT_EQ(vs.pts[44] - vs.pts[0], 44 * 3000);
    EXPECT_EQ(as.pts[1] - as.pts[0], 1024);
}

// The sound may reach the writer seconds after the picture of its time (it
// waits for the microphone's samples, up to three seconds): every packet of
// both tracks is kept at its time, in a finished file and, up to the last
// whole fragment, in one the writer never finished.
TEST_F(Mp4Writer, AudioThreeSecondsBehindTheVideoIsKept) {
    for (bool finished : {true, false}) {
        SCOPED_TRACE(finished ? "finished" : "never finished");
        encode_test::VideoStream video = encode_test::make_video(300, 30, 60);
        std::vector<uint8_t> asc;
        std::vector<EncodedPacket> audio = encode_test::make_audio(10.0, asc);
        ASSERT_EQ(video.packets.size(), 300u);
        const size_t audio_count = audio.size();
        const Config config = av_config(finished ? "late-audio.mp4" : "late-audio-crashed.mp4", video, asc);
        {
            HybridMp4Muxer muxer;
            ASSERT_TRUE(muxer.open(config, err)) << err;
            ASSERT_TRUE(interleave(muxer, video.packets, audio, 3 * 90000, finished)) << err;
            if (finished) {
                ASSERT_TRUE(muxer.close_clean(err)) << err;
            } else {
                muxer.close_crash();
            }
        }
        const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
        ASSERT_TRUE(r.opened);
        const corvanta_test::Mp4Stream* vs = r.of(AVMEDIA_TYPE_VIDEO);
        const corvanta_test::Mp4Stream* as = r.of(AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(vs, nullptr);
        ASSERT_NE(as, nullptr);
        for (const auto& [st, step] : {std::pair{vs, int64_t{3000}}, std::pair{as, int64_t{1024}}}) {
            ASSERT_FALSE(st->dts.empty());
            EXPECT_EQ(st->dts.front(), 0);
            for (size_t i = 1; i < st->dts.size(); ++i) ASSERT_EQ(st->dts[i] - st->dts[i - 1], step) << i;
        }
        if (finished) {
            EXPECT_EQ(vs->dts.size(), 300u);
            EXPECT_EQ(as->dts.size(), audio_count);
        } else {
            // The fragments cut by the key frames (every 2 s) up to 8 s, with the
            // sound written by then: up to 3 s less.
            EXPECT_EQ(vs->dts.size(), 240u);
            EXPECT_NEAR(as->seconds(), 5.0, 1.1);
        }
    }
}

TEST_F(Mp4Writer, ReorderedVideoKeepsItsTimes) {
    encode_test::VideoStream video = encode_test::make_video(20, 30, 60, 2);
    ASSERT_EQ(video.packets.size(), 20u);
    Config config = video_config("bframes.mp4");
    config.video_extradata = video.avcc;
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
    ASSERT_TRUE(muxer.close_clean(err)) << err;
    const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
    ASSERT_TRUE(r.opened);
    ASSERT_EQ(r.streams.size(), 1u);
    std::vector<int64_t> pts = r.streams[0].pts;
    ASSERT_EQ(pts.size(), 20u);
    std::sort(pts.begin(), pts.end());
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_EQ(pts[i] - pts[i - 1], 3000);
}

// A writer that never gets to its trailer: fragments written so far stay readable.
// Where the decoded sound of `path` first reaches half of `level` (full
// scale 1) from `from` seconds on, in the file's time as a player places
// it: each decoded frame's time, and its samples one after another from
// there. -1 for never.
double soundFrom(const std::string& path, double from, double level) {
    std::optional<double> at;
    corvanta_test::decodeFrames(path, AVMEDIA_TYPE_AUDIO, [&](const AVFrame& frame, AVRational base) {
        const auto* left = reinterpret_cast<const float*>(frame.extended_data[0]);
        const double start = static_cast<double>(frame.best_effort_timestamp) * av_q2d(base);
        for (int i = 0; i < frame.nb_samples && !at; ++i) {
            const double t = start + static_cast<double>(i) / frame.sample_rate;
            if (t >= from && std::fabs(left[i]) >= level / 2) at = t;
        }
    });
    return at.value_or(-1);
}

// The sound starts where the picture does. The AAC encoder's first 1024
// samples hold no sound; the file's edit list leaves them out, so that what
// the encoder was given first plays with the first frame, and a beep given
// with a frame's time plays with that frame, to the sample: in every form the
// writer has, and in a fragmented file the writer never finished. (Without
// the edit list both come 21.3 ms late.)
TEST_F(Mp4Writer, SoundStartsWhereThePictureDoes) {
    constexpr int kFps = 30, kFrames = 90, kFlash = 15;  // the flash at 0.5 s
    constexpr int kRate = 48000;
    constexpr double kLevel = 0.25;
    // Sound from the first sample for 0.1 s, then the beep with the flash for
    // 0.2 s; each starts at its crest, so that it is at its level at once.
    std::vector<int16_t> pcm(static_cast<size_t>(kFrames / kFps * kRate) * 2);
    for (size_t n = 0; n < pcm.size() / 2; ++n) {
        const double t = static_cast<double>(n) / kRate;
        const double from = t < 0.1 ? 0.0 : 0.5;
        const bool sounds = t < 0.1 || (t >= 0.5 && t < 0.7);
        const double v = sounds ? kLevel * std::cos(2 * M_PI * 1000 * (t - from)) : 0.0;
        pcm[2 * n] = pcm[2 * n + 1] = static_cast<int16_t>(std::lround(v * 32767));
    }
    const auto paint = [](platform::PixelBuffer* buffer, int index) {
        buffer->lockBaseAddress(false);
        for (int y = 0; y < buffer->height(); ++y)
            std::memset(buffer->baseAddress() + static_cast<size_t>(y) * buffer->bytesPerRow(),
                        index == kFlash ? 0xFF : 0x00, static_cast<size_t>(buffer->width()) * 4);
        buffer->unlockBaseAddress(false);
    };
    struct Case {
        const char* label;
        const char* faststart;  // the variable set to "1", if any
        bool finished;
    } cases[] = {
        {"fragmented", nullptr, true},
        {"fragmented, never finished", nullptr, false},
        {"faststart", "CORVANTA_MP4_FASTSTART", true},
        {"faststart by the older switch", "CORVANTA_MP4_FASTSTART_LEGACY", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::optional<ScopedEnv> faststart;
        if (c.faststart) faststart.emplace(c.faststart, "1");
        // A key frame every second: a file never finished keeps its first.
        encode_test::VideoStream video = encode_test::make_video(kFrames, kFps, kFps, 0, paint);
        std::vector<uint8_t> asc;
        int32_t priming = 0;
        std::vector<EncodedPacket> audio = encode_test::make_audio(pcm, asc, priming);
        ASSERT_EQ(priming, 1024);
        Config config = av_config(std::string(c.label) + ".mp4", video, asc);
        config.video_fps = kFps;
        config.audio_priming = priming;
        {
            HybridMp4Muxer muxer;
            ASSERT_TRUE(muxer.open(config, err)) << err;
            ASSERT_TRUE(interleave(muxer, video.packets, audio, 0, c.finished)) << err;
            if (c.finished) {
                ASSERT_TRUE(muxer.close_clean(err)) << err;
            } else {
                muxer.close_crash();
            }
        }
        double flash = -1, first_frame = -1;
        for (const corvanta_test::LumaFrame& f : corvanta_test::decodeLuma(config.path)) {
            if (first_frame < 0) first_frame = f.t;
            if (flash < 0 && f.luma > 180) flash = f.t;
        }
        ASSERT_EQ(first_frame, 0.0);
        ASSERT_NEAR(flash, 0.5, 1e-9);
        const double sample = 1.0 / kRate;
        // Each reaches half its level on its first sample (measured: 0
        // samples off; 1,024 without the edit list).
        EXPECT_NEAR(soundFrom(config.path, 0, kLevel), first_frame, sample) << "the first sound";
        EXPECT_NEAR(soundFrom(config.path, 0.3, kLevel), flash, sample) << "the beep";
    }
}

TEST_F(Mp4Writer, UnfinishedFragmentedFileKeepsItsFragments) {
    for (bool destroy : {false, true}) {
        encode_test::VideoStream video = encode_test::make_video(50, 30, 10);
        ASSERT_EQ(video.packets.size(), 50u);
        Config config = video_config(destroy ? "destroyed.mp4" : "crashed.mp4");
        config.video_extradata = video.avcc;
        {
            HybridMp4Muxer muxer;
            ASSERT_TRUE(muxer.open(config, err)) << err;
            for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
            if (!destroy) {
                muxer.close_crash();
                EXPECT_FALSE(muxer.is_open());
                muxer.close_crash();
            }
        }
        const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
        ASSERT_TRUE(r.opened) << config.path;
        ASSERT_EQ(r.streams.size(), 1u);
        // Fragments start at key frames (every 10 frames); the one still open is lost.
        EXPECT_EQ(r.streams[0].dts.size(), 40u) << config.path;
        EXPECT_TRUE(r.streams[0].key[0]);
        EXPECT_TRUE(contains(top_level_boxes(config.path), "moof"));
        EXPECT_FALSE(contains(top_level_boxes(config.path), "mfra")) << "no trailer was written";
    }
}

// What another process would find on disk while the writer is still open: a
// kill at that moment leaves exactly this.
TEST_F(Mp4Writer, EachFragmentIsOnDiskOnceTheNextKeyFrameCutsIt) {
    encode_test::VideoStream video = encode_test::make_video(45, 30, 10);
    ASSERT_EQ(video.packets.size(), 45u);
    Config config = video_config("live.mp4");
    config.video_extradata = video.avcc;
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    for (size_t i = 0; i < video.packets.size(); ++i) {
        ASSERT_TRUE(muxer.write_packet(std::move(video.packets[i]), err)) << err;
        // The key frame at 10k closes the fragment before it.
        if (i % 10 != 0 || i == 0) continue;
        const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
        ASSERT_TRUE(r.opened) << "after packet " << i;
        ASSERT_EQ(r.streams.size(), 1u);
        EXPECT_EQ(r.streams[0].dts.size(), i) << "after packet " << i;
    }
    ASSERT_TRUE(muxer.close_clean(err)) << err;
    EXPECT_EQ(corvanta_test::readMp4(config.path).streams[0].dts.size(), 45u);
}

// What a player learns of a file it streams, before it plays: the length of
// each stream and where a seek lands. Read through a reader that cannot seek
// (a file served without byte ranges, read front to back), or through one
// that can, either taking the fragment index at the end of the file instead
// of reading the fragments (as the browsers' engines may) or reading every
// fragment's header on the way (libavformat's default).
enum class Reader { FrontToBack, FragmentIndex, FragmentHeaders };

struct Streamed {
    bool opened = false;
    std::vector<double> seconds;  // per stream: the length it is told
    double seek_lands = -1;       // the first video packet after a seek, seconds
};

Streamed stream_file(const std::string& path, Reader reader, double seek_to) {
    Streamed out;
    const bool seekable = reader != Reader::FrontToBack;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return out;
    auto read = [](void* f, uint8_t* buf, int size) -> int {
        const size_t n = std::fread(buf, 1, static_cast<size_t>(size), static_cast<std::FILE*>(f));
        return n > 0 ? static_cast<int>(n) : AVERROR_EOF;
    };
    auto seek = [](void* f, int64_t offset, int whence) -> int64_t {
        auto* fp = static_cast<std::FILE*>(f);
        if (whence == AVSEEK_SIZE) {
            const long at = std::ftell(fp);
            std::fseek(fp, 0, SEEK_END);
            const long size = std::ftell(fp);
            std::fseek(fp, at, SEEK_SET);
            return size;
        }
        if (std::fseek(fp, static_cast<long>(offset), whence & ~AVSEEK_FORCE) != 0) return -1;
        return std::ftell(fp);
    };
    const int kBuffer = 1 << 15;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBuffer));
    AVIOContext* io = avio_alloc_context(buffer, kBuffer, 0, file, read, nullptr, seekable ? +seek : nullptr);
    AVFormatContext* ctx = avformat_alloc_context();
    ctx->pb = io;
    AVDictionary* options = nullptr;
    if (reader == Reader::FragmentIndex) av_dict_set(&options, "use_mfra_for", "pts", 0);
    if (avformat_open_input(&ctx, nullptr, nullptr, &options) >= 0) {
        if (avformat_find_stream_info(ctx, nullptr) >= 0) {
            out.opened = true;
            int video = -1;
            for (unsigned i = 0; i < ctx->nb_streams; ++i) {
                const AVStream* st = ctx->streams[i];
                out.seconds.push_back(st->duration == AV_NOPTS_VALUE ? 0 : st->duration * av_q2d(st->time_base));
                if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
            }
            if (seekable && video >= 0 &&
                av_seek_frame(ctx, -1, static_cast<int64_t>(seek_to * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD) >= 0) {
                AVPacket* pkt = av_packet_alloc();
                while (av_read_frame(ctx, pkt) >= 0) {
                    const bool mine = pkt->stream_index == video;
                    if (mine) out.seek_lands = pkt->pts * av_q2d(ctx->streams[video]->time_base);
                    av_packet_unref(pkt);
                    if (mine) break;
                }
                av_packet_free(&pkt);
            }
        }
        avformat_close_input(&ctx);
    } else {
        avformat_free_context(ctx);
    }
    av_dict_free(&options);
    av_freep(&io->buffer);
    avio_context_free(&io);
    std::fclose(file);
    return out;
}

// A cleanly closed recording tells its length up front, so a player that
// streams it shows the whole length and can seek into any fragment; the
// file stays fragmented, and its packets stay as written.
TEST_F(Mp4Writer, FinishedFileTellsItsLengthToStreamingPlayers) {
    constexpr int kFps = 30;
    constexpr double kSeconds = 30;
    encode_test::VideoStream video = encode_test::make_video(static_cast<int>(kSeconds) * kFps, kFps, 2 * kFps);
    std::vector<uint8_t> asc;
    std::vector<EncodedPacket> audio = encode_test::make_audio(kSeconds, asc);
    Config config = av_config("length.mp4", video, asc);
    config.video_fps = kFps;
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    ASSERT_TRUE(interleave(muxer, video.packets, audio, 0, true)) << err;
    ASSERT_TRUE(muxer.close_clean(err)) << err;

    // What reading every packet finds.
    const corvanta_test::Mp4Info scanned = corvanta_test::readMp4(config.path);
    ASSERT_TRUE(scanned.opened);
    ASSERT_EQ(scanned.streams.size(), 2u);
    EXPECT_NEAR(scanned.streams[0].seconds(), kSeconds, 0.01);
    EXPECT_EQ(scanned.streams[0].pts.size(), static_cast<size_t>(kSeconds) * kFps);

    struct Case {
        const char* label;
        Reader reader;
        // libavformat 5.1 misplaces seeks through the fragment index when the
        // video's time scale is 90 kHz (ffmpeg's own files too): not the file's doing.
        bool seek;
    } cases[] = {
        {"front to back, no seeking", Reader::FrontToBack, false},
        {"seeking, with the fragment index", Reader::FragmentIndex, false},
        {"seeking, with every fragment's header", Reader::FragmentHeaders, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Streamed got = stream_file(config.path, c.reader, 20.0);
        ASSERT_TRUE(got.opened);
        ASSERT_EQ(got.seconds.size(), 2u);
        for (size_t i = 0; i < 2; ++i)
            EXPECT_NEAR(got.seconds[i], scanned.streams[i].seconds(), 1.0 / kFps) << "stream " << i;
        if (c.seek) {
            EXPECT_NEAR(got.seek_lands, 20.0, 1.0 / kFps);
        }
    }

    const std::vector<std::string> boxes = top_level_boxes(config.path);
    ASSERT_GE(boxes.size(), 4u);
    EXPECT_EQ(boxes[0], "ftyp");
    EXPECT_EQ(boxes[1], "moov");
    EXPECT_EQ(boxes[2], "moof");
    EXPECT_EQ(boxes.back(), "mfra");
}

TEST_F(Mp4Writer, FaststartOnlyForExactlyOne) {
    struct Case {
        const char* variable;
        const char* value;
        bool faststart;
    } cases[] = {
        {"CORVANTA_MP4_FASTSTART", "1", true},
        {"CORVANTA_MP4_FASTSTART_LEGACY", "1", true},
        {"CORVANTA_MP4_FASTSTART", "true", false},
        {"CORVANTA_MP4_FASTSTART", "11", false},
        {nullptr, nullptr, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::optional<ScopedEnv> env;
        if (c.variable) env.emplace(c.variable, c.value);
        encode_test::VideoStream video = encode_test::make_video(12, 30, 6);
        Config config = video_config("fs" + std::to_string(n++) + ".mp4");
        config.video_extradata = video.avcc;
        HybridMp4Muxer muxer;
        ASSERT_TRUE(muxer.open(config, err)) << err;
        for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
        ASSERT_TRUE(muxer.close_clean(err)) << err;

        const std::vector<std::string> boxes = top_level_boxes(config.path);
        ASSERT_GE(boxes.size(), 3u);
        EXPECT_EQ(boxes[0], "ftyp");
        const std::string label = std::string(c.variable ? c.variable : "none") + "=" + (c.value ? c.value : "");
        if (c.faststart) {
            EXPECT_EQ(boxes[1], "moov") << label;
            EXPECT_FALSE(contains(boxes, "moof")) << label;
        } else {
            EXPECT_TRUE(contains(boxes, "moof")) << label;
        }
        const std::string head = corvanta_test::readFile(config.path).substr(8, 4);
        EXPECT_EQ(head, "mp42") << "major brand, " << label;
        const corvanta_test::Mp4Info r = corvanta_test::readMp4(config.path);
        ASSERT_TRUE(r.opened) << label;
        EXPECT_EQ(r.streams[0].dts.size(), 12u) << label;
    }
}

TEST_F(Mp4Writer, FaststartFileClosedWithoutTrailerHasNoMovieHeader) {
    ScopedEnv faststart("CORVANTA_MP4_FASTSTART", "1");
    encode_test::VideoStream video = encode_test::make_video(12, 30, 6);
    Config config = video_config("fs-crash.mp4");
    config.video_extradata = video.avcc;
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
    muxer.close_crash();
    EXPECT_FALSE(contains(top_level_boxes(config.path), "moov"));
}

// The movie header's length (mvhd's duration, in its time scale), as a
// player that reads only the header finds it; -1 when there is none.
int64_t header_duration(const std::string& path) {
    const std::string data = corvanta_test::readFile(path);
    auto u32 = [&](size_t at) {
        return (uint64_t(uint8_t(data[at])) << 24) | (uint64_t(uint8_t(data[at + 1])) << 16) |
               (uint64_t(uint8_t(data[at + 2])) << 8) | uint64_t(uint8_t(data[at + 3]));
    };
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint64_t size = u32(at);
        if (size < 8) return -1;
        if (data.compare(at + 4, 4, "moov") == 0) {
            const size_t mvhd = data.find("mvhd", at);
            if (mvhd == std::string::npos || mvhd + 4 + 24 > data.size()) return -1;
            const size_t body = mvhd + 4;
            return uint8_t(data[body]) == 1 ? static_cast<int64_t>((u32(body + 24) << 32) | u32(body + 28))
                                            : static_cast<int64_t>(u32(body + 16));
        }
        at += size;
    }
    return -1;
}

// What read_recording_identity finds in the file at `path`.
RecordingIdentity identity_of(const std::string& path) {
    RecordingIdentity found{"stale", "stale"};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    read_recording_identity(fd, found);
    if (fd >= 0) ::close(fd);
    return found;
}

// The recording a file is, named by its writer, is read back from the file
// wherever it went and however it ended: finished, or cut short by a kill
// after its first fragment, or finished as a classic file (its movie header
// moved to the front at the close); with its secret, or without one as the
// files of earlier versions are; and a file that names none, or names
// something that is no identity of ours, reads as naming none.
TEST_F(Mp4Writer, TheRecordingItNamesTravelsWithTheFile) {
    enum class End { Finished, Killed, FinishedClassic };
    struct Case {
        const char* what;
        const char* id;      // given to the writer
        const char* secret;  // given to the writer
        End end;
        const char* expected;         // read back
        const char* expectedSecret;  // read back
    };
    const Case cases[] = {
        {"finished", "6f1c2a90-1b2c-4d3e-8f00-123456789abc", "9a8b7c6d5e4f30211203f4e5d6c7b8a9", End::Finished,
         "6f1c2a90-1b2c-4d3e-8f00-123456789abc", "9a8b7c6d5e4f30211203f4e5d6c7b8a9"},
        {"killed after its first fragment", "0a0b0c0d-0000-4000-8000-00000000000e", "00ff", End::Killed,
         "0a0b0c0d-0000-4000-8000-00000000000e", "00ff"},
        {"finished as a classic file", "c1a551c0-0000-4000-8000-000000000001", "5ec2e7", End::FinishedClassic,
         "c1a551c0-0000-4000-8000-000000000001", "5ec2e7"},
        {"an earlier version's, without a secret", "0a0b0c0d-0000-4000-8000-00000000000f", "", End::Finished,
         "0a0b0c0d-0000-4000-8000-00000000000f", ""},
        {"named by no writer", "", "", End::Finished, "", ""},
        {"a name that is no identity", "two words; and more", "", End::Finished, "", ""},
        {"a secret that is no secret of ours", "0a0b0c0d-0000-4000-8000-000000000010", "not: plain", End::Finished,
         "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedEnv> classic;
        if (c.end == End::FinishedClassic) classic.emplace("CORVANTA_MP4_FASTSTART", "1");
        encode_test::VideoStream video = encode_test::make_video(30, 30, 10);
        Config config = video_config("named-" + std::to_string(n++) + ".mp4");
        config.video_extradata = video.avcc;
        config.recording_id = c.id;
        config.recording_secret = c.secret;
        {
            HybridMp4Muxer muxer;
            ASSERT_TRUE(muxer.open(config, err)) << err;
            for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
            if (c.end == End::Killed) {
                muxer.close_crash();
            } else {
                ASSERT_TRUE(muxer.close_clean(err)) << err;
            }
        }
        // Moved, and copied, as a user does with files.
        const std::filesystem::path moved = dir / ("moved-" + std::to_string(n) + ".mp4");
        std::filesystem::rename(config.path, moved);
        const std::filesystem::path copy = dir / ("copy-" + std::to_string(n) + ".mp4");
        std::filesystem::copy_file(moved, copy);
        for (const auto& file : {moved, copy}) {
            RecordingIdentity read{"stale", "stale"};
            std::string why;
            EXPECT_EQ(mp4_video(file.string(), why, &read), Mp4Video::Holds) << why;
            EXPECT_EQ(read.id, c.expected) << file;
            EXPECT_EQ(read.secret, c.expectedSecret) << file;
            const RecordingIdentity direct = identity_of(file.string());
            EXPECT_EQ(direct.id, c.expected) << file;
            EXPECT_EQ(direct.secret, c.expectedSecret) << file;
        }
    }
}

// Only where our writer puts it does a file name a recording: right after
// the file-type box. Another tool's file with our comment in a movie header
// at its end names nothing; one that puts that header in front is read as
// it says (the identity alone: what only the store knows decides whether it
// is the recording). Nor is anything read from a file that is no MP4.
TEST_F(Mp4Writer, OnlyTheHeaderOurWriterPlacesNamesARecording) {
    encode_test::VideoStream video = encode_test::make_video(30, 30, 10);
    Config config = video_config("ours.mp4");
    config.video_extradata = video.avcc;
    config.recording_id = "0a0b0c0d-0000-4000-8000-000000000011";
    config.recording_secret = "abcdef";
    {
        HybridMp4Muxer muxer;
        ASSERT_TRUE(muxer.open(config, err)) << err;
        for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
        ASSERT_TRUE(muxer.close_clean(err)) << err;
    }
    const std::string comment = "corvanta-recording:0a0b0c0d-0000-4000-8000-000000000011";
    struct Case {
        const char* what;
        std::vector<std::string> flags;  // of ffmpeg's MP4 writer
        const char* expected;
    };
    const Case cases[] = {
        {"its movie header at the end", {}, ""},
        {"its movie header in front", {"-movflags", "+faststart"}, "0a0b0c0d-0000-4000-8000-000000000011"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string made = (dir / ("made-" + std::to_string(n++) + ".mp4")).string();
        std::vector<std::string> args = {"-v", "error", "-y", "-i", config.path, "-c", "copy", "-map_metadata", "-1",
                                         "-metadata", "comment=" + comment};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back(made);
        const corvanta_test::Run r = corvanta_test::run_program("/usr/bin/ffmpeg", args, dir);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::string why;
        EXPECT_EQ(mp4_video(made, why), Mp4Video::Holds) << why;
        const RecordingIdentity read = identity_of(made);
        EXPECT_EQ(read.id, c.expected);
        EXPECT_EQ(read.secret, "");
    }
    corvanta_test::writeFile(dir / "text.mp4", comment);
    EXPECT_EQ(identity_of((dir / "text.mp4").string()).id, "");
}

// The close finishes the file the writer wrote, wherever it lies by then:
// moved to another name with another file put at its first one, or given a
// second name and its first removed. Its length reaches its header there,
// and the file at its first name is left as it was.
TEST_F(Mp4Writer, TheCloseFinishesTheFileWhereverItWent) {
    enum class Move { Renamed, SecondNameFirstRemoved };
    struct Case {
        const char* what;
        Move move;
        bool somethingAtTheFirstName;
    };
    const Case cases[] = {
        {"moved, another file put in its place", Move::Renamed, true},
        {"given a second name, the first removed", Move::SecondNameFirstRemoved, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        encode_test::VideoStream video = encode_test::make_video(60, 30, 10);
        Config config = video_config("first-" + std::to_string(n) + ".mp4");
        config.video_extradata = video.avcc;
        const std::filesystem::path now = dir / ("now-" + std::to_string(n++) + ".mp4");
        HybridMp4Muxer muxer;
        ASSERT_TRUE(muxer.open(config, err)) << err;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            if (i == 30) {
                if (c.move == Move::Renamed) {
                    std::filesystem::rename(config.path, now);
                } else {
                    std::filesystem::create_hard_link(config.path, now);
                    std::filesystem::remove(config.path);
                }
                if (c.somethingAtTheFirstName) corvanta_test::writeFile(config.path, "the user's own file");
            }
            ASSERT_TRUE(muxer.write_packet(std::move(video.packets[i]), err)) << err;
        }
        ASSERT_TRUE(muxer.close_clean(err)) << err;
        EXPECT_EQ(header_duration(now.string()), 2000) << "the length, in the header's 1/1000 s";
        const corvanta_test::Mp4Info r = corvanta_test::readMp4(now.string());
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.streams[0].dts.size(), 60u);
        if (c.somethingAtTheFirstName) {
            EXPECT_EQ(corvanta_test::readFile(config.path), "the user's own file");
        } else {
            EXPECT_FALSE(std::filesystem::exists(config.path));
        }
    }
}

// Whatever else lies under a recording's name is never opened as a file:
// a FIFO (whose open would wait for a writer), a link (to a file that is
// not the recording) and a device all read as holding no video, at once.
TEST_F(Mp4Writer, OnlyARegularFileIsReadAsAVideo) {
    encode_test::VideoStream video = encode_test::make_video(30, 30, 10);
    Config config = video_config("real.mp4");
    config.video_extradata = video.avcc;
    config.recording_id = "linked-to";
    HybridMp4Muxer muxer;
    ASSERT_TRUE(muxer.open(config, err)) << err;
    for (auto& p : video.packets) ASSERT_TRUE(muxer.write_packet(std::move(p), err)) << err;
    ASSERT_TRUE(muxer.close_clean(err)) << err;
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    std::filesystem::create_symlink(config.path, dir / "link.mp4");
    std::filesystem::create_symlink("/dev/zero", dir / "device.mp4");
    for (const char* name : {"fifo.mp4", "link.mp4", "device.mp4", "/dev/zero"}) {
        SCOPED_TRACE(name);
        const std::string path = name[0] == '/' ? std::string(name) : (dir / name).string();
        std::string why;
        RecordingIdentity id{"stale", "stale"};
        EXPECT_EQ(mp4_video(path, why, &id), Mp4Video::None) << why;
        EXPECT_EQ(id.id, "");
    }
}

}  // namespace
