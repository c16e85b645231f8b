// One stream's clock alone, in a world the test makes: a card whose count
// runs off the steady clock, cycles the server drops, deliveries held up and
// handed over together, and a mix that takes what lies half a second behind
// the clock. Each frame's place is judged against when it was captured.

#include "service/recording/stream_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/capture_timeline.h"
#include "support/audio_analysis.h"

namespace {

using corvanta::service::StreamClock;
namespace detail = corvanta::service::stream_clock_detail;
using Kind = StreamClock::Kind;

constexpr int kRate = 48000;
constexpr int64_t kBatch = 1024;
constexpr int64_t kDelay = kRate / 2;  // the mix's
constexpr int64_t kT0 = 1000LL * kRate;  // the clock never starts at 0
constexpr double kMs = kRate / 1000.0;   // frames
constexpr int64_t kOrigin = kT0 + kRate;  // where the mix begins to take
constexpr size_t kAny = SIZE_MAX;

// Frames on the clock as the steady clock's nanoseconds that stand for them.
int64_t ns(int64_t frames) { return platform::capture_timeline_detail::ns_at(frames, kRate) + 1; }

struct Loss {
    double at_s;  // of the card's count
    double ms;
};
// `ms` lost every `every_s` from `from_s`, before `to_s`.
std::vector<Loss> every(double every_s, double ms, double from_s, double to_s) {
    std::vector<Loss> out;
    for (double t = from_s; t < to_s; t += every_s) out.push_back({t, ms});
    return out;
}

struct World {
    double seconds = 60;
    double ppm = 0;  // the card's count against the clock
    std::vector<Loss> losses;
    // Deliveries captured in [late_from_s, late_to_s) come `late_ms` after
    // the last of them was captured, together (each stamped when it came).
    double late_every_s = 0, late_from_s = 0, late_for_ms = 0;
    // The first deliveries come this late (until this second).
    double first_late_ms = 0, first_late_until_s = 0;
};

World lossy(std::vector<Loss> losses, double ppm = 0, double seconds = 60) {
    World w;
    w.losses = std::move(losses);
    w.ppm = ppm;
    w.seconds = seconds;
    return w;
}
World offTheClock(double ppm) { return lossy({}, ppm); }
World heldUp(double every_s, double from_s, double for_ms) {
    World w;
    w.late_every_s = every_s;
    w.late_from_s = from_s;
    w.late_for_ms = for_ms;
    return w;
}
World lateFirst(double ms, double until_s) {
    World w;
    w.first_late_ms = ms;
    w.first_late_until_s = until_s;
    return w;
}

// Where each frame went, as the mix took it.
struct Outcome {
    std::vector<StreamClock::Move> moves;
    std::vector<double> error_ms;       // per second of the clock: the largest |place - capture| taken
    std::vector<int64_t> moved_at_src;  // the card's frame each move behind lay before ...
    std::vector<int64_t> booked;        // ... and what had been made up by then, moved or resampled
    int64_t made_up = 0;                // frames resampled or moved in for lost ones, all told
    std::vector<double> tone;           // what the mix took, in order (a 1 kHz tone)
    int64_t lost_frames = 0;
};

struct Piece {
    int64_t pos = 0;
    double src = NAN;  // the card's frame its first frame is (NAN: made by a move)
    std::vector<int16_t> samples;
    int64_t end() const { return pos + static_cast<int64_t>(samples.size() / 2); }
};

Outcome run(const World& w) {
    StreamClock clock(kRate, 2);
    Outcome out;
    std::mt19937 random(5);
    std::uniform_int_distribution<int64_t> jitter(0, static_cast<int64_t>(3 * kMs));
    const double speed = 1.0 + w.ppm * 1e-6;  // card frames per clock frame
    const auto captured = [&](double k) { return static_cast<int64_t>(std::floor(kT0 + k / speed)); };
    struct Delivery {
        int64_t src, stamp, arrival;
    };
    std::vector<Delivery> plan;
    size_t loss = 0;
    int64_t src = 0;
    for (int64_t i = 0; captured(static_cast<double>(src)) < kT0 + static_cast<int64_t>(w.seconds * kRate); ++i) {
        while (loss < w.losses.size() && src >= static_cast<int64_t>(w.losses[loss].at_s * kRate)) {
            const auto n = static_cast<int64_t>(std::lround(w.losses[loss].ms * kMs));
            src += n;
            out.lost_frames += n;
            ++loss;
        }
        const int64_t end = captured(static_cast<double>(src + kBatch));
        const double t = static_cast<double>(end - kT0) / kRate;
        int64_t arrival = end + (i % 8 == 0 ? 0 : jitter(random));
        if (t < w.first_late_until_s) arrival = end + static_cast<int64_t>(w.first_late_ms * kMs);
        if (w.late_every_s > 0 && t >= w.late_from_s) {
            const double in = std::fmod(t - w.late_from_s, w.late_every_s);
            if (in * 1000 < w.late_for_ms)
                arrival = end + static_cast<int64_t>((w.late_for_ms - in * 1000) * kMs);
        }
        if (!plan.empty()) arrival = std::max(arrival, plan.back().arrival);
        plan.push_back({src, arrival, arrival});
        src += kBatch;
    }

    std::vector<Piece> pieces;  // not taken yet, in order
    const auto apply = [&](const StreamClock::Move& m) {
        out.moves.push_back(m);
        if (m.by > 0) out.made_up += m.by;  // (earlier: a late anchor, not a loss)
        for (size_t i = 0; i < pieces.size(); ++i) {
            Piece& p = pieces[i];
            if (p.pos < m.at && p.end() > m.at) {
                Piece tail{m.at, std::isnan(p.src) ? NAN : p.src + static_cast<double>(m.at - p.pos), {}};
                tail.samples.assign(p.samples.begin() + 2 * (m.at - p.pos), p.samples.end());
                p.samples.resize(static_cast<size_t>(2 * (m.at - p.pos)));
                pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
                break;
            }
        }
        if (m.by > 0) {
            for (const Piece& p : pieces)
                if (p.pos >= m.at && !std::isnan(p.src)) {
                    out.moved_at_src.push_back(static_cast<int64_t>(p.src));
                    out.booked.push_back(out.made_up);
                    break;
                }
        }
        std::vector<Piece> kept;
        for (Piece& p : pieces) {
            if (p.pos >= m.at) {
                p.pos += m.by;
                kept.push_back(std::move(p));
                continue;
            }
            // Covered by what moved earlier: cut.
            const int64_t from = m.at + std::min<int64_t>(m.by, 0);
            if (p.end() > from) p.samples.resize(static_cast<size_t>(2 * std::max<int64_t>(0, from - p.pos)));
            if (!p.samples.empty()) kept.push_back(std::move(p));
        }
        pieces = std::move(kept);
        if (m.by > 0) {
            Piece fill{m.at, NAN, std::vector<int16_t>(static_cast<size_t>(2 * m.by), 0)};
            const auto at = std::lower_bound(pieces.begin(), pieces.end(), m.at,
                                             [](const Piece& p, int64_t a) { return p.pos < a; });
            pieces.insert(at, fill);
        }
    };
    int64_t mixed = INT64_MIN;
    size_t next = 0;
    const int64_t end = plan.back().arrival + kDelay + kRate;
    for (int64_t now = kT0; now < end; now += 480) {
        while (next < plan.size() && plan[next].arrival <= now) {
            const Delivery& d = plan[next++];
            std::vector<int16_t> samples(2 * kBatch);
            for (int64_t k = 0; k < kBatch; ++k)
                samples[static_cast<size_t>(2 * k)] = samples[static_cast<size_t>(2 * k + 1)] = static_cast<int16_t>(
                    std::lround(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(d.src + k) / kRate / speed)));
            const StreamClock::Placed placed =
                clock.place(samples, {ns(d.stamp), ns(d.arrival), false}, mixed == INT64_MIN ? 0 : mixed);
            out.made_up += static_cast<int64_t>(samples.size() / 2) - kBatch;
            if (!samples.empty()) pieces.push_back(Piece{placed.at, static_cast<double>(d.src), std::move(samples)});
            StreamClock::Move m;
            while (clock.move(INT64_MIN, m)) apply(m);
        }
        const int64_t to = now - kDelay;
        StreamClock::Move m;
        while (clock.move(to, m)) apply(m);
        if (to <= kOrigin) continue;
        // The mix takes everything before `to`, from the origin on.
        while (!pieces.empty() && pieces.front().pos < to) {
            Piece& p = pieces.front();
            if (p.end() <= kOrigin) {
                pieces.erase(pieces.begin());
                continue;
            }
            if (p.pos < kOrigin) {
                p.samples.erase(p.samples.begin(), p.samples.begin() + 2 * (kOrigin - p.pos));
                if (!std::isnan(p.src)) p.src += static_cast<double>(kOrigin - p.pos);
                p.pos = kOrigin;
            }
            const int64_t take = std::min(p.end(), to) - p.pos;
            if (!std::isnan(p.src)) {
                const double error = static_cast<double>(p.pos - captured(p.src)) / kMs;
                const auto second = static_cast<size_t>(std::max<int64_t>(0, p.pos - kT0) / kRate);
                if (out.error_ms.size() <= second) out.error_ms.resize(second + 1, 0);
                out.error_ms[second] = std::max(out.error_ms[second], std::fabs(error));
            }
            for (int64_t k = 0; k < take; ++k) out.tone.push_back(p.samples[static_cast<size_t>(2 * k)]);
            if (take == static_cast<int64_t>(p.samples.size() / 2)) {
                pieces.erase(pieces.begin());
            } else {
                p.samples.erase(p.samples.begin(), p.samples.begin() + 2 * take);
                p.pos += take;
                if (!std::isnan(p.src)) p.src += static_cast<double>(take);
            }
        }
        clock.taken(to);
        mixed = to;
    }
    return out;
}

