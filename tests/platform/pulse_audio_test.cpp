#include "platform/pulse_audio.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/stream.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/audio_modules.h"
#include "support/blocking_probe.h"
#include "support/realtime_probe.h"
#include "support/test_env.h"
#include "util/util_test_helpers.h"

namespace {

using namespace std::chrono_literals;
using platform::PulseClient;
using platform::PulseRecordStream;

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the client's thread did inside the streams' read callbacks.
struct ReadPath {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> mutex_locks{0};
    std::atomic<int> policy{-1};
};
ReadPath g_read_path;

struct ReadCallback {
    pa_stream_request_cb_t fn;
    void* userdata;
};

void countedRead(pa_stream* s, size_t bytes, void* userdata) {
    auto* cb = static_cast<ReadCallback*>(userdata);
    const auto counts = corvanta_test::countBlocking([&] { cb->fn(s, bytes, cb->userdata); });
    g_read_path.allocations += counts.allocations;
    g_read_path.mutex_locks += counts.mutex_locks;
    g_read_path.policy = corvanta_test::schedulingPolicy();
    ++g_read_path.calls;
}

}  // namespace

// Stands in for the library's: every read callback a stream sets is counted.
extern "C" void pa_stream_set_read_callback(pa_stream* s, pa_stream_request_cb_t cb, void* userdata) {
    using SetFn = void (*)(pa_stream*, pa_stream_request_cb_t, void*);
    static const auto real = reinterpret_cast<SetFn>(dlsym(RTLD_NEXT, "pa_stream_set_read_callback"));
    if (!cb) return real(s, nullptr, nullptr);
    static std::mutex mutex;
    static std::deque<ReadCallback> kept;  // the test's life long: a stream may outlive its setter
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back({cb, userdata});
    real(s, &countedRead, &kept.back());
}

namespace {

// A microphone of the test's own: a pipe source fed in real time with
// samples that count up, so that one out of place or missing shows.
class CountingSource {
public:
    explicit CountingSource(const corvanta_test::TempDir& dir)
        : modules_(dir), name_("corvanta_test_counting_" + std::to_string(::getpid())) {
        const std::string fifo = (dir / "counting.fifo").string();
        if (!modules_.load("module-pipe-source source_name=" + name_ + " file=" + fifo +
                           " format=float32le rate=48000 channels=1"))
            return;
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd_ < 0) return;
        writer_ = std::thread([this] { feed(); });
    }
    ~CountingSource() { stop(); }
    CountingSource(const CountingSource&) = delete;
    CountingSource& operator=(const CountingSource&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& name() const { return name_; }
    // The source goes away.
    void unload() {
        stop();
        modules_.unloadNewest();
    }

    // Where a sample is in the count (which wraps).
    static constexpr uint32_t kWrap = 1u << 20;  // about 22 s: longer than any gap here
    static uint32_t position(float v) { return static_cast<uint32_t>(std::lround(v * kWrap)) % kWrap; }

    // Nothing comes for `length` from now on, as from a device that stops.
    void stall(std::chrono::milliseconds length) { stall_until_ = steadyNs() + length.count() * 1'000'000; }
    // When the sample at `position` had been captured, on the device's own
    // clock (10 ms a block; its writer may wake late, a card's crystal does
    // not): it hands each block over once it is complete, its frames one
    // after another before that. 0 when it was never written.
    int64_t capturedNs(uint32_t position) {
        std::lock_guard<std::mutex> lock(written_mutex_);
        for (const auto& [first, at] : written_)
            if ((position + kWrap - first) % kWrap < kBlock)
                return at - static_cast<int64_t>(kBlock - 1 - (position + kWrap - first) % kWrap) * 1'000'000'000 / 48000;
        return 0;
    }

private:
    static constexpr size_t kBlock = 480;  // 10 ms

    void feed() {
        std::vector<float> block(kBlock);
        uint32_t n = 0;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            if (steadyNs() >= stall_until_) {
                const uint32_t first = n % kWrap;
                for (auto& v : block) v = static_cast<float>(n++ % kWrap) / kWrap;
                const int64_t complete = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             next.time_since_epoch()).count();
                // Whole blocks (under PIPE_BUF) or nothing: the count stays whole.
                if (::write(fd_, block.data(), block.size() * sizeof(float)) < 0) {
                    n -= kBlock;
                } else {
                    std::lock_guard<std::mutex> lock(written_mutex_);
                    written_.emplace_back(first, complete);
                }
            }
            next += 10ms;
            std::this_thread::sleep_until(next);
        }
    }
    void stop() {
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    corvanta_test::AudioModules modules_;
    std::string name_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> stall_until_{0};
    std::mutex written_mutex_;
    std::vector<std::pair<uint32_t, int64_t>> written_;  // each block's first position and when it was written
    std::thread writer_;
};

