#include "app/video/capture_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_env.h"

namespace {

using app::video::CapturePacer;
using app::video::VideoFrameMeta;
using platform::AudioSampleBuffer;
using platform::FrameStatus;
using platform::PixelBuffer;
using platform::PixelBufferRef;
namespace detail = app::video::capture_pacer_detail;

constexpr uint64_t kSecond = 1000000000ULL;
constexpr uint64_t kT0 = 5 * kSecond;  // the fake clock never starts at 0

struct Emitted {
    void* image;
    VideoFrameMeta meta;
};

struct PcmCall {
    std::vector<int16_t> samples;
    size_t frames;
    int rate;
    int channels;
    bool silent() const {
        for (int16_t s : samples)
            if (s != 0) return false;
        return true;
    }
};

// An output on a clock the test moves by hand.
struct PacerFixture {
    uint64_t now = kT0;
    std::vector<Emitted> frames;
    std::vector<PcmCall> pcm;
    std::vector<uint64_t> firsts;  // each piece's time on the video's clock
    std::shared_ptr<CapturePacer> out;

    // The sound is handed over as soon as it is placed unless `settle_ns` says otherwise.
    explicit PacerFixture(int fps, bool withAudio = true, uint64_t settle_ns = 0) {
        out = std::make_shared<CapturePacer>(
            [this](const app::encode::gpu::GpuFrameHandle& h, const VideoFrameMeta& m) {
                frames.push_back({h.native_texture, m});
            },
            withAudio ? app::video::TimedPcmCallback(
                            [this](const int16_t* s, size_t n, int rate, int ch, int64_t first_ns) {
                                pcm.push_back({std::vector<int16_t>(s, s + n * static_cast<size_t>(ch)), n, rate, ch});
                                firsts.push_back(static_cast<uint64_t>(first_ns));
                            })
                      : app::video::TimedPcmCallback(),
            fps, [this] { return now; }, settle_ns);
    }
    // A picture taken `age` ns before it is handed over (0: as it is handed over).
    void frame(PixelBuffer* image, FrameStatus status = FrameStatus::Complete, uint64_t age = 0) {
        out->streamDidOutputScreenFrame(image, status, static_cast<int64_t>(now - age));
    }
};

PixelBufferRef makeImage(int w = 64, int h = 32) { return PixelBufferRef::adopt(PixelBuffer::create(w, h)); }

// Interleaved stereo float audio whose frame i carries (i % 1000) / 2000.
struct FloatAudio {
    std::vector<float> data;
    AudioSampleBuffer buffer;
    explicit FloatAudio(size_t frames, int channels = 2, double rate = 48000) {
        data.resize(frames * static_cast<size_t>(channels));
        for (size_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                data[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = static_cast<float>(i % 1000) / 2000.0f;
        buffer.sample_rate = rate;
        buffer.channels = channels;
        buffer.is_float = true;
        buffer.non_interleaved = false;
        buffer.frames = frames;
        buffer.planes.push_back({data.data(), data.size() * sizeof(float)});
    }
    static int16_t valueAt(size_t frame) {
        return detail::float_to_int16_rounded(static_cast<float>(frame % 1000) / 2000.0f);
    }
};

TEST(CapturePacerPacing, TimestampStepFollowsTheFrameRate) {
    struct Case {
        int fps;
        int64_t step;
    } cases[] = {{0, 1500}, {-4, 1500}, {1, 90000}, {7, 12857}, {30, 3000}, {60, 1500}, {90000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fps);
        PacerFixture f(c.fps);
        const int fps = c.fps > 0 ? c.fps : 60;
        auto image = makeImage();
        f.frame(image.get());
        for (uint64_t k = 1; k <= 3; ++k) {
            f.now = kT0 + k * kSecond / static_cast<uint64_t>(fps);
            f.out->emitPacedFrame();
        }
        ASSERT_EQ(f.frames.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(f.frames[i].meta.pts, static_cast<int64_t>(i) * c.step);
            EXPECT_EQ(f.frames[i].meta.frame_index, i);
        }
    }
}

TEST(CapturePacerPacing, StaticScreenRepeatsTheHeldFrameOnTheGrid) {
    PacerFixture f(60);
    auto image = makeImage(1278, 720);
    f.frame(image.get());
    for (uint64_t k = 1; k <= 4; ++k) {
        f.now = kT0 + k * 16666667;
        f.out->emitPacedFrame();
        f.out->emitPacedFrame();  // the same tick twice emits once
    }
    ASSERT_EQ(f.frames.size(), 4u);
    for (size_t i = 0; i < f.frames.size(); ++i) {
        EXPECT_EQ(f.frames[i].image, image.get());
        EXPECT_EQ(f.frames[i].meta.width, 1278);
        EXPECT_EQ(f.frames[i].meta.height, 720);
        EXPECT_EQ(f.frames[i].meta.frame_index, i);
        EXPECT_EQ(f.frames[i].meta.pts, static_cast<int64_t>(i) * 1500);
    }
    uint64_t real = 0, emitted = 0, active = 0;
    f.out->frameStats(&real, &emitted, &active);
    EXPECT_EQ(real, 1u);
    EXPECT_EQ(emitted, 4u);
    EXPECT_EQ(active, 4 * 16666667ULL);
}

// Each point of the grid shows the newest picture taken by half a period
// after it, however late the picture or the tick came: a busy machine must
// neither move the picture in time nor leave points of the grid empty.
TEST(CapturePacerPacing, PicturesKeepTheTimeTheyWereTakenAt) {
    constexpr uint64_t P = 16666666;  // 60 frames/s
    struct Shot {
        uint64_t taken;  // after the first picture (taken at kT0)
        uint64_t handed; // handed over this long after it was taken
    };
    struct Case {
        const char* what;
        std::vector<Shot> shots;
        uint64_t tick;  // the only tick after the shots, this long after kT0
        std::vector<int> shown;  // per point from 0: index into shots (-1: the first picture)
    } cases[] = {
        {"on time, one per point", {{P, 0}, {2 * P, 0}}, 2 * P + P * 6 / 10, {-1, 0, 1}},
        {"handed over a period and more late", {{P, P + P / 3}, {2 * P, P / 2}}, 3 * P, {-1, 0, 1}},
        {"the tick three periods late makes up every point", {{P, 0}, {2 * P, 0}, {3 * P, 0}},
         3 * P + P * 6 / 10, {-1, 0, 1, 2}},
        {"a point without a new picture repeats the one before", {{2 * P, 0}, {3 * P, 0}}, 3 * P + P * 6 / 10,
         {-1, -1, 0, 1}},
        {"taken just before or after a point: the nearest one", {{P + P / 3, 0}, {2 * P + P * 2 / 3, 0}},
         3 * P + P * 6 / 10, {-1, 0, 0, 1}},
        {"a picture not due yet waits", {{P, 0}, {2 * P - P / 10, 0}, {2 * P + P * 6 / 10, 0}},
         2 * P + P * 6 / 10, {-1, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PacerFixture f(60);
        auto first = makeImage();
        f.frame(first.get());
        std::vector<PixelBufferRef> images;
        std::vector<std::pair<uint64_t, size_t>> order;  // handed at, shot
        for (size_t i = 0; i < c.shots.size(); ++i) {
            images.push_back(makeImage());
            order.push_back({c.shots[i].taken + c.shots[i].handed, i});
        }
        std::sort(order.begin(), order.end());
        for (const auto& [at, i] : order) {
            f.now = kT0 + at;
            f.frame(images[i].get(), FrameStatus::Complete, c.shots[i].handed);
        }
        f.now = std::max(f.now, kT0 + c.tick);
        f.out->emitPacedFrame();
        ASSERT_EQ(f.frames.size(), c.shown.size());
        for (size_t k = 0; k < c.shown.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(f.frames[k].meta.pts, static_cast<int64_t>(k) * 1500);
            EXPECT_EQ(f.frames[k].meta.frame_index, k);
            EXPECT_EQ(f.frames[k].image, c.shown[k] < 0 ? first.get() : images[static_cast<size_t>(c.shown[k])].get());
        }
    }
}

TEST(CapturePacerPacing, TheGridStartsWhenTheFirstPictureWasTaken) {
    PacerFixture f(60);
    auto image = makeImage();
    f.now = kT0 + 40000000;
    f.frame(image.get(), FrameStatus::Complete, 40000000);  // handed over 40 ms after it was taken
    EXPECT_EQ(f.out->epochSteadyUs(), static_cast<int64_t>(kT0 / 1000));
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 2u);  // points 0 and 1 are due already
    EXPECT_EQ(f.frames[1].meta.pts, 1500);
}

// A tick held up beyond a second makes up one second of the grid, not more:
// the rest is a gap, not a burst of repeats.
TEST(CapturePacerPacing, AStallBeyondASecondLeavesAGap) {
    PacerFixture f(10);
    auto image = makeImage();
    f.frame(image.get());
    f.now = kT0 + 60 * kSecond / 10;  // point 59 is due; one second is ten points
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 10u);
    EXPECT_EQ(f.frames.front().meta.pts, 50 * 9000);
    EXPECT_EQ(f.frames.back().meta.pts, 59 * 9000);
    f.now += kSecond / 10;
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 11u);
    EXPECT_EQ(f.frames.back().meta.pts, 60 * 9000);
}

// Pictures that pile up while the pacing is held up are held three at most;
// the oldest go, and none is shown before its time.
TEST(CapturePacerPacing, PicturesWaitingForALateTickAreBounded) {
    constexpr uint64_t P = 16666666;
    PacerFixture f(60);
    auto first = makeImage();
    f.frame(first.get());
    std::vector<PixelBufferRef> images;
    for (uint64_t k = 1; k <= 6; ++k) {
        images.push_back(makeImage());
        f.now = kT0 + k * P;
        f.frame(images.back().get());
    }
    f.now = kT0 + 6 * P + P * 6 / 10;
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 7u);
    // Points 1 to 3 lost their pictures: they repeat the first.
    for (size_t k = 0; k <= 3; ++k) EXPECT_EQ(f.frames[k].image, first.get()) << k;
    for (size_t k = 4; k <= 6; ++k) EXPECT_EQ(f.frames[k].image, images[k - 1].get()) << k;
}

TEST(CapturePacerPacing, NothingBeforeTheFirstCompleteFrame) {
    PacerFixture f(30);
    f.out->emitPacedFrame();
    auto idle = makeImage();
    for (FrameStatus s : {FrameStatus::Idle, FrameStatus::Blank, FrameStatus::Suspended, FrameStatus::Started,
                          FrameStatus::Stopped}) {
        f.frame(idle.get(), s);
    }
    f.frame(nullptr);
    f.now += kSecond;
    f.out->emitPacedFrame();
    EXPECT_TRUE(f.frames.empty());
    uint64_t real = 9, emitted = 9, active = 9;
    f.out->frameStats(&real, &emitted, &active);
    EXPECT_EQ(real, 0u);
    EXPECT_EQ(emitted, 0u);
    EXPECT_EQ(active, 0u);
    EXPECT_EQ(f.out->epochSteadyUs(), 0);
}

TEST(CapturePacerPacing, IncompleteFramesDoNotReplaceTheHeldOne) {
    PacerFixture f(30);
    auto complete = makeImage();
    auto idle = makeImage();
    f.frame(complete.get());
    EXPECT_EQ(f.out->epochSteadyUs(), static_cast<int64_t>(kT0 / 1000));
    f.frame(idle.get(), FrameStatus::Idle);
    f.now += kSecond / 30;
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 1u);
    EXPECT_EQ(f.frames[0].image, complete.get());
    uint64_t real = 0, emitted = 0, active = 0;
    f.out->frameStats(&real, &emitted, &active);
    EXPECT_EQ(real, 1u);
}

