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

// An output on a clock the test moves by hand.
struct PacerFixture {
    uint64_t now = kT0;
    std::vector<Emitted> frames;
    std::shared_ptr<CapturePacer> out;

    explicit PacerFixture(int fps) {
        out = std::make_shared<CapturePacer>(
            [this](const app::encode::gpu::GpuFrameHandle& h, const VideoFrameMeta& m) {
                frames.push_back({h.native_texture, m});
            },
            fps, [this] { return now; });
    }
    // A picture taken `age` ns before it is handed over (0: as it is handed over).
    void frame(PixelBuffer* image, FrameStatus status = FrameStatus::Complete, uint64_t age = 0) {
        out->streamDidOutputScreenFrame(image, status, static_cast<int64_t>(now - age));
    }
};

PixelBufferRef makeImage(int w = 64, int h = 32) { return PixelBufferRef::adopt(PixelBuffer::create(w, h)); }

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
    f.out->pause();
    f.now = kT0 + 5 * kSecond;
    f.out->emitPacedFrame();
    f.now = kT0 + 20000000 + 10 * kSecond;
    f.out->resume();
    f.now += 20000000;
    f.out->emitPacedFrame();

    ASSERT_EQ(f.frames.size(), 2u);
    EXPECT_EQ(f.frames[0].meta.pts, 0);
    EXPECT_EQ(f.frames[1].meta.pts, 1800);
    EXPECT_EQ(f.frames[1].meta.frame_index, 1u);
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
            1);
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
        100);
    auto image = makeImage();
    out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
    out->startPacing();
    ASSERT_TRUE(corvanta_test::waitFor([&] { return in_callback.load(); }));
    out->stopPacing();
    EXPECT_FALSE(in_callback.load());
    int after_stop = calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(calls.load(), after_stop);
    // Frames after stop are ignored.
    out->streamDidOutputScreenFrame(image.get(), FrameStatus::Complete, 0);
    out->emitPacedFrame();
    EXPECT_EQ(calls.load(), after_stop);
}

}  // namespace