// Where the count breaks: a sample that does not follow the one before, and
// how many the count skipped there.
struct Break {
    size_t at = 0;
    uint32_t missing = 0;
};

std::vector<Break> breaks(const std::vector<float>& samples) {
    std::vector<Break> out;
    for (size_t i = 1; i < samples.size(); ++i) {
        const uint32_t want = (CountingSource::position(samples[i - 1]) + 1) % CountingSource::kWrap;
        const uint32_t got = CountingSource::position(samples[i]);
        if (got != want) out.push_back({i, (got + CountingSource::kWrap - want) % CountingSource::kWrap});
    }
    return out;
}

std::string describe(const std::vector<Break>& found) {
    std::ostringstream out;
    for (const auto& b : found) out << " " << b.missing << " samples missing before sample " << b.at << ";";
    return out.str();
}

std::string threadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

struct Delivery {
    int64_t end_ns = 0;     // what the stream said
    int64_t handed_ns = 0;  // when the callback had it
    size_t frames = 0;
};

// What a stream handed on, from its callbacks.
struct Received {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<Delivery> deliveries;
    bool on_its_thread = true;  // named after the client, at normal priority

    size_t frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
    void take(const float* s, size_t frames, int64_t end_ns) {
        const int64_t now = steadyNs();
        const bool ours = threadName() == "PulseTestData" && corvanta_test::schedulingPolicy() == SCHED_OTHER;
        std::lock_guard<std::mutex> lock(mutex);
        on_its_thread = on_its_thread && ours;
        deliveries.push_back({end_ns, now, frames});
        samples.insert(samples.end(), s, s + frames);
    }
};

// Deliveries of about 10 ms, as capture asks for (the server's own default is seconds).
PulseRecordStream::Options tenMs() {
    PulseRecordStream::Options options;
    options.fragment_frames = 480;
    return options;
}

std::unique_ptr<PulseClient> connectClient() {
    std::string err;
    auto client = PulseClient::connect("PulseTest", err, /*capture=*/true);
    EXPECT_TRUE(client) << err;
    return client;
}

// A counting source, a client of the server and what a stream of it hands on.
struct CountingRig {
    corvanta_test::TempDir dir;
    CountingSource source{dir};
    std::unique_ptr<PulseClient> client = connectClient();
    Received got;

    bool ok() const { return source.ok() && client; }
};

// The samples come out as the source gave them, none lost or out of place,
// each with the time it reached the client's thread: a consumer held up
// for a while gets what came meanwhile with the times it came, not the time
// it got round to it.
TEST(PulseRecordStream, DeliveriesKeepTheirOrderAndTheTimeTheyArrived) {
    CORVANTA_REQUIRE_AUDIO();
    CountingRig rig;
    ASSERT_TRUE(rig.ok());
    std::atomic<int> calls{0};
    std::atomic<int64_t> stall_end{0};
    std::string err;
    auto stream = PulseRecordStream::open(
        *rig.client, rig.source.name(), 48000, 1, tenMs(),
        [&](const float* s, size_t frames, int64_t end_ns) {
            rig.got.take(s, frames, end_ns);
            if (++calls == 10) {
                std::this_thread::sleep_for(500ms);
                stall_end = steadyNs();
            }
        },
        err);
    ASSERT_TRUE(stream) << err;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return stall_end != 0 && rig.got.frames() >= 48000 * 3 / 2; }));
    stream->close();

    std::lock_guard<std::mutex> lock(rig.got.mutex);
    EXPECT_TRUE(rig.got.on_its_thread);
    const std::vector<Break> found = breaks(rig.got.samples);
    EXPECT_TRUE(found.empty()) << describe(found);
    // Deliveries that were waiting while the callback slept.
    int64_t first = INT64_MAX;
    int64_t last = INT64_MIN;
    for (const auto& d : rig.got.deliveries) {
        EXPECT_LE(d.end_ns, d.handed_ns);
        if (d.handed_ns >= stall_end && d.end_ns < stall_end) {
            first = std::min(first, d.end_ns);
            last = std::max(last, d.end_ns);
        }
    }
    ASSERT_LT(first, last) << "nothing came while the callback slept";
    EXPECT_GE(last - first, 300'000'000) << "the arrival times of half a second of deliveries lie "
                                         << (last - first) / 1'000'000 << " ms apart";
}