size_t count(const Outcome& o, Kind kind) {
    return static_cast<size_t>(
        std::count_if(o.moves.begin(), o.moves.end(), [&](const StreamClock::Move& m) { return m.kind == kind; }));
}

double most(const Outcome& o, double from_s, double to_s) {
    double m = 0;
    for (size_t s = static_cast<size_t>(from_s); s < o.error_ms.size() && static_cast<double>(s) < to_s; ++s)
        m = std::max(m, o.error_ms[s]);
    return m;
}

// Every frame the mix takes lies within a few milliseconds of when it was
// captured; a loss is moved where it happened, once, as it was; drift and
// late deliveries move nothing.
TEST(StreamClock, EveryFrameLiesWhereItWasCaptured) {
    const int64_t resync_ms = detail::kResync.count();
    struct Case {
        const char* what;
        World world;
        std::map<Kind, size_t> moves;  // how many of each kind (Earlier: at least that many; kAny: any)
        double most_ms;                // the largest error from the second second on
        double settled_from_s = 0;     // from then on ...
        double settled_ms = 0;         // ... within this, and no move
    } cases[] = {
        {"on the clock", {}, {}, 1.0},
        // (Judged a second at a time, the drift is caught up a little late.)
        {"a card 500 ppm fast", offTheClock(500), {}, 3.0},
        {"a card 500 ppm slow", offTheClock(-500), {}, 3.0},
        {"one 21 ms cycle lost", lossy({{20, 21}}), {{Kind::Concealed, 1}}, 1.0},
        {"a 38 ms and a 60 ms loss, the card 200 ppm slow", lossy({{10, 38}, {30, 60}}, -200),
         {{Kind::Concealed, 2}}, 2.0},
        {"300 ms lost", lossy({{20, 300}}), {{Kind::Silence, 1}}, 1.0},
        {"21 ms lost every 6 s for ten minutes", lossy(every(6, 21, 5, 600), 0, 600),
         {{Kind::Concealed, 100}}, 1.0},
        // A loss too small to be told from jitter at once: resampled, and
        // moved once the error passes the resync's bound.
        {"2.7 ms lost each second for 120 s, then none", lossy(every(1, 2.7, 3, 123), 0, 300),
         {{Kind::Concealed, kAny}}, static_cast<double>(resync_ms) + 4, 140, 1.0},
        {"held up 150 ms every two seconds and handed over together",
         heldUp(2, 3, 150), {}, 1.0},
        // Anchored by a delivery that came late: moved earlier before the
        // mix takes any of it, or cut once it has.
        {"the first deliveries 24 ms late", lateFirst(24, 0.3),
         {{Kind::Earlier, 1}}, 1.0},
        {"the first three seconds 30 ms late", lateFirst(30, 3), {{Kind::Cut, 1}},
         31.0, 4, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = run(c.world);
        for (Kind kind : {Kind::Concealed, Kind::Silence, Kind::Cut}) {
            const auto it = c.moves.find(kind);
            if (it != c.moves.end() && it->second == kAny) continue;
            EXPECT_EQ(count(o, kind), it == c.moves.end() ? 0u : it->second)
                << "moves of kind " << static_cast<int>(kind);
        }
        if (c.moves.count(Kind::Earlier)) {
            EXPECT_GE(count(o, Kind::Earlier), c.moves.at(Kind::Earlier));
        }
        EXPECT_LE(most(o, 1, 1e9), c.most_ms);
        if (c.settled_from_s > 0) {
            EXPECT_LE(most(o, c.settled_from_s, 1e9), c.settled_ms) << "an error stands after it should have settled";
            for (const auto& m : o.moves)
                EXPECT_LT(m.at, kT0 + static_cast<int64_t>(c.settled_from_s * kRate)) << "a move after they settled";
        }
        // A move later lies where something went missing, never elsewhere;
        // and every loss is made up once: never more than went missing by
        // then (moved and resampled together), all of it by the end.
        const double speed = 1.0 + c.world.ppm * 1e-6;
        const bool small_steps = c.moves.count(Kind::Concealed) > 0 && c.moves.at(Kind::Concealed) == kAny;
        for (size_t i = 0; i < o.moved_at_src.size(); ++i) {
            // What a card off the clock is resampled by meanwhile, beside.
            double lost_by_then = static_cast<double>(o.moved_at_src[i]) * (1 / speed - 1);
            bool at_loss = false;
            for (const Loss& l : c.world.losses) {
                const auto at = static_cast<int64_t>(l.at_s * kRate);
                if (o.moved_at_src[i] >= at) lost_by_then += l.ms * kMs;
                at_loss = at_loss || (o.moved_at_src[i] >= at &&
                                      o.moved_at_src[i] < at + kBatch + static_cast<int64_t>(l.ms * kMs) + 1);
            }
            // (A step as small as the stamps' jitter cannot be placed to a delivery.)
            if (!small_steps) {
                EXPECT_TRUE(at_loss) << "a move later at " << o.moved_at_src[i] / 48
                                     << " ms where nothing went missing";
            }
            EXPECT_LE(static_cast<double>(o.booked[i]), lost_by_then + kMs)
                << "made up more than went missing by " << o.moved_at_src[i];
        }
        if (c.world.ppm == 0) {
            EXPECT_NEAR(static_cast<double>(o.made_up), static_cast<double>(o.lost_frames), kMs)
                << "made up, all told, against lost";
        }
        // Each loss moved where it happened, by what was lost.
        if (!c.world.losses.empty() && !small_steps) {
            ASSERT_EQ(o.moved_at_src.size(), c.world.losses.size());
            for (size_t i = 0; i < c.world.losses.size(); ++i) {
                const auto at = static_cast<int64_t>(c.world.losses[i].at_s * kRate);
                EXPECT_GE(o.moved_at_src[i], at);
                EXPECT_LT(o.moved_at_src[i], at + kBatch + static_cast<int64_t>(c.world.losses[i].ms * kMs) + 1);
            }
            int64_t moved = 0;
            for (const auto& m : o.moves)
                if (m.by > 0) moved += m.by;
            EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(o.lost_frames),
                        static_cast<double>(o.moved_at_src.size()) * kMs);
        }
    }
}

