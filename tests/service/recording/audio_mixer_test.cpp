// The mix on a clock the test moves by hand: sources whose samples count up
// (so that a sample missing, repeated or out of place shows), delivered as
// the world delivers them, and what reaches the encoder, sample by sample.

#include "service/recording/audio_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/capture_timeline.h"
#include "capturing_encoder.h"
#include "support/fake_sound_source.h"

namespace {

using corvanta::service::AudioMixer;
using corvanta_test::FakeSoundSource;
using platform::capture_timeline_detail::frames_at;
using platform::capture_timeline_detail::ns_at;

constexpr int kRate = 48000;
constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kT0 = 100 * kSecond;  // the clock never starts at 0
constexpr int64_t kBatch = 1024;

int64_t ns(int64_t frames) { return ns_at(frames, kRate); }

// Sample k of a counting stream (on both channels), never 0: silence is 0.
// `base` keeps streams' values apart.
constexpr int64_t kCount = 9973;
int16_t counted(int64_t k, int base = 0) { return static_cast<int16_t>(base + (k % kCount) + 1); }
std::vector<float> countingBatch(int64_t from, int64_t frames, int base = 0) {
    std::vector<float> out(static_cast<size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i)
        out[static_cast<size_t>(2 * i)] = out[static_cast<size_t>(2 * i + 1)] =
            static_cast<float>(counted(from + i, base)) / 32767.0f;
    return out;
}

using recording_test::CapturingEncoder;

// The mix, its sources and what the world does at what time.
struct Mix {
    int64_t now = kT0;
    std::vector<int16_t> pcm;
    std::shared_ptr<FakeSoundSource> system = std::make_shared<FakeSoundSource>();
    std::shared_ptr<FakeSoundSource> mic = std::make_shared<FakeSoundSource>();
    bool ptt_held = false;
    std::multimap<int64_t, std::function<void()>> events;
    // Asked at every step what to deliver by then.
    std::vector<std::function<void(int64_t now)>> feeds;
    std::unique_ptr<AudioMixer> mixer;
    const bool left_only;

    explicit Mix(bool with_mic = false, bool muted = false, bool keep_left_only = false) : left_only(keep_left_only) {
        AudioMixer::Config config;
        config.clock = [this] { return now; };
        config.own_thread = false;
        config.muted = muted;
        // (The first channel alone: a long mix in half the memory.)
        mixer = std::make_unique<AudioMixer>(
            config, std::make_unique<CapturingEncoder>(pcm, nullptr, nullptr, left_only ? 2 : 1), nullptr,
            [this] { return ptt_held; });
        mixer->set_system(system);
        if (with_mic) mixer->set_microphone(mic);
    }
    void at(int64_t t, std::function<void()> what) { events.emplace(t, std::move(what)); }
    // The clock goes on to `t` in steps of 10 ms; the mix runs after each
    // step unless it is held.
    void runTo(int64_t t, int64_t held_from = 0, int64_t held_to = 0) {
        while (now < t) {
            now = std::min(now + 10 * kMs, t);
            while (!events.empty() && events.begin()->first <= now) {
                auto what = std::move(events.begin()->second);
                events.erase(events.begin());
                what();
            }
            for (auto& feed : feeds) feed(now);
            if (now >= held_from && now < held_to) continue;
            mixer->pump();
        }
    }
    std::vector<int16_t> left() const {
        if (left_only) return pcm;
        std::vector<int16_t> out;
        for (size_t i = 0; i < pcm.size(); i += 2) out.push_back(pcm[i]);
        return out;
    }
};

// One stream of a counting source: its sample k was captured at `base_ns` + k frames.
struct Stream {
    Mix& mix;
    FakeSoundSource& source;
    uint64_t id;
    int64_t base_ns;
    int value_base = 0;
    int64_t sent = 0;