// After close() returns no callback runs or will run: closed from another
// thread while one runs, from within one, or the stream let go of from
// within one (its owner going away on the stream's thread).
TEST(PulseRecordStream, CloseStopsTheCallbacksFromAnyThread) {
    CORVANTA_REQUIRE_AUDIO();
    enum class Closer { OtherThread, WithinCallback, DestroyedWithinCallback };
    struct Case {
        const char* name;
        Closer closer;
    } cases[] = {
        {"from another thread", Closer::OtherThread},
        {"from within the callback", Closer::WithinCallback},
        {"destroyed within the callback", Closer::DestroyedWithinCallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connectClient();
        ASSERT_TRUE(client);
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> closed{false};
        std::unique_ptr<PulseRecordStream> stream;
        PulseRecordStream::Options options = tenMs();
        options.corked = true;
        std::string err;
        stream = PulseRecordStream::open(
            *client, "corvanta_sine", 48000, 1, options,
            [&](const float*, size_t, int64_t) {
                inside = true;
                EXPECT_FALSE(closed) << "a callback after close";
                if (++calls == 3 && c.closer != Closer::OtherThread) {
                    if (c.closer == Closer::WithinCallback)
                        stream->close();
                    else
                        stream.reset();
                    closed = true;
                }
                std::this_thread::sleep_for(8ms);
                inside = false;
            },
            err);
        ASSERT_TRUE(stream) << err;
        ASSERT_TRUE(stream->uncork(err)) << err;
        if (c.closer == Closer::OtherThread) {
            ASSERT_TRUE(corvanta_test::waitFor([&] { return calls >= 3 && inside; }));
            stream->close();
            closed = true;
            EXPECT_FALSE(inside) << "close returned while a callback ran";
        } else {
            ASSERT_TRUE(corvanta_test::waitFor([&] { return closed.load(); }));
        }
        const int at_close = calls;
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(calls, at_close);
        if (c.closer != Closer::OtherThread) {
            EXPECT_EQ(at_close, 3);
        }
        stream.reset();
    }
}

// The source going away ends the stream: the end notice comes once, after
// the samples that came before it, on the stream's thread; never after close.
TEST(PulseRecordStream, TheEndComesOnceAfterItsSamplesAndNeverAfterClose) {
    CORVANTA_REQUIRE_AUDIO();
    for (const bool close_first : {false, true}) {
        SCOPED_TRACE(close_first ? "closed first" : "left open");
        CountingRig rig;
        ASSERT_TRUE(rig.ok());
        std::atomic<int> ended{0};
        std::atomic<bool> data_after_end{false};
        std::atomic<bool> ended_on_its_thread{false};
        PulseRecordStream::Options options = tenMs();
        options.pinned = true;
        options.ended = [&](int error) {
            EXPECT_NE(std::string(PulseRecordStream::errorText(error)), "");
            ended_on_its_thread = threadName() == "PulseTestData";
            ++ended;
        };
        std::string err;
        auto stream = PulseRecordStream::open(
            *rig.client, rig.source.name(), 48000, 1, options,
            [&](const float* s, size_t frames, int64_t end_ns) {
                if (ended) data_after_end = true;
                rig.got.take(s, frames, end_ns);
            },
            err);
        ASSERT_TRUE(stream) << err;
        ASSERT_TRUE(corvanta_test::waitFor([&] { return rig.got.frames() >= 4800; }));
        if (close_first) stream->close();
        rig.source.unload();
        if (close_first) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(ended, 0);
        } else {
            ASSERT_TRUE(corvanta_test::waitFor([&] { return ended > 0; }, 10s));
            std::this_thread::sleep_for(300ms);
            EXPECT_EQ(ended, 1);
            EXPECT_TRUE(ended_on_its_thread);
            EXPECT_FALSE(data_after_end);
        }
        stream.reset();
    }
}