TEST(CapturePacerPacing, PauseIsSubtractedFromActiveTime) {
    PacerFixture f(50);  // 20 ms periods, 1800 pts per step
    auto image = makeImage();
    f.frame(image.get());
    f.now = kT0 + 20000000;
    f.out->emitPacedFrame();
    FloatAudio first(960);
    f.out->streamDidOutputAudio(first.buffer);  // on time: passes as is
    f.out->pause();
    f.now = kT0 + 5 * kSecond;
    f.out->emitPacedFrame();
    FloatAudio during(4800);
    f.out->streamDidOutputAudio(during.buffer);
    f.now = kT0 + 20000000 + 10 * kSecond;
    f.out->resume();
    f.now += 20000000;
    f.out->emitPacedFrame();
    FloatAudio after(960);
    f.out->streamDidOutputAudio(after.buffer);

    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[0].meta.pts, 0);
    EXPECT_EQ(f.frames[1].meta.pts, 1800);
    EXPECT_EQ(f.frames[1].meta.frame_index, 1u);
    ASSERT_EQ(f.pcm.size(), 2u);  // nothing during the pause, no padding for it
    EXPECT_EQ(f.pcm[0].frames, 960u);
    EXPECT_EQ(f.pcm[1].frames, 960u);
    EXPECT_FALSE(f.pcm[1].silent());
}

