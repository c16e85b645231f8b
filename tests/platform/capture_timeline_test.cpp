// Where a capture stream's batches are placed from when they arrive: as the
// source counts them, unless an arrival proves the count wrong.

#include "platform/capture_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using platform::CaptureTimeline;
namespace detail = platform::capture_timeline_detail;

constexpr int64_t kTolerance = 960;  // 20 ms at 48 kHz
constexpr int64_t kConfirm = 7200;   // 150 ms

struct Batch {
    int64_t arrival_end;  // handed over then too, unless `now` says otherwise
    int64_t frames;
    int64_t start;  // expected placement
    bool late;
    int64_t moved;
    int64_t now = -1;
};

TEST(CaptureTimeline, PlacesBatchesByTheSourcesCountUnlessAnArrivalProvesItWrong) {
    struct Case {
        const char* name;
        std::vector<Batch> batches;
    } cases[] = {
        {"steady: each where the one before ended",
         {{1000, 1000, 0, false, 0}, {2010, 1000, 1000, false, 0}, {3005, 1000, 2000, false, 0}}},
        {"a batch held up on its way stays in place",
         {{1000, 1000, 0, false, 0}, {6000, 1000, 1000, true, 0}, {3000, 1000, 2000, false, 0},
          {4000, 1000, 3000, false, 0}}},
        {"two seconds at a time, in pieces that arrive together",
         {{96000, 96000, 0, false, 0},
          {192000, 32000, 96000, true, 0},
          {192000, 32000, 128000, true, 0},
          {192000, 32000, 160000, false, 0},
          {288000, 96000, 192000, false, 0}}},
        {"a burst handed over in pieces, each stamped within it: no gap however far apart the stamps",
         {{96000, 96000, 0, false, 0},
          {150000, 16000, 96000, true, 0, 192000},
          {166000, 16000, 112000, true, 0, 192000},
          {182000, 16000, 128000, true, 0, 192000},
          {192000, 48000, 144000, false, 0, 192000}}},
        {"the first batch came late: the first earlier one moves the stream",
         {{5000, 1000, 4000, false, 0}, {5000, 1000, 4000, false, -1000}, {6000, 1000, 5000, false, 0}}},
        {"a difference within the tolerance moves nothing",
         {{1000, 1000, 0, false, 0}, {2000 - 900, 1000, 1000, false, 0}, {3000 + 900, 1000, 2000, false, 0}}},
        {"a stall of five seconds: late until confirmed, then moved by the least delay",
         {{1000, 1000, 0, false, 0},
          {241000, 1000, 1000, true, 0},     // 5 s late
          {245000, 1000, 2000, true, 0},     // still late, not yet for 150 ms
          {249000, 1000, 242000, false, 239000}}},  // 8000 frames (167 ms) on: a gap of the least delay
        {"after a stall the stream lies as far behind the earliest arrivals as before it",
         {{1000, 1000, 0, false, 0},
          {1500, 1000, 1000, false, 0},  // arrived 500 frames earlier than placed: within the tolerance
          {2500, 1000, 2000, false, 0},
          {242500, 1000, 3000, true, 0},
          {250500, 1000, 243000, false, 239000},  // the stall less the 500: 500 behind again
          {244500, 1000, 244000, false, 0}}},     // arriving as far ahead as before takes nothing back
        {"held back past the confirmation, then handed over: the move is taken back as far as arrivals show",
         {{1000, 1000, 0, false, 0},
          {2000, 1000, 1000, false, 0},
          {4000, 1000, 2000, true, 0},        // held back 1000 frames (21 ms) ...
          {12000, 8000, 4000, false, 1000},   // ... for longer than the confirmation: moved
          {12300, 1000, 11300, false, -700},  // then only 300 late: 700 of the move taken back
          {13000, 1000, 12000, false, -300},  // on time: the rest
          {14000, 1000, 13000, false, 0}}},
        {"one late batch then an on-time one: no gap",
         {{1000, 1000, 0, false, 0}, {30000, 1000, 1000, true, 0}, {3000, 1000, 2000, false, 0},
          {80000, 1000, 3000, true, 0}, {5000, 1000, 4000, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureTimeline timeline(kTolerance, kConfirm);
        for (size_t i = 0; i < c.batches.size(); ++i) {
            SCOPED_TRACE(i);
            const Batch& b = c.batches[i];
            const CaptureTimeline::Placement p =
                timeline.place(b.arrival_end, b.frames, b.now >= 0 ? b.now : b.arrival_end);
            EXPECT_EQ(p.start, b.start);
            EXPECT_EQ(p.late, b.late);
            EXPECT_EQ(p.moved, b.moved);
            EXPECT_EQ(timeline.next(), b.start + b.frames);
        }
    }
}

// A stream's first delivery may be late as a whole (the first burst of a
// source): its batches are not settled until another delivery, handed over
// a while later, has had its say, moving them earlier if it must.
TEST(CaptureTimeline, TheFirstDeliveryIsSettledByALaterOne) {
    struct Case {
        const char* name;
        std::vector<Batch> batches;
    } cases[] = {
        {"a first burst, late as a whole, moved by the next",
         {{96000, 48000, 48000, true, 0, 96000},
          {96000, 48000, 48000, true, -48000, 96000},  // the same delivery: the first lies before it
          {190000, 96000, 94000, false, -2000, 190000}}},
        {"agreed by a delivery 150 ms on: settled where it was",
         {{96000, 1000, 95000, true, 0, 96000},
          {97000, 1000, 96000, true, 0, 97000},
          {98000, 1000, 97000, false, 0, 103300}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureTimeline timeline(kTolerance, kConfirm, 7200);
        for (size_t i = 0; i < c.batches.size(); ++i) {
            SCOPED_TRACE(i);
            const Batch& b = c.batches[i];
            const CaptureTimeline::Placement p = timeline.place(b.arrival_end, b.frames, b.now);
            EXPECT_EQ(p.start, b.start);
            EXPECT_EQ(p.late, b.late);
            EXPECT_EQ(p.moved, b.moved);
        }
    }
}

TEST(CaptureTimeline, ResetStartsAfreshWhereTheArrivalSays) {
    CaptureTimeline timeline(kTolerance, kConfirm);
    timeline.place(1000, 1000, 1000);
    EXPECT_TRUE(timeline.started());
    timeline.reset();
    EXPECT_FALSE(timeline.started());
    const CaptureTimeline::Placement p = timeline.place(500000, 1000, 500000);
    EXPECT_EQ(p.start, 499000);
    EXPECT_EQ(p.moved, 0);
}

TEST(CaptureTimeline, ClockConversionsFloorWithoutOverflow) {
    struct Case {
        int64_t ns;
        int rate;
        int64_t frames;
    } cases[] = {
        {0, 48000, 0},
        {20833, 48000, 0},        // less than one frame
        {20834, 48000, 1},
        {1000000000, 48000, 48000},
        {-1, 48000, -1},          // before the clock's zero: floored down
        {-20834, 48000, -2},
        {int64_t{400} * 24 * 3600 * 1000000000, 48000, int64_t{400} * 24 * 3600 * 48000},  // 400 days up
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(detail::frames_at(c.ns, c.rate), c.frames);
    }
    EXPECT_EQ(detail::ns_at(48000, 48000), 1000000000);
    EXPECT_EQ(detail::ns_at(1, 48000), 20833);
    EXPECT_EQ(detail::ns_at(-1, 48000), -20834);
    EXPECT_EQ(detail::ns_at(5, 0), 0);
    const int64_t up = int64_t{400} * 24 * 3600 * 48000;
    EXPECT_EQ(detail::frames_at(detail::ns_at(up, 48000), 48000), up);
}

}  // namespace