// Each delivery's stamp says by when its last frame had been captured, on
// either server and after the device stalled: never before that (a timing
// reply from before a stall says nothing of what comes after it), never
// after the delivery arrived. Where the server counts the stream's samples
// (PulseAudio) the stamp is its count, within the device's 10 ms blocks and
// a scheduler's wake-up of the capture; pipewire-pulse counts none, and
// its pipe source keeps what it is fed for a while of its own that it
// reports to nobody, so there the arrival bounds it.
TEST(PulseRecordStream, EachStampSaysWhenItsSamplesWereCaptured) {
    CORVANTA_REQUIRE_AUDIO();
    CountingRig rig;
    ASSERT_TRUE(rig.ok());
    std::string err;
    auto stream = PulseRecordStream::open(
        *rig.client, rig.source.name(), 48000, 1, tenMs(),
        [&](const float* s, size_t frames, int64_t end_ns) { rig.got.take(s, frames, end_ns); }, err);
    ASSERT_TRUE(stream) << err;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return rig.got.frames() >= 48000 * 3 / 2; }));
    const int64_t stalled = steadyNs();
    rig.source.stall(700ms);
    ASSERT_TRUE(corvanta_test::waitFor([&] { return rig.got.frames() >= 48000 * 3; }));
    stream->close();

    std::lock_guard<std::mutex> lock(rig.got.mutex);
    size_t at = 0, judged = 0, after_stall = 0;
    int64_t latest = INT64_MIN, earliest = INT64_MAX;
    for (const auto& d : rig.got.deliveries) {
        at += d.frames;
        // (PipeWire's pipe source hands over silence while nothing comes.)
        const float last = rig.got.samples[at - 1];
        const int64_t captured = last == 0.0f ? 0 : rig.source.capturedNs(CountingSource::position(last));
        if (captured == 0) continue;
        // The end of its last frame.
        const int64_t truth = captured + 1'000'000'000 / 48000;
        ++judged;
        if (captured > stalled) ++after_stall;
        EXPECT_GE(d.end_ns, truth - 1'000'000) << "a delivery stamped before it was captured, "
                                               << (truth - d.end_ns) / 1e6 << " ms";
        EXPECT_LE(d.end_ns, d.handed_ns);
        latest = std::max(latest, d.end_ns - truth);
        earliest = std::min(earliest, d.end_ns - truth);
    }
    ASSERT_GT(judged, 100u);
    ASSERT_GT(after_stall, 50u) << "too little came after the stall";
    std::printf("stamps %.1f to %.1f ms after the capture\n", earliest / 1e6, latest / 1e6);
    if (!rig.client->onPipeWire()) {
        EXPECT_LE(latest, 15'000'000) << "the server's count put a delivery " << latest / 1e6 << " ms late";
    }
}

// An output holds what it renders before playing it (a pipe sink a third of
// a second), and its monitor's samples are stamped with when it plays them
// from the very first delivery on: one stamped by its arrival before the
// server's first timing reply would lie early by all the output holds, and
// a clock anchored there takes the rest for that much sound lost.
TEST(PulseRecordStream, AMonitorIsPlacedByTheServerFromItsFirstDelivery) {
    CORVANTA_REQUIRE_AUDIO();
    auto client = connectClient();
    ASSERT_TRUE(client);
    if (client->onPipeWire()) GTEST_SKIP() << "pipewire-pulse reports no timing to place a monitor by";
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    corvanta_test::DrainedPipeSink sink(modules, dir, 0);
    ASSERT_TRUE(sink.ready());
    ASSERT_TRUE(modules.load("module-sine sink=" + sink.name() + " frequency=440"));
    std::this_thread::sleep_for(500ms);  // it plays, and its pipe is full
    PulseRecordStream::Options options;
    options.fragment_frames = platform::kSystemAudioFragmentFrames;
    options.monitor = true;
    std::string err;
    auto stream = PulseRecordStream::open(*client, sink.name() + ".monitor", 48000, 1, options, nullptr, err);
    ASSERT_TRUE(stream) << err;
    struct Got {
        size_t frames;
        platform::AudioRing::Stamp stamp;
    };
    std::vector<Got> got;
    std::vector<float> samples;
    const auto until = std::chrono::steady_clock::now() + 1500ms;
    while (std::chrono::steady_clock::now() < until) {
        size_t frames = 0;
        platform::AudioRing::Stamp stamp;
        while (stream->pull(samples, frames, stamp)) got.push_back({frames, stamp});
        std::this_thread::sleep_for(5ms);
    }
    stream->close();
    ASSERT_GT(got.size(), 20u);

    // Each delivery where the first one's stamp and the count put it, and
    // played well after it arrived.
    int64_t counted = 0, least_ahead = INT64_MAX, most_off = 0;
    for (const Got& g : got) {
        counted += static_cast<int64_t>(g.frames);
        const int64_t by_count =
            got[0].stamp.end_ns + (counted - static_cast<int64_t>(got[0].frames)) * 1'000'000'000 / 48000;
        least_ahead = std::min(least_ahead, g.stamp.end_ns - g.stamp.arrival_ns);
        if (std::llabs(g.stamp.end_ns - by_count) > std::llabs(most_off)) most_off = g.stamp.end_ns - by_count;
    }
    EXPECT_GE(least_ahead, 100'000'000) << "a delivery stamped " << least_ahead / 1e6 << " ms after it arrived";
    EXPECT_LE(std::llabs(most_off), 15'000'000) << "a delivery " << most_off / 1e6 << " ms off the first one's count";
    std::printf("first stamp %.1f ms after its arrival\n",
                static_cast<double>(got[0].stamp.end_ns - got[0].stamp.arrival_ns) / 1e6);
}