TEST(CapturePacerPacing, PauseBeforeTheFirstFrameDoesNotHoldTheClockBack) {
    PacerFixture f(50);
    f.out->pause();
    f.now = kT0 + kSecond;
    auto image = makeImage();
    f.frame(image.get());
    f.now = kT0 + 3 * kSecond;
    f.out->resume();
    f.now += 30000000;
    f.out->emitPacedFrame();
    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[1].meta.pts, 1800);  // 30 ms of active time after the pause: point 1 is due
}

// Nanoseconds of this many 48 kHz frames, rounded up (the pacer counts exactly
// that many frames in them).
uint64_t framesNs(uint64_t frames) { return (frames * kSecond + 47999) / 48000; }

// A buffer of `frames` whose last frame arrived `at` frames after the first video frame.
struct AudioStep {
    uint64_t at;
    size_t frames;
};
// A piece handed over: silence, or frames of a buffer from its `first_frame` on.
struct Handed {
    size_t frames;
    size_t first_frame = 0;
    bool silence = false;
};
Handed silence(size_t frames) { return {frames, 0, true}; }

// Each buffer ends when it arrived and goes where the one before it ended:
// a gap is filled with silence once confirmed, in front of the buffers that
// came late for it (they wait until then); sound that arrives earlier than
// its place allows loses its lead, sound from before the first frame is cut
// at it; differences of 20 ms and less change nothing.
TEST(CapturePacerAudio, BuffersLieWhereTheyWereCaptured) {
    struct Case {
        const char* label;
        std::vector<AudioStep> steps;
        std::vector<std::vector<Handed>> handed;  // what each step hands over
    } cases[] = {
        {"the first arrives 50 ms in: silence up to where it began", {{2400, 1024}}, {{silence(1376), {1024}}}},
        {"one after another as they arrive", {{1024, 1024}, {2048, 1024}}, {{{1024}}, {{1024}}}},
        {"one held up on its way waits, then stays in place",
         {{1024, 1024}, {4800, 1024}, {3072, 1024}},
         {{{1024}}, {}, {{1024}, {1024}}}},
        {"sound from before the first frame is cut at it", {{480, 1024}}, {{{480, 544}}}},
        {"all of it before the first frame: nothing", {{0, 720}}, {{}}},
        {"one that arrives earlier than its place allows loses its lead",
         {{2400, 1024}, {2880, 2048}},
         {{silence(1376), {1024}}, {{480, 1568}}}},
        {"exactly 20 ms late is within tolerance", {{1024, 1024}, {3008, 1024}}, {{{1024}}, {{1024}}}},
        {"late for 150 ms and more: a gap of the least delay in front of the late ones, filled with silence",
         {{1024, 1024}, {9248, 1024}, {10272, 1024}, {18496, 1024}},
         {{{1024}}, {}, {}, {silence(7200), {1024}, {1024}, {1024}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacerFixture f(60);
        auto image = makeImage();
        f.frame(image.get());
        size_t call = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            f.now = kT0 + framesNs(c.steps[i].at);
            FloatAudio audio(c.steps[i].frames);
            f.out->streamDidOutputAudio(audio.buffer);
            ASSERT_EQ(f.pcm.size() - call, c.handed[i].size());
            for (const Handed& e : c.handed[i]) {
                const PcmCall& got = f.pcm[call++];
                EXPECT_EQ(got.frames, e.frames);
                EXPECT_EQ(got.rate, 48000);
                EXPECT_EQ(got.channels, 2);
                if (e.silence) {
                    EXPECT_TRUE(got.silent());
                } else {
                    EXPECT_EQ(got.samples[0], FloatAudio::valueAt(e.first_frame));
                    EXPECT_EQ(got.samples[2], FloatAudio::valueAt(e.first_frame + 1));
                }
            }
        }
    }
}

// A source that loses one delivery's samples (PipeWire under load) and goes
// on: the sound after the loss waits until the loss is certain, then lies
// where it was captured, with silence exactly where the samples went
// missing: one mark in the file, not a cut there and a gap later.
TEST(CapturePacerAudio, LostSamplesLeaveSilenceWhereTheyWentMissing) {
    PacerFixture f(60);
    std::vector<uint64_t>& firsts = f.firsts;
    auto image = makeImage();
    f.frame(image.get());
    auto deliver = [&](uint64_t k) {  // the k-th 1024 frames of the source, as they were captured
        f.now = kT0 + framesNs(k * 1024);
        FloatAudio audio(1024);
        audio.buffer.end_ns = static_cast<int64_t>(f.now);
        f.out->streamDidOutputAudio(audio.buffer);
    };
    deliver(1);
    deliver(2);
    // The third never comes; the fourth and after arrive a cycle later than their count allows.
    size_t before = f.pcm.size();
    uint64_t k = 4;
    while (f.pcm.size() == before && k < 40) deliver(k++);
    ASSERT_GT(f.pcm.size(), before) << "the loss was never settled";
    EXPECT_GE(k - 4, 7u) << "handed over before the loss was certain";
    // Two buffers, then 1024 frames of silence, then every buffer since, one after another.
    ASSERT_EQ(f.pcm.size(), 2 + 1 + (k - 4));
    EXPECT_EQ(f.pcm[2].frames, 1024u);
    EXPECT_TRUE(f.pcm[2].silent());
    uint64_t fed = 0;
    for (size_t i = 0; i < f.pcm.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(static_cast<double>(firsts[i]), static_cast<double>(kT0 + framesNs(fed)), 1.0);
        if (i != 2) {
            EXPECT_EQ(f.pcm[i].samples[0], FloatAudio::valueAt(0));
        }
        fed += f.pcm[i].frames;
    }
    // And on it goes, in its place.
    deliver(k);
    ASSERT_EQ(f.pcm.size(), 2 + 1 + (k - 4) + 1);
    EXPECT_NEAR(static_cast<double>(firsts.back()), static_cast<double>(kT0 + framesNs((k - 1) * 1024)), 1.0);
}

// The output's first deliveries all come 24 ms late for a while, then one
// comes on time: the sound waits at its start until that is known, and then
// lies where it was captured from the first frame on, whole. Handed over at
// once, it would have started 24 ms late and been cut by as much where the
// on-time one came.
TEST(CapturePacerAudio, AStartThatCameLateAsAWholeLiesWhereItWasCapturedWithoutACut) {
    PacerFixture f(60, true, detail::kSoundSettleNs);
    auto image = makeImage();
    f.frame(image.get());
    constexpr uint64_t kLate = 1152;
    constexpr uint64_t kLateBatches = detail::kSoundSettleNs * 48000 / kSecond / 1024 / 2;
    uint64_t k = 1;
    for (; f.pcm.empty() && k < 200; ++k) {
        f.now = kT0 + framesNs(k * 1024 + (k <= kLateBatches ? kLate : 0));
        FloatAudio audio(1024);
        f.out->streamDidOutputAudio(audio.buffer);
    }
    ASSERT_FALSE(f.pcm.empty());
    EXPECT_GE(f.now - kT0, detail::kSoundSettleNs) << "handed over before the start was settled";
    uint64_t fed = 0;
    for (size_t i = 0; i < f.pcm.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(f.pcm[i].silent());
        EXPECT_EQ(f.pcm[i].frames, 1024u);
        EXPECT_EQ(f.pcm[i].samples[0], FloatAudio::valueAt(0));
        EXPECT_NEAR(static_cast<double>(f.firsts[i]), static_cast<double>(kT0 + framesNs(fed)), 1.0);
        fed += f.pcm[i].frames;
    }
    EXPECT_EQ(fed, (k - 1) * 1024);
    // From then on each as it comes.
    f.now = kT0 + framesNs(k * 1024);
    FloatAudio next(1024);
    f.out->streamDidOutputAudio(next.buffer);
    EXPECT_EQ(f.pcm.size(), k);
}

// Samples lost while the start is held: the silence still goes where they
// went missing, after the sound that came before it.
TEST(CapturePacerAudio, SamplesLostWhileTheStartIsHeldLeaveSilenceWhereTheyWentMissing) {
    PacerFixture f(60, true, detail::kSoundSettleNs);
    auto image = makeImage();
    f.frame(image.get());
    uint64_t k = 1;
    for (; f.pcm.empty() && k < 200; ++k) {
        if (k == 3) continue;  // never comes; those after it arrive a cycle later than their count allows
        f.now = kT0 + framesNs(k * 1024);
        FloatAudio audio(1024);
        f.out->streamDidOutputAudio(audio.buffer);
    }
    ASSERT_EQ(f.pcm.size(), k - 1);
    uint64_t fed = 0;
    for (size_t i = 0; i < f.pcm.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(f.pcm[i].frames, 1024u);
        EXPECT_EQ(f.pcm[i].silent(), i == 2);
        EXPECT_NEAR(static_cast<double>(f.firsts[i]), static_cast<double>(kT0 + framesNs(fed)), 1.0);
        fed += f.pcm[i].frames;
    }
}

// Where a buffer lies is when it reached the stream (its stamp), not when
// the sample queue got round to it: a queue held up for a second leaves the
// sound where it was, with no silence in it. Each piece says its time on the
// video's clock, the pauses included.
TEST(CapturePacerAudio, StampedArrivalAndTheVideosClock) {
    PacerFixture f(60);
    std::vector<uint64_t>& firsts = f.firsts;
    auto image = makeImage();
    f.frame(image.get());
    for (uint64_t k = 1; k <= 50; ++k) {
        FloatAudio audio(1024);
        audio.buffer.end_ns = static_cast<int64_t>(kT0 + framesNs(k * 1024));
        f.now = kT0 + kSecond + k * 1000;  // all handled a second later, at once
        f.out->streamDidOutputAudio(audio.buffer);
    }
    ASSERT_EQ(f.pcm.size(), 50u);
    // Each piece where those before it ended (once the drift correction
    // starts, a second in, its filter holds a few frames back).
    uint64_t fed = 0;
    for (size_t k = 0; k < firsts.size(); ++k) {
        EXPECT_NEAR(static_cast<double>(firsts[k]), static_cast<double>(kT0 + framesNs(fed)), 1.0) << k;
        fed += f.pcm[k].frames;
    }
    EXPECT_GE(fed, 50u * 1024 - 32);
    // Paused for ten seconds: the next sound follows on, its time ten seconds later.
    f.now = kT0 + framesNs(50 * 1024);
    f.out->pause();
    f.now += 10 * kSecond;
    f.out->resume();
    FloatAudio audio(1024);
    audio.buffer.end_ns = static_cast<int64_t>(f.now + framesNs(1024));
    f.out->streamDidOutputAudio(audio.buffer);
    ASSERT_EQ(f.pcm.size(), 51u);
    EXPECT_EQ(f.pcm.back().frames, 1024u);
    EXPECT_NEAR(static_cast<double>(firsts.back()), static_cast<double>(kT0 + 10 * kSecond + framesNs(fed)), 1.0);
}

// Sound that came late before a pause and is settled after it keeps its
// time on the video's clock from before the pause; what comes after, its own.
TEST(CapturePacerAudio, LateSoundSettledAfterAPauseKeepsItsTime) {
    PacerFixture f(60);
    std::vector<uint64_t>& firsts = f.firsts;
    auto image = makeImage();
    f.frame(image.get());
    auto deliver = [&](uint64_t end_ns) {
        FloatAudio audio(1024);
        audio.buffer.end_ns = static_cast<int64_t>(end_ns);
        f.out->streamDidOutputAudio(audio.buffer);
    };
    f.now = kT0 + framesNs(1024);
    deliver(f.now);
    f.now = kT0 + framesNs(4800);  // 57 ms after it: late for its place
    deliver(f.now);
    ASSERT_EQ(f.pcm.size(), 1u);
    f.out->pause();
    f.now += 10 * kSecond;
    f.out->resume();
    deliver(kT0 + 10 * kSecond + framesNs(3500));  // on time after all
    ASSERT_EQ(f.pcm.size(), 3u);
    EXPECT_NEAR(static_cast<double>(firsts[1]), static_cast<double>(kT0 + framesNs(1024)), 1.0);
    EXPECT_NEAR(static_cast<double>(firsts[2]), static_cast<double>(kT0 + 10 * kSecond + framesNs(2048)), 1.0);
}

// Sound that flows before the first frame is kept (its newest half second),
// so the first frame's time has its sound: cut exactly at the first frame.
TEST(CapturePacerAudio, SoundFromBeforeTheFirstFrameCoversIt) {
    PacerFixture f(60);
    for (uint64_t k = 1; k <= 40; ++k) {  // 0.85 s of sound, the first frame comes after
        FloatAudio audio(1024);
        audio.buffer.end_ns = static_cast<int64_t>(kT0 - framesNs(40 * 1024) + framesNs(k * 1024));
        f.out->streamDidOutputAudio(audio.buffer);
    }
    EXPECT_TRUE(f.pcm.empty());
    f.now = kT0 - framesNs(300);  // the first frame: 300 frames before the last buffer ended
    auto image = makeImage();
    f.frame(image.get());
    FloatAudio next(1024);
    next.buffer.end_ns = static_cast<int64_t>(kT0 + framesNs(1024));
    f.out->streamDidOutputAudio(next.buffer);
    ASSERT_EQ(f.pcm.size(), 2u);
    // The end of the last early buffer, from the first frame on (to the frame:
    // the times are nanoseconds), then the next one.
    const size_t n = f.pcm[0].frames;
    EXPECT_NEAR(static_cast<double>(n), 300.0, 1.0);
    EXPECT_EQ(f.pcm[0].samples[0], FloatAudio::valueAt(1024 - n));
    EXPECT_EQ(f.pcm[1].frames, 1024u);
}

TEST(CapturePacerAudio, LongGapIsFilledInBoundedChunks) {
    PacerFixture f(60);
    auto image = makeImage();
    f.frame(image.get());
    f.now = kT0 + 10 * kSecond;
    FloatAudio audio(1024);
    f.out->streamDidOutputAudio(audio.buffer);
    ASSERT_GE(f.pcm.size(), 2u);
    size_t silence = 0;
    for (size_t i = 0; i + 1 < f.pcm.size(); ++i) {
        EXPECT_LE(f.pcm[i].frames, detail::kMaxSilenceChunkFrames);
        EXPECT_TRUE(f.pcm[i].silent());
        silence += f.pcm[i].frames;
    }
    EXPECT_EQ(silence, 480000u - 1024u);  // up to where the buffer began
    EXPECT_EQ(f.pcm.back().frames, 1024u);
}

TEST(CapturePacerAudio, DroppedWhenNotDeliverable) {
    struct Case {
        const char* label;
        bool with_callback;
        bool with_frame;
        int channels;
        size_t frames;
    } cases[] = {
        {"before the first frame", true, false, 2, 1024},
        {"no callback", false, true, 2, 1024},
        {"no channels", true, true, 0, 1024},
        {"no samples", true, true, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        PacerFixture f(60, c.with_callback);
        auto image = makeImage();
        if (c.with_frame) f.frame(image.get());
        FloatAudio audio(c.frames > 0 ? c.frames : 1);
        audio.buffer.channels = c.channels;
        audio.buffer.frames = c.frames;
        f.out->streamDidOutputAudio(audio.buffer);
        EXPECT_TRUE(f.pcm.empty());
    }
}

TEST(CapturePacerAudio, FloatSamplesRoundToNearestEven) {
    struct Case {
        float in;
        int16_t out;
    } cases[] = {{1.5f, 32767},  {-1.5f, -32767}, {std::numeric_limits<float>::quiet_NaN(), 0},
                 {0.5f, 16384},  {-0.5f, -16384}, {1.0f, 32767},
                 {-1.0f, -32767}, {0.0f, 0},       {std::numeric_limits<float>::infinity(), 32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(detail::float_to_int16_rounded(c.in), c.out);
    }
}

TEST(CapturePacerAudio, ConversionOfEachBufferLayoutStaysInBounds) {
    float left[4] = {0.5f, -0.5f, 1.5f, 0.25f};
    float right_short[2] = {0.25f, 0.75f};  // reports fewer bytes than frames
    int16_t ints[6] = {1, 2, 3, 4, 5, 6};
    float inter[6] = {0.5f, 0.25f, -0.5f, -0.25f, 1.0f, 0.0f};

    struct Case {
        const char* label;
        AudioSampleBuffer buffer;
        std::vector<int16_t> expect;
    };
    auto make = [](bool is_float, bool planar, size_t frames, std::vector<platform::AudioPlane> planes) {
        AudioSampleBuffer b;
        b.sample_rate = 48000;
        b.channels = 2;
        b.is_float = is_float;
        b.non_interleaved = planar;
        b.frames = frames;
        b.planes = std::move(planes);
        return b;
    };
    Case cases[] = {
        {"planar float, short and missing channels",
         make(true, true, 3, {{left, sizeof(left)}, {right_short, sizeof(right_short)}}),
         {16384, 8192, -16384, 24575, 32767, 0}},
        {"planar float, second channel without data",
         make(true, true, 2, {{left, sizeof(left)}, {nullptr, 0}}),
         {16384, 0, -16384, 0}},
        {"interleaved float", make(true, false, 3, {{inter, sizeof(inter)}}),
         {16384, 8192, -16384, -8192, 32767, 0}},
        {"interleaved float shorter than reported", make(true, false, 3, {{inter, 4 * sizeof(float)}}),
         {16384, 8192, -16384, -8192, 0, 0}},
        {"int16 copied as is", make(false, false, 3, {{ints, sizeof(ints)}}), {1, 2, 3, 4, 5, 6}},
        {"int16 never read past its bytes", make(false, false, 3, {{ints, 3 * sizeof(int16_t)}}),
         {1, 2, 3, 0, 0, 0}},
        {"first buffer without data", make(false, false, 2, {{nullptr, 0}}), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(detail::convert_audio(c.buffer), c.expect);
    }
}

// The first screen frame is grid point 0 and goes out at once, whether it
// came before or after the pacing started; at 1 frame/s waiting a period
// would cost a second of video.
TEST(CapturePacerPacing, FirstFrameIsTheFirstGridPoint) {
    for (bool frame_first : {true, false}) {
        SCOPED_TRACE(frame_first ? "frame before the pacing" : "frame after the pacing");
        std::mutex m;
        std::vector<VideoFrameMeta> emitted;
        auto out = std::make_shared<CapturePacer>(
            [&](const app::encode::gpu::GpuFrameHandle&, const VideoFrameMeta& meta) {
                std::lock_guard<std::mutex> lock(m);
                emitted.push_back(meta);
            },
            app::video::PcmCallback(), 1);
        auto image = makeImage();
        if (frame_first) out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
        out->startPacing();
        if (!frame_first) out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
        ASSERT_TRUE(corvanta_test::waitFor([&] {
            std::lock_guard<std::mutex> lock(m);
            return !emitted.empty();
        }));
        out->stopPacing();
        EXPECT_EQ(emitted[0].pts, 0);
        EXPECT_EQ(emitted[0].frame_index, 0u);
    }
}

TEST(CapturePacerStop, StopPacingWaitsForATickInProgressAndEndsTicks) {
    std::atomic<int> calls{0};
    std::atomic<bool> in_callback{false};
    auto out = std::make_shared<CapturePacer>(
        [&](const app::encode::gpu::GpuFrameHandle&, const VideoFrameMeta&) {
            in_callback = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            ++calls;
            in_callback = false;
        },
        app::video::PcmCallback(), 100);
    auto image = makeImage();
    out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
    out->startPacing();
    ASSERT_TRUE(corvanta_test::waitFor([&] { return in_callback.load(); }));
    out->stopPacing();
    EXPECT_FALSE(in_callback.load());
    int after_stop = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), after_stop);
    // Frames after stop are ignored, and so is audio.
    out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
    out->emitPacedFrame();
    EXPECT_EQ(calls.load(), after_stop);
}

// Sound still waiting to know whether a gap lies in front of it is the
// recording's last: stopping hands it over where it was placed.
TEST(CapturePacerStop, StopHandsOverTheSoundThatCameLate) {
    PacerFixture f(60);
    auto image = makeImage();
    f.frame(image.get());
    for (const AudioStep& step : {AudioStep{1024, 1024}, AudioStep{4800, 1024}}) {
        f.now = kT0 + framesNs(step.at);
        FloatAudio audio(step.frames);
        f.out->streamDidOutputAudio(audio.buffer);
    }
    ASSERT_EQ(f.pcm.size(), 1u);
    f.out->stopPacing();
    ASSERT_EQ(f.pcm.size(), 2u);
    EXPECT_EQ(f.pcm[1].frames, 1024u);
    EXPECT_EQ(f.pcm[1].samples[0], FloatAudio::valueAt(0));
    // Nothing after the stop.
    f.now += framesNs(1024);
    FloatAudio after(1024);
    f.out->streamDidOutputAudio(after.buffer);
    EXPECT_EQ(f.pcm.size(), 2u);
}

TEST(CapturePacerStop, StopPacingWaitsForAudioBeingHandedOver) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<int> order{0};
    int callback_done_at = 0, stop_done_at = 0;
    uint64_t now = kT0;
    auto out = std::make_shared<CapturePacer>(
        nullptr,
        [&](const int16_t*, size_t, int, int) {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
            callback_done_at = ++order;
        },
        60, [&] { return now; }, 0);
    auto image = makeImage();
    out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
    now += framesNs(256);  // the buffer ends now: it begins at the first frame
    std::thread audio([&] {
        FloatAudio buffer(256);
        out->streamDidOutputAudio(buffer.buffer);
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    std::thread stopper([&] {
        out->stopPacing();
        stop_done_at = ++order;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
    }
    audio.join();
    stopper.join();
    EXPECT_EQ(callback_done_at, 1);
    EXPECT_EQ(stop_done_at, 2);
}

}  // namespace
