#include "platform/pulse_sound_source.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/subscribe.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/audio_modules.h"
#include "support/blocking_probe.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using platform::PulseSoundSource;

// What the client's thread did inside the server-event callbacks.
struct EventPath {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> mutex_locks{0};
};
EventPath g_event_path;

struct SubscribeCallback {
    pa_context_subscribe_cb_t fn;
    void* userdata;
};

void countedEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* cb = static_cast<SubscribeCallback*>(userdata);
    const auto counts = corvanta_test::countBlocking([&] { cb->fn(c, type, index, cb->userdata); });
    g_event_path.allocations += counts.allocations;
    g_event_path.mutex_locks += counts.mutex_locks;
    ++g_event_path.calls;
}

}  // namespace

// Stands in for the library's: every server-event callback a client sets is counted.
extern "C" void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb, void* userdata) {
    using SetFn = void (*)(pa_context*, pa_context_subscribe_cb_t, void*);
    static const auto real = reinterpret_cast<SetFn>(dlsym(RTLD_NEXT, "pa_context_set_subscribe_callback"));
    if (!cb) return real(c, nullptr, nullptr);
    static std::mutex mutex;
    static std::deque<SubscribeCallback> kept;  // the test's life long: a context may outlive its setter
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back({cb, userdata});
    real(c, &countedEvent, &kept.back());
}

namespace {

// Pulls what the source delivers (as the mix does: a stream becomes the
// sound once it has delivered) until `done`.
bool pullUntil(PulseSoundSource& source, const std::function<bool()>& done) {
    std::vector<float> samples;
    return corvanta_test::waitFor([&] {
        platform::SoundSource::Delivery delivery;
        while (source.pull(samples, delivery)) {
        }
        return done();
    });
}

// The system audio's client runs in real time while samples flow, and the
// server tells it of its outputs as they come, go and change (a volume
// dragged, a device suspended) right then: handing each on to the source's
// own queue must neither allocate nor take a lock there, where a thread of
// normal priority holding that lock would hold the capture up. The source
// still follows what the events tell: a new default output, and back.
TEST(PulseSoundSource, TheClientsThreadHandsServerEventsOnWithoutAllocatingOrLocking) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string speakers = "corvanta_rt_speakers_" + std::to_string(::getpid());
    const std::string headset = "corvanta_rt_headset_" + std::to_string(::getpid());
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + speakers + " rate=48000 channels=2"));
    corvanta_test::DefaultSink first(speakers, dir);

    PulseSoundSource::Config config;
    config.kind = PulseSoundSource::Kind::Outputs;
    config.client_thread = "RtEventsCapture";
    config.follow_queue = "RtEventsFollow";
    config.label = "system audio";
    std::string err;
    auto source = PulseSoundSource::open(config, err);
    ASSERT_TRUE(source) << err;
    ASSERT_TRUE(pullUntil(*source, [&] { return source->current() == speakers; })) << source->current();

    g_event_path.calls = 0;
    g_event_path.allocations = 0;
    g_event_path.mutex_locks = 0;
    // An output comes, the default moves to it and back, volumes change,
    // and it goes: every kind of event the source hears.
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + headset + " rate=48000 channels=2"));
    {
        corvanta_test::DefaultSink second(headset, dir);
        for (const char* volume : {"40%", "70%", "55%"}) {
            corvanta_test::run_program("pactl", {"set-sink-volume", headset, volume}, dir);
            corvanta_test::run_program("pactl", {"set-sink-volume", speakers, volume}, dir);
        }
        EXPECT_TRUE(pullUntil(*source, [&] { return source->current() == headset; })) << source->current();
    }
    EXPECT_TRUE(pullUntil(*source, [&] { return source->current() == speakers; })) << source->current();
    ASSERT_TRUE(modules.unloadNewest());
    source->close();

    EXPECT_GE(g_event_path.calls, 5u);
    EXPECT_EQ(g_event_path.allocations, 0u);
    EXPECT_EQ(g_event_path.mutex_locks, 0u);
}

}  // namespace