// The client's thread, real-time where the system allows it, only copies
// the samples in: it neither allocates nor takes a lock that a normal thread
// may hold, whatever the stream's callback does on its own thread.
TEST(PulseRecordStream, TheRealTimeThreadNeitherAllocatesNorLocks) {
    CORVANTA_REQUIRE_AUDIO();
    {
        // The probe sees what handing samples on through a queue would do.
        std::mutex m;
        const auto counts = corvanta_test::countBlocking([&] {
            std::lock_guard<std::mutex> lock(m);
            auto copy = std::make_shared<std::vector<float>>(1024);
            EXPECT_EQ(copy->size(), 1024u);
        });
        ASSERT_GE(counts.allocations, 1u);
        ASSERT_GE(counts.mutex_locks, 1u);
    }
    const bool may_realtime = corvanta_test::realtimeAllowed();
    auto client = connectClient();
    ASSERT_TRUE(client);
    g_read_path.calls = 0;
    g_read_path.allocations = 0;
    g_read_path.mutex_locks = 0;
    std::mutex m;
    std::vector<std::vector<float>> kept;
    std::string err;
    PulseRecordStream::Options options;
    options.fragment_frames = 1024;
    auto stream = PulseRecordStream::open(
        *client, "corvanta_sine", 48000, 1, options,
        [&](const float* s, size_t frames, int64_t) {
            std::lock_guard<std::mutex> lock(m);
            kept.emplace_back(s, s + frames);
        },
        err);
    ASSERT_TRUE(stream) << err;
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        std::lock_guard<std::mutex> lock(m);
        return kept.size() >= 30;
    }));
    stream->close();
    EXPECT_GE(g_read_path.calls, 30u);
    EXPECT_EQ(g_read_path.allocations, 0u);
    EXPECT_EQ(g_read_path.mutex_locks, 0u);
    EXPECT_EQ(g_read_path.policy, may_realtime ? SCHED_FIFO : SCHED_OTHER);
}

// A consumer held up longer than the ring holds keeps the oldest samples;
// the newest are dropped, and its own thread says how many in the log.
TEST(PulseRecordStream, AConsumerStalledForSecondsLosesTheNewestAndTheLogSaysHowMany) {
    CORVANTA_REQUIRE_AUDIO();
    util_test::processLogger();  // before anything logs: the lines go to a private file
    CountingRig rig;
    ASSERT_TRUE(rig.ok());
    std::atomic<bool> stalled{false};
    std::string err;
    auto stream = PulseRecordStream::open(
        *rig.client, rig.source.name(), 48000, 1, tenMs(),
        [&](const float* s, size_t frames, int64_t end_ns) {
            rig.got.take(s, frames, end_ns);
            if (!stalled.exchange(true)) std::this_thread::sleep_for(4500ms);
        },
        err);
    ASSERT_TRUE(stream) << err;
    // The ring's three seconds, then half a second more after the stall.
    ASSERT_TRUE(corvanta_test::waitFor([&] { return rig.got.frames() >= 48000 * 7 / 2; }));
    stream->close();

    std::lock_guard<std::mutex> lock(rig.got.mutex);
    const std::vector<Break> found = breaks(rig.got.samples);
    ASSERT_EQ(found.size(), 1u) << "one stretch is missing:" << describe(found);
    EXPECT_GE(found[0].at, 48000u * 29 / 10) << "what the ring held came out";
    const uint32_t missing = found[0].missing;
    EXPECT_GT(missing, 48000u * 3 / 10);

    std::istringstream log(util_test::processLogText());
    int lines = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("audio.capture.dropped") == std::string::npos) continue;
        ++lines;
        EXPECT_NE(line.find(":PulseTestData]"), std::string::npos) << line;
        EXPECT_NE(line.find("\"frames\":\"" + std::to_string(missing) + "\""), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1);
}

}  // namespace