// A card off the clock is resampled onto it, with no cut: a tone through
// it runs on, a minute long, both ways.
TEST(StreamClock, ACardOffTheClockRunsWholeOnIt) {
    for (double ppm : {500.0, -500.0, 50.0}) {
        SCOPED_TRACE(std::to_string(ppm) + " ppm");
        const Outcome o = run(offTheClock(ppm));
        EXPECT_TRUE(o.moves.empty() || std::all_of(o.moves.begin(), o.moves.end(), [](const StreamClock::Move& m) {
                        return m.kind == Kind::Earlier;
                    }));
        std::vector<double> tone(o.tone.begin(), o.tone.end());
        const corvanta_test::ToneContinuity t = corvanta_test::toneContinuity(tone, 1000, kRate, 480, 0.25);
        EXPECT_TRUE(t.gaps.empty()) << t.gaps.size() << " gaps, the first at " << t.gaps.front().at;
        EXPECT_TRUE(t.jumps.empty()) << t.jumps.size() << " jumps, the first at " << t.jumps.front().at;
    }
}

// What a concealment fills a span with: a steady tone runs through it with
// its phase, whatever the span's length; with one side it carries that
// side's sound; with none, silence.
TEST(StreamClock, AConcealedSpanCarriesTheSoundThrough) {
    const auto tone = [](int64_t from, int64_t frames) {
        std::vector<int16_t> out(static_cast<size_t>(2 * frames));
        for (int64_t k = 0; k < frames; ++k)
            out[static_cast<size_t>(2 * k)] = out[static_cast<size_t>(2 * k + 1)] = static_cast<int16_t>(
                std::lround(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(from + k) / kRate)));
        return out;
    };
    const int64_t side = kRate / 20;
    for (int64_t gap : {int64_t{128}, int64_t{1008}, int64_t{2880}, int64_t{7200}}) {
        SCOPED_TRACE(std::to_string(gap) + " frames");
        const std::vector<int16_t> before = tone(0, side), after = tone(side + gap, side);
        const std::vector<int16_t> fill = detail::conceal(before, after, gap, 2, kRate);
        ASSERT_EQ(fill.size(), static_cast<size_t>(2 * gap));
        std::vector<double> left;
        for (const auto* part : {&before, &fill, &after})
            for (size_t i = 0; i < part->size(); i += 2) left.push_back((*part)[i]);
        // Not the tone exactly (a period in whole frames), but no break in it.
        const corvanta_test::ToneContinuity t = corvanta_test::toneContinuity(left, 440, kRate, 480, 0.35);
        EXPECT_TRUE(t.gaps.empty()) << t.gaps.size() << " gaps, the first at " << t.gaps.front().at;
        EXPECT_TRUE(t.jumps.empty()) << t.jumps.size() << " jumps, the first at " << t.jumps.front().at;
    }
    // Spans longer than what went missing (nothing did; the tone's phase a
    // half turn off after them): the sides meet out of phase at the span's
    // end, as a splice's do, and nowhere else.
    for (int64_t gap : {int64_t{600}, int64_t{1800}}) {
        SCOPED_TRACE(std::to_string(gap) + " frames where none went missing");
        const std::vector<int16_t> before = tone(0, side), after = tone(side, side);
        const std::vector<int16_t> fill = detail::conceal(before, after, gap, 2, kRate);
        std::vector<double> left;
        for (const auto* part : {&before, &fill, &after})
            for (size_t i = 0; i < part->size(); i += 2) left.push_back((*part)[i]);
        // Judged in 10 ms blocks: a break lies in the block that holds the
        // span's end (a gap also counts the block before it).
        const corvanta_test::ToneContinuity t = corvanta_test::toneContinuity(left, 440, kRate, 480, 0.35);
        const auto end = static_cast<size_t>(side + gap);
        for (const auto& g : t.gaps) {
            EXPECT_GE(g.at + 2 * 480, end) << "a gap at " << g.at;
            EXPECT_LE(g.at, end + 480) << "a gap at " << g.at;
        }
        for (const auto& j : t.jumps) {
            EXPECT_GE(j.at + 480, end) << "a cut at " << j.at;
            EXPECT_LE(j.at, end + 480) << "a cut at " << j.at;
        }
    }
    const std::vector<int16_t> some = tone(0, side);
    const std::vector<int16_t> nothing;
    for (const auto& [before, after] : {std::pair{some, nothing}, std::pair{nothing, some}}) {
        const std::vector<int16_t> fill = detail::conceal(before, after, 960, 2, kRate);
        ASSERT_EQ(fill.size(), 2u * 960);
        EXPECT_TRUE(std::any_of(fill.begin(), fill.end(), [](int16_t v) { return v != 0; }));
    }
    const std::vector<int16_t> none = detail::conceal({}, {}, 960, 2, kRate);
    EXPECT_EQ(none, std::vector<int16_t>(2 * 960, 0));
}

}  // namespace