    int64_t capturedBy(int64_t frames) const { return base_ns + ns(frames); }
    // The next `frames`, stamped as the real-time thread would: the last of
    // them when it arrived, `late_ns` after it was captured (with what came
    // after it held up as long).
    void next(int64_t frames, int64_t late_ns = 0, bool after_loss = false) {
        const int64_t end = capturedBy(sent + frames);
        auto batch = countingBatch(sent, frames, value_base);
        sent += frames;
        FakeSoundSource* src = &source;
        const uint64_t stream = id;
        mix.at(end + late_ns, [src, stream, batch = std::move(batch), end, late_ns, after_loss]() mutable {
            src->deliver(stream, std::move(batch), end + late_ns, end + late_ns, after_loss);
        });
    }
};

// Where sample `at` of the output would lie if the stream were placed by its count
// from `first`: how many samples follow one another as counted, from `at` on.
size_t countedRun(const std::vector<int16_t>& left, size_t at, int base = 0) {
    size_t i = at;
    while (i + 1 < left.size() && left[i] != 0 && (left[i + 1] - base - 1) == ((left[i] - base - 1) + 1) % kCount)
        ++i;
    return i + 1 - at;
}

// The source sample index a counted value stands for, near `near`.
int64_t indexNear(int16_t value, int64_t near, int base = 0) {
    const int64_t v = value - base - 1;
    int64_t k = near - (near % kCount) + v;
    if (k - near > kCount / 2) k -= kCount;
    if (near - k > kCount / 2) k += kCount;
    return k;
}

TEST(AudioMixer, SamplesLieWhereTheyWereCapturedWhateverTheirDeliveriesDo) {
    struct Case {
        const char* what;
        int64_t batch;  // frames per delivery
        // When the delivery whose last sample was captured at `end` (s
        // after the start) arrives; a later one never comes before it.
        std::function<int64_t(int64_t i, int64_t end)> arrival;
        int64_t held_from = 0, held_for = 0;  // the mix held (its thread stalled), s after the start
        // What arrives together is read piece by piece, each stamped when it
        // is read (all at once: the last piece when it came, the ones
        // before it back from there).
        bool pieces_read_one_by_one = false;
        // How much later than captured it may be placed: what its arrivals
        // tell of it.
        int64_t late_ms = 3;
    };
    std::mt19937 random(11);
    std::uniform_int_distribution<int64_t> jitter(0, 3 * kMs);
    const Case cases[] = {
        {"on time now and then, else up to 3 ms late", kBatch,
         [&](int64_t i, int64_t end) { return end + (i % 8 == 0 ? 0 : jitter(random)); }},
        {"held up 150 ms every two seconds and then handed over together", kBatch,
         [](int64_t, int64_t end) {
             const int64_t held_at = (end - kT0) / (2 * kSecond) * (2 * kSecond) + kT0 + kSecond;
             return end >= held_at && end < held_at + 150 * kMs ? held_at + 150 * kMs : end;
         }},
        // (pipewire-pulse on a loaded machine: nothing lost, only late.)
        {"the server falling 150 ms behind over 300 ms and catching up, each piece stamped when read", kBatch,
         [](int64_t, int64_t end) {
             const int64_t t = end - ((end - kT0) / (2 * kSecond) * (2 * kSecond) + kT0 + kSecond);
             if (t < 0 || t >= 450 * kMs) return end;
             return end + (t < 300 * kMs ? t / 2 : 450 * kMs - t);
         },
         0, 0, true},
        {"the mix held for a second and a half while the capture runs", kBatch,
         [](int64_t, int64_t end) { return end; }, 4, 1500},
        {"the first deliveries 24 ms late as a whole", kBatch,
         [](int64_t i, int64_t end) { return end + (i < 12 ? 24 * kMs : 0); }},
        {"two seconds handed over at a time", 2 * kRate, [](int64_t, int64_t end) { return end; }},
        {"two seconds handed over at a time, in pieces read one by one", kBatch,
         [](int64_t, int64_t end) { return (end - kT0 + 2 * kSecond - 1) / (2 * kSecond) * (2 * kSecond) + kT0; }, 0, 0,
         true},
        // (a pipe source reading a two-second write a pipe's worth at a time,
        // on a busy machine: the last piece, 60 ms after the rest was
        // captured, is all that tells when.)
        {"two seconds handed over at a time, in three pieces 30 ms apart", kBatch,
         [](int64_t, int64_t end) {
             const int64_t burst = (end - kT0 + 2 * kSecond - 1) / (2 * kSecond) * (2 * kSecond) + kT0;
             const int64_t piece = (end - (burst - 2 * kSecond)) * 3 / (2 * kSecond + 1);
             return burst + piece * 30 * kMs;
         },
         0, 0, true, 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mix mix;
        const int64_t base = kT0 + 10 * kMs;
        // Handed over together, a delivery is stamped as the real-time thread
        // stamps what it reads at once: the last of it when it arrived, the
        // ones before it one after another.
        struct Planned {
            int64_t from, end, arrival;
        };
        std::vector<Planned> plan;
        for (int64_t i = 0, sent = 0; sent < 10 * kRate; ++i, sent += c.batch) {
            const int64_t end = base + ns(sent + c.batch);
            int64_t arrival = c.arrival(i, end);
            if (!plan.empty()) arrival = std::max(arrival, plan.back().arrival);
            plan.push_back({sent, end, arrival});
        }
        for (size_t i = 0; i < plan.size(); ++i) {
            size_t last = i;
            while (last + 1 < plan.size() && plan[last + 1].arrival == plan[i].arrival) ++last;
            const Planned& p = plan[i];
            const int64_t stamp = c.pieces_read_one_by_one ? p.arrival : p.end + (p.arrival - plan[last].end);
            FakeSoundSource* src = mix.system.get();
            auto batch = countingBatch(p.from, c.batch);
            mix.at(p.arrival, [src, batch = std::move(batch), stamp, arrival = p.arrival]() mutable {
                src->deliver(1, std::move(batch), stamp, arrival);
            });
        }
        struct {
            int64_t base_ns;
        } s{base};
        const int64_t origin = kT0 + 2 * kSecond;
        mix.at(origin, [&] { mix.mixer->set_origin(origin); });
        const int64_t end = kT0 + 8 * kSecond;
        mix.at(end, [&] { mix.mixer->finish(end); });
        mix.system->switchTo(1, kT0);
        mix.runTo(end + 3 * kSecond, kT0 + c.held_from * kSecond, kT0 + c.held_from * kSecond + c.held_for * kMs);
        EXPECT_TRUE(mix.mixer->ended());

        const std::vector<int16_t> left = mix.left();
        ASSERT_EQ(static_cast<int64_t>(left.size()), frames_at(end - origin, kRate));
        ASSERT_NE(left[0], 0) << "silence at the start";
        // Every sample one after the other, from the first to the last.
        EXPECT_EQ(countedRun(left, 0), left.size()) << "a break after " << countedRun(left, 0) << " samples";
        // The first is the one captured at the origin: never one captured
        // later (an arrival only bounds when its samples were captured), and
        // no more than the scheduling's 3 ms earlier.
        const int64_t expected = frames_at(origin - s.base_ns, kRate);
        const int64_t first = indexNear(left[0], expected);
        EXPECT_LE(first, expected + 1) << "placed " << ns(first - expected) / kMs << " ms early";
        EXPECT_GE(first, expected - frames_at(c.late_ms * kMs, kRate))
            << "placed " << ns(expected - first) / kMs << " ms late";
    }
}

// A source whose count falls behind the clock for good has lost samples:
// a few cycles are concealed where they went missing, with no hole, and
// more leave silence there; what follows lies where it was captured.
TEST(AudioMixer, SamplesTheSourceLostAreMadeUpOrLeaveSilenceWhereTheyWentMissing) {
    struct Case {
        const char* what;
        int64_t lost_ms;
        bool told = false;   // the ring said so (it overflowed)
        int64_t silence_ms;  // expected
        bool made_up = false;
    } cases[] = {
        {"300 ms lost", 300, false, 300},
        {"300 ms lost, and the ring says so", 300, true, 300},
        {"a source that stopped for five seconds", 5000, false, 5000},
        {"one 21 ms cycle lost: concealed", 21, false, 0, true},
        {"two 21 ms cycles and a bit lost: concealed", 45, false, 0, true},
        {"120 ms lost: concealed", 120, false, 0, true},
        {"120 ms lost, and the ring says so: concealed", 120, true, 0, true},
        {"200 ms lost: too many to conceal", 200, false, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mix mix;
        Stream s{mix, *mix.system, 1, kT0};
        const int64_t lost = frames_at(c.lost_ms * kMs, kRate);
        int64_t lost_at = -1;
        // Long enough for the most a stretch makes up.
        while (s.sent < 100 * kRate) {
            if (lost_at < 0 && s.sent >= 4 * kRate) {
                // Captured, never delivered: what comes next arrives at its own time.
                lost_at = s.sent;
                s.sent += lost;
                s.next(kBatch, 0, c.told);
                continue;
            }
            s.next(kBatch);
        }
        // The samples after the loss were captured that much later than counted.
        const int64_t origin = kT0 + kSecond;
        mix.at(origin, [&] { mix.mixer->set_origin(origin); });
        mix.at(kT0 + 99 * kSecond, [&] { mix.mixer->finish(kT0 + 99 * kSecond); });
        mix.system->switchTo(1, kT0);
        mix.runTo(kT0 + 102 * kSecond);
        const std::vector<int16_t> left = mix.left();
        // Silence runs (a drawn-out count may pass through 0 where it wraps, never for long).
        std::vector<std::pair<size_t, size_t>> silences;
        for (size_t i = 0; i < left.size(); ++i) {
            if (left[i] != 0) continue;
            size_t j = i;
            while (j < left.size() && left[j] == 0) ++j;
            if (j - i >= 16) silences.emplace_back(i, j - i);
            i = j;
        }
        if (c.silence_ms == 0) {
            EXPECT_TRUE(silences.empty()) << silences.size() << " silences, the first at " << silences[0].first;
            if (c.made_up) {
                // Where it was captured from the end of the loss on, and by the end: sample k at k frames.
                for (int64_t at : {lost_at + lost - kRate + 2 * kBatch, static_cast<int64_t>(left.size()) - kRate}) {
                    const int64_t k = indexNear(left[static_cast<size_t>(at)], at + kRate);
                    EXPECT_NEAR(static_cast<double>(k - kRate), static_cast<double>(at), 1.0 * 48);
                }
            }
            continue;
        }
        ASSERT_EQ(silences.size(), 1u);
        const auto [at, length] = silences[0];
        // Where the samples went missing, as long as they were (within a delivery).
        EXPECT_NEAR(static_cast<double>(at), static_cast<double>(lost_at - kRate), 2.0);
        EXPECT_NEAR(static_cast<double>(length), static_cast<double>(frames_at(c.silence_ms * kMs, kRate)), kBatch);
        // What follows lies where it was captured: sample k at k frames.
        const int64_t after = static_cast<int64_t>(at + length);
        const int64_t k = indexNear(left[static_cast<size_t>(after)], after + kRate);
        EXPECT_NEAR(static_cast<double>(k - kRate), static_cast<double>(after), 3.0 * 48);
    }
}

// A source whose every sample says when it was captured: 1 + the
// millisecond of its count, up for 32 s and down for the next 32 (no step
// for a resampler to ring at). Where a sample lies in the file and when it
// was captured can then be told apart anywhere.
constexpr int64_t kStampTurnMs = 32000;
int16_t stampOf(int64_t k) {
    const int64_t ms = (k / 48) % (2 * kStampTurnMs);
    return static_cast<int16_t>(1 + (ms < kStampTurnMs ? ms : 2 * kStampTurnMs - 1 - ms));
}
// When a sample of value `v` near `near_ms` was captured (ms).
int64_t stampedMs(int16_t v, int64_t near_ms) {
    int64_t best = 0;
    for (int64_t turn = near_ms / (2 * kStampTurnMs) - 1; turn <= near_ms / (2 * kStampTurnMs) + 1; ++turn)
        for (int64_t ms : {turn * 2 * kStampTurnMs + (v - 1), turn * 2 * kStampTurnMs + 2 * kStampTurnMs - v})
            if (std::llabs(ms - near_ms) < std::llabs(best - near_ms)) best = ms;
    return best;
}

// A stream of such a source fed as the clock goes: sample k captured at
// `base_ns` + k frames, in batches stamped when they come (up to 3 ms after
// their last sample, every eighth at once); each loss skips its samples.
struct StampedFeed {
    FakeSoundSource* source = nullptr;
    int64_t base_ns = 0;
    int64_t until = 0;                                // frames of its count
    std::vector<std::pair<int64_t, int64_t>> losses;  // from (frames of its count), frames
    int64_t sent = 0;
    size_t passed = 0;
    int64_t batches = 0;
    int64_t arrival = -1;  // of the next batch
    std::mt19937 random{17};

    void operator()(int64_t now) {
        std::uniform_int_distribution<int64_t> jitter(0, 3 * kMs);
        for (;;) {
            if (arrival < 0) {
                if (sent >= until) return;
                while (passed < losses.size() && sent >= losses[passed].first) sent += losses[passed++].second;
                arrival = base_ns + ns(sent + kBatch) + (batches % 8 == 0 ? 0 : jitter(random));
            }
            if (arrival > now) return;
            std::vector<float> batch(2 * kBatch);
            for (int64_t i = 0; i < kBatch; ++i)
                batch[static_cast<size_t>(2 * i)] = batch[static_cast<size_t>(2 * i + 1)] =
                    static_cast<float>(stampOf(sent + i)) / 32767.0f;
            source->deliver(1, std::move(batch), arrival, arrival);
            sent += kBatch;
            ++batches;
            arrival = -1;
        }
    }
};

// Losses as the server makes them, each judged by where the sound lies at
// every second of the file: within a few milliseconds of when it was
// captured once the loss is made good (before the mix gets there), never
// outside EBU R37's early side even while a run of small losses is
// resampled away, with no cut after the losses stop; and a mute, a
// push-to-talk release or a pause after a loss leaves nothing captured
// during it in the file.
TEST(AudioMixer, EverySecondLiesWhereItWasCapturedWhateverTheSourceLost) {
    enum class Then { Nothing, Mute, Release, Pause };
    struct Loss {
        double at_s;  // of the source's count
        double ms;
    };
    const auto every = [](double every_s, double ms, double from_s, double to_s) {
        std::vector<Loss> out;
        for (double t = from_s; t < to_s; t += every_s) out.push_back({t, ms});
        return out;
    };
    struct Case {
        const char* what;
        int64_t seconds;  // of the file
        std::vector<Loss> losses;
        double most_ms;  // every second's sound lies within this of where it was captured
        Then then = Then::Nothing;  // from 8 s to 10 s of the clock
        double settled_from_s = 0;  // from then on within 2 ms
    };
    const Case cases[] = {
        {"no loss", 30, {}, 2},
        {"one 21 ms loss", 30, {{10.5, 21}}, 2},
        {"a 38 ms and a 60 ms loss", 30, {{10.5, 38}, {20.5, 60}}, 2},
        {"21 ms every 6 s for ten minutes", 600, every(6, 21, 5.5, 600), 2},
        // Too small to tell from the stamps' jitter at once: resampled
        // away, and moved where a run of them passes the clock's bound.
        {"2.7 ms each second for 120 s, then none", 300, every(1, 2.7, 3.5, 123), 25, Then::Nothing, 150},
        {"200 ms lost, then a mute", 15, {{4.5, 200}}, 2, Then::Mute},
        {"200 ms lost, then push-to-talk released", 15, {{4.5, 200}}, 2, Then::Release},
        {"200 ms lost, then a pause", 15, {{4.5, 200}}, 2, Then::Pause},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool mic = c.then != Then::Nothing;
        Mix mix(mic, false, /*keep_left_only=*/true);
        const int64_t base = kT0, origin = kT0 + kSecond;
        const int64_t off_from = kT0 + 8 * kSecond, off_to = kT0 + 10 * kSecond;
        const int64_t paused_ns = c.then == Then::Pause ? off_to - off_from : 0;
        const int64_t end = origin + c.seconds * kSecond + paused_ns;
        StampedFeed feed;
        feed.source = mic ? mix.mic.get() : mix.system.get();
        feed.base_ns = base;
        feed.until = frames_at(end - base + kSecond, kRate);
        for (const Loss& l : c.losses)
            feed.losses.emplace_back(static_cast<int64_t>(l.at_s * kRate), static_cast<int64_t>(l.ms * kRate / 1000));
        mix.feeds.push_back(std::ref(feed));
        feed.source->switchTo(1, kT0);
        mix.at(origin, [&] { mix.mixer->set_origin(origin); });
        switch (c.then) {
            case Then::Nothing:
                break;
            case Then::Mute:
                mix.at(off_from, [&] { mix.mixer->set_muted(true); });
                mix.at(off_to, [&] { mix.mixer->set_muted(false); });
                break;
            case Then::Release:
                mix.at(off_from, [&] { mix.ptt_held = true; });
                mix.at(off_to, [&] { mix.ptt_held = false; });
                break;
            case Then::Pause:
                mix.at(off_from, [&] { mix.mixer->pause(off_from); });
                mix.at(off_to, [&] { mix.mixer->resume(off_to); });
                break;
        }
        mix.at(end, [&] { mix.mixer->finish(end); });
        mix.runTo(end + 3 * kSecond);
        ASSERT_TRUE(mix.mixer->ended());
        const std::vector<int16_t> left = mix.left();
        ASSERT_EQ(static_cast<int64_t>(left.size()), c.seconds * kRate);

        // The clock's time of the file's sample `i`, and when the sample
        // there was captured (ns since `base`; -1 for silence).
        const auto timeOf = [&](int64_t i) {
            int64_t t = origin - base + ns(i);
            if (paused_ns > 0 && t >= off_from - base) t += paused_ns;
            return t;
        };
        const auto captured = [&](int64_t i) -> int64_t {
            const int16_t v = left[static_cast<size_t>(i)];
            if (v <= 0) return -1;
            return stampedMs(v, timeOf(i) / kMs) * kMs;
        };
        const auto offSpan = [&](int64_t t) { return mic && t >= off_from - base && t < off_to - base; };
        // Where the stamps turn, a sample a little out of place reads as
        // one on the other side of the turn: judged a little away from it.
        const auto nearTurn = [](int64_t t) {
            const int64_t from_turn = t % (kStampTurnMs * kMs);
            return from_turn < 40 * kMs || from_turn > (kStampTurnMs - 40) * kMs;
        };
        // Where samples went missing (a run of small losses may be made
        // good a few deliveries before the last of them).
        const auto nearLoss = [&](int64_t t) {
            return std::any_of(c.losses.begin(), c.losses.end(), [&](const Loss& l) {
                const auto at = static_cast<int64_t>(l.at_s * kSecond);
                return t >= at - 200 * kMs && t < at + 300 * kMs;
            });
        };
        // Every second's sound where it was captured.
        int outside = 0;
        double worst = 0;
        for (int64_t s = 0; s < c.seconds; ++s) {
            const int64_t i = s * kRate + (nearTurn(timeOf(s * kRate)) ? kRate / 10 : 0);
            if (offSpan(timeOf(i))) continue;
            const int64_t was = captured(i);
            const double error_ms = was < 0 ? 1e9 : static_cast<double>(timeOf(i) - was) / kMs;
            const bool settled = c.settled_from_s > 0 && static_cast<double>(s) >= c.settled_from_s;
            if (std::fabs(error_ms) > (settled ? 2.0 : c.most_ms)) {
                ++outside;
                if (std::fabs(error_ms) > std::fabs(worst)) worst = error_ms;
            }
        }
        EXPECT_EQ(outside, 0) << "seconds out of place, the worst " << worst << " ms (> 0: late)";
        // No cut or repeat away from the losses: each 10 ms of the file
        // holds the next 10 ms of what was captured.
        int cuts = 0;
        int64_t first_cut = -1;
        for (int64_t i = 480; i < static_cast<int64_t>(left.size()); i += 480) {
            const int64_t t = timeOf(i);
            if (timeOf(i - 480) != t - 10 * kMs || offSpan(t) || offSpan(t - 10 * kMs) || nearLoss(t) || nearTurn(t) ||
                nearTurn(t - 10 * kMs))
                continue;
            const int64_t a = captured(i - 480), b = captured(i);
            if (a < 0 || b < 0 || std::llabs(b - a - 10 * kMs) > kMs) {
                if (first_cut < 0) first_cut = t;
                ++cuts;
            }
        }
        EXPECT_EQ(cuts, 0) << "the first at " << static_cast<double>(first_cut) / kSecond << " s";
        // Nothing captured while the microphone was off or the recording paused.
        if (mic) {
            int64_t heard = 0, first = -1;
            for (int64_t i = 0; i < static_cast<int64_t>(left.size()); ++i) {
                const int64_t was = captured(i);
                if (was >= off_from - base && was < off_to - base) {
                    if (first < 0) first = timeOf(i);
                    ++heard;
                }
            }
            EXPECT_EQ(heard, 0) << "samples captured while off, the first at "
                                << static_cast<double>(first) / kSecond << " s of the clock";
        }
    }
}

// The source's sound moves to another stream where the source says: to one
// already flowing (another output's monitor) at once, to a reopened one
// once it delivers; while it has none, silence stands in at the real pace.
TEST(AudioMixer, TheSoundFollowsTheSourcesSwitchesAndIsSilenceWhileItHasNone) {
    Mix mix;
    Stream a{mix, *mix.system, 1, kT0, 0};
    Stream b{mix, *mix.system, 2, kT0 + 3 * kMs, 20000};
    Stream c{mix, *mix.system, 3, kT0 + 6 * kSecond, 10000};  // opened at 6 s
    while (a.sent < 10 * kRate) a.next(kBatch);
    while (b.sent < 5 * kRate) b.next(kBatch);  // until it goes away at 5 s
    while (c.sent < 4 * kRate) c.next(kBatch);  // opened afresh at 6 s
    mix.system->switchTo(1, kT0);
    mix.at(kT0 + 2 * kSecond, [&] { mix.system->switchTo(2, kT0 + 2 * kSecond); });
    mix.at(kT0 + 5 * kSecond, [&] { mix.system->switchTo(0, kT0 + 5 * kSecond); });
    mix.at(kT0 + 6 * kSecond + 30 * kMs, [&] { mix.system->switchTo(3, kT0 + 6 * kSecond); });
    mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
    mix.at(kT0 + 9 * kSecond, [&] { mix.mixer->finish(kT0 + 9 * kSecond); });
    mix.runTo(kT0 + 12 * kSecond);
    const std::vector<int16_t> left = mix.left();
    ASSERT_EQ(left.size(), 8u * kRate);
    auto stretch = [&](int64_t from_s, int64_t to_s) {
        return std::vector<int16_t>(left.begin() + (from_s * kRate), left.begin() + (to_s * kRate));
    };
    const auto first = stretch(0, 1);   // 1 to 2 s: the first stream
    const auto second = stretch(1, 4);  // 2 to 5 s: the second
    const auto none = stretch(4, 5);    // 5 to 6 s: nothing to record
    const auto third = stretch(5, 8);   // 6 to 9 s: the reopened one
    EXPECT_EQ(countedRun(first, 0), first.size());
    EXPECT_EQ(countedRun(second, 0, 20000), second.size());
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](int16_t v) { return v == 0; }));
    EXPECT_EQ(countedRun(third, 0, 10000), third.size());
    EXPECT_NEAR(static_cast<double>(indexNear(third[0], 0, 10000)), 0.0, 2.0)
        << "the reopened stream's first sample where it was captured";
}

// The server skipped cycles for every reader (more than are concealed),
// and the output is switched later: the game's sound leaves the one
// output's monitor and comes on the other's at the same moment, and the
// file has no hole there, whether the new stream lost them too or was
// opened after; the only silence is where they went missing.
TEST(AudioMixer, ASwitchAfterLostSamplesLeavesNoHole) {
    struct Case {
        const char* what;
        bool new_one_lost_them;
    } cases[] = {
        {"both monitors lost them", true},
        {"the new monitor opened after", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mix mix;
        const int64_t lost = frames_at(200 * kMs, kRate);
        const int64_t switch_ns = kT0 + 12 * kSecond;
        const int64_t switch_at = frames_at(switch_ns - kT0, kRate);
        // Stream `id` holds the game's count while it is on it (before the
        // switch for the first, from it for the second) and silence otherwise.
        auto run = [&](uint64_t id, bool loses, bool game_before) {
            int64_t sent = 0;
            bool lost_yet = !loses;
            while (sent < 30 * kRate) {
                if (!lost_yet && sent >= 4 * kRate) {
                    sent += lost;  // captured, never delivered
                    lost_yet = true;
                }
                std::vector<float> batch = countingBatch(sent, kBatch);
                for (int64_t i = 0; i < kBatch; ++i)
                    if ((sent + i < switch_at) != game_before)
                        batch[static_cast<size_t>(2 * i)] = batch[static_cast<size_t>(2 * i + 1)] = 0;
                sent += kBatch;
                const int64_t end = kT0 + ns(sent);
                FakeSoundSource* src = mix.system.get();
                mix.at(end, [src, id, batch = std::move(batch), end]() mutable {
                    src->deliver(id, std::move(batch), end);
                });
            }
        };
        run(1, true, true);
        run(2, c.new_one_lost_them, false);
        mix.system->switchTo(1, kT0);
        mix.at(switch_ns + 30 * kMs, [&] { mix.system->switchTo(2, switch_ns); });
        mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
        mix.at(kT0 + 25 * kSecond, [&] { mix.mixer->finish(kT0 + 25 * kSecond); });
        mix.runTo(kT0 + 28 * kSecond);
        const std::vector<int16_t> left = mix.left();
        ASSERT_GT(left.size(), static_cast<size_t>(20 * kRate));
        std::vector<std::pair<size_t, size_t>> silences;
        for (size_t i = 0; i < left.size(); ++i) {
            size_t j = i;
            while (j < left.size() && left[j] == 0) ++j;
            if (j - i > 16) silences.emplace_back(i, j - i);
            i = j;
        }
        // A resampled count passes through 0 where it wraps, never for long.
        ASSERT_EQ(silences.size(), 1u) << "the last at " << (silences.empty() ? 0 : silences.back().first);
        EXPECT_NEAR(static_cast<double>(silences[0].first), static_cast<double>(3 * kRate), kBatch);
        EXPECT_NEAR(static_cast<double>(silences[0].second), static_cast<double>(lost), kBatch);
        // Across the switch, where it was captured on both sides (within a frame's rounding).
        for (int64_t at : {switch_at - kRate - 100, switch_at - kRate + 100}) {
            const int64_t k = indexNear(left[static_cast<size_t>(at)], at + kRate);
            EXPECT_NEAR(static_cast<double>(k - kRate), static_cast<double>(at), 1.0);
        }
    }
}

// The microphone is added to the system audio where its samples belong
// (with saturation), unless it was muted or held back by push-to-talk at
// that time; held back, its samples are used up all the same.
TEST(AudioMixer, TheMicrophoneIsMixedByTheTimeItsSamplesBelongTo) {
    Mix mix(/*with_mic=*/true);
    Stream sys{mix, *mix.system, 1, kT0};
    while (sys.sent < 12 * kRate) sys.next(kBatch);
    // The microphone's samples all 1000, in pieces of its own size.
    int64_t mic_sent = 0;
    const int64_t mic_base = kT0 + 7 * kMs;
    while (mic_sent < 12 * kRate) {
        const int64_t frames = 480;
        mic_sent += frames;
        const int64_t end = mic_base + ns(mic_sent);
        FakeSoundSource* m = mix.mic.get();
        mix.at(end, [m, frames, end] {
            m->deliver(1, std::vector<float>(static_cast<size_t>(frames) * 2, 1000.0f / 32767.0f), end);
        });
    }
    mix.mic->switchTo(1, kT0);
    mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
    mix.at(kT0 + 3 * kSecond, [&] { mix.mixer->set_muted(true); });
    mix.at(kT0 + 5 * kSecond, [&] { mix.mixer->set_muted(false); });
    mix.at(kT0 + 7 * kSecond, [&] { mix.ptt_held = true; });
    mix.at(kT0 + 8 * kSecond, [&] { mix.ptt_held = false; });
    mix.at(kT0 + 10 * kSecond, [&] { mix.mixer->finish(kT0 + 10 * kSecond); });
    mix.system->switchTo(1, kT0);
    mix.runTo(kT0 + 12 * kSecond);
    const std::vector<int16_t> left = mix.left();
    ASSERT_EQ(left.size(), 9u * kRate);
    EXPECT_TRUE(mix.mixer->microphone_heard());
    // The microphone's share of each sample: the mix less the system audio's count.
    // The system audio's sample at the origin, from where the microphone was muted.
    const auto muted_at = static_cast<size_t>(3 * kRate);
    const int64_t first = indexNear(left[muted_at], kRate + static_cast<int64_t>(muted_at)) -
                          static_cast<int64_t>(muted_at);
    auto mic_at = [&](size_t i) { return left[i] - counted(first + static_cast<int64_t>(i)); };
    struct Span {
        double from_s, to_s;
        int mic;
    } spans[] = {{1, 3, 1000}, {3, 5, 0}, {5, 7, 1000}, {7, 8, 0}, {8, 10, 1000}};
    for (const Span& span : spans) {
        SCOPED_TRACE(testing::Message() << span.from_s << " s to " << span.to_s << " s");
        // Push-to-talk is read as the mix goes on, every 10 ms.
        const auto margin = static_cast<size_t>(span.mic == 0 && span.from_s == 7 ? kRate / 100 : 0);
        const auto a = static_cast<size_t>((span.from_s - 1) * kRate) + margin + 1;
        const auto b = static_cast<size_t>((span.to_s - 1) * kRate) - margin - 1;
        int wrong = 0;
        for (size_t i = a; i < b; ++i) wrong += mic_at(i) != span.mic ? 1 : 0;
        EXPECT_EQ(wrong, 0) << "samples without the microphone's " << span.mic;
    }
}

TEST(AudioMixer, AMicrophoneMutedThroughoutIsNeverHeard) {
    Mix mix(/*with_mic=*/true, /*muted=*/true);
    Stream sys{mix, *mix.system, 1, kT0};
    Stream mic{mix, *mix.mic, 1, kT0, 5000};
    while (sys.sent < 4 * kRate) sys.next(kBatch);
    while (mic.sent < 4 * kRate) mic.next(480);
    mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
    mix.at(kT0 + 3 * kSecond, [&] { mix.mixer->finish(kT0 + 3 * kSecond); });
    mix.system->switchTo(1, kT0);
    mix.mic->switchTo(1, kT0);
    mix.runTo(kT0 + 5 * kSecond);
    const std::vector<int16_t> left = mix.left();
    EXPECT_FALSE(mix.mixer->microphone_heard());
    EXPECT_EQ(countedRun(left, 0), left.size()) << "the system audio alone, exactly";
}

// At the end the mix waits for every source to have given its sound up to
// the end, but no longer than its delay.
TEST(AudioMixer, TheEndWaitsForEverySourceNoLongerThanTheDelay) {
    for (bool comes : {true, false}) {
        SCOPED_TRACE(comes ? "the microphone's last samples come late" : "they never come");
        Mix mix(/*with_mic=*/true);
        Stream sys{mix, *mix.system, 1, kT0};
        Stream mic{mix, *mix.mic, 1, kT0, 20000};
        while (sys.sent < 5 * kRate) sys.next(kBatch);
        while (mic.sent < 39 * kRate / 10) mic.next(480);
        if (comes) {
            // Its last 100 ms before the end, held up until 300 ms after it
            // and handed over together.
            while (mic.sent < 4 * kRate) mic.next(480, kT0 + 4300 * kMs - mic.capturedBy(4 * kRate));
        }
        mix.system->switchTo(1, kT0);
        mix.mic->switchTo(1, kT0);
        const int64_t end = kT0 + 4 * kSecond;
        mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
        mix.at(end, [&] { mix.mixer->finish(end); });
        mix.runTo(end + 250 * kMs);
        EXPECT_FALSE(mix.mixer->ended()) << "it did not wait";
        mix.runTo(end + 350 * kMs);
        EXPECT_EQ(mix.mixer->ended(), comes);
        mix.runTo(end + 3 * kSecond);
        ASSERT_TRUE(mix.mixer->ended());
        const std::vector<int16_t> left = mix.left();
        ASSERT_EQ(left.size(), 3u * kRate);
        // The microphone in its last second before the end, or not.
        const int16_t last = left.back();
        EXPECT_EQ(last > 20000, comes) << last;
    }
}

// A pause leaves its span out of the file, as it does of the picture's time.
TEST(AudioMixer, APauseLeavesItsSpanOut) {
    Mix mix;
    Stream s{mix, *mix.system, 1, kT0};
    while (s.sent < 8 * kRate) s.next(kBatch);
    mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
    mix.at(kT0 + 2 * kSecond, [&] { mix.mixer->pause(kT0 + 2 * kSecond); });
    mix.at(kT0 + 4 * kSecond + 500 * kMs, [&] { mix.mixer->resume(kT0 + 4 * kSecond + 500 * kMs); });
    mix.at(kT0 + 6 * kSecond, [&] { mix.mixer->finish(kT0 + 6 * kSecond); });
    mix.system->switchTo(1, kT0);
    mix.runTo(kT0 + 8 * kSecond);
    const std::vector<int16_t> left = mix.left();
    ASSERT_EQ(left.size(), static_cast<size_t>(kRate) * 5 / 2);  // 5 s less the 2.5 s paused
    const size_t before = countedRun(left, 0);
    EXPECT_EQ(before, static_cast<size_t>(kRate));
    // The sample after the pause is two and a half seconds of the source's on.
    const int64_t step = ((left[before] - left[before - 1]) % kCount + kCount) % kCount;
    EXPECT_EQ(step, (kRate * 5 / 2 + 1) % kCount);
    EXPECT_EQ(countedRun(left, before), left.size() - before);
}

// A failed recording's sources record on until the stop: what they hand
// over after the input closed goes at once, or it would pile up for as long
// as the recording stays unstopped.
TEST(AudioMixer, AfterTheInputClosesNothingPilesUp) {
    Mix mix;
    Stream s{mix, *mix.system, 1, kT0};
    while (s.sent < 60 * kRate) s.next(kBatch);
    mix.at(kT0 + kSecond, [&] { mix.mixer->set_origin(kT0 + kSecond); });
    mix.at(kT0 + 3 * kSecond, [&] { mix.mixer->close_input(); });
    mix.system->switchTo(1, kT0);
    mix.runTo(kT0 + 60 * kSecond);
    EXPECT_LT(mix.mixer->queuedFrames(), static_cast<size_t>(kRate) / 10);
    EXPECT_EQ(mix.left().size(), 2u * kRate);
}

// An encoder that fails is told to whoever owns the mix, whichever call
// failed, once.
TEST(AudioMixer, AnEncoderThatFailsIsToldToTheOwner) {
    enum class Call { Encode, Poll, Drain };
    class FailingEncoder final : public app::encode::IAudioEncoder {
    public:
        explicit FailingEncoder(Call fails) : fails_(fails) {}
        bool initialize(const Config&, std::string&) override { return true; }
        bool encode_pcm(const uint8_t*, size_t, int64_t, std::string& err) override { return ok(Call::Encode, err); }
        bool poll_packets(std::vector<app::encode::EncodedPacket>&, std::string& err) override {
            return ok(Call::Poll, err);
        }
        bool drain_packets(std::vector<app::encode::EncodedPacket>&, std::string& err) override {
            return ok(Call::Drain, err);
        }
        const std::vector<uint8_t>& extradata() const override { return extradata_; }
        int32_t priming_samples() const override { return 0; }
        void shutdown() override {}

    private:
        bool ok(Call call, std::string& err) {
            if (call != fails_) return true;
            err = "the encoder broke";
            return false;
        }
        Call fails_;
        std::vector<uint8_t> extradata_;
    };
    for (Call fails : {Call::Encode, Call::Poll, Call::Drain}) {
        SCOPED_TRACE(static_cast<int>(fails));
        int64_t now = kT0;
        std::vector<std::string> told;
        AudioMixer::Config config;
        config.clock = [&] { return now; };
        config.own_thread = false;
        config.failed = [&](const std::string& error) { told.push_back(error); };
        auto system = std::make_shared<FakeSoundSource>();
        AudioMixer mixer(config, std::make_unique<FailingEncoder>(fails), nullptr);
        mixer.set_system(system);
        system->switchTo(1, kT0);
        mixer.set_origin(kT0);
        for (int64_t sent = 0; sent < 2 * kRate; sent += kBatch) {
            now = kT0 + ns(sent + kBatch);
            system->deliver(1, countingBatch(sent, kBatch), now, now);
            mixer.pump();
        }
        mixer.finish(now);
        // Once: nothing more is encoded after it.
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told.front(), "the encoder broke");
    }
}

}  // namespace
