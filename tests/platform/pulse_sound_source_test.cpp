#include "platform/pulse_sound_source.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/volume.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/pulse_audio.h"
#include "support/audio_modules.h"
#include "support/blocking_probe.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using platform::PulseSoundSource;

// What the client's thread did inside the callbacks the source set: the
// server's events, and its streams' changes of state.
struct CallbackPath {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> allocations{0};
    std::atomic<uint64_t> mutex_locks{0};
    std::atomic<uint64_t> outputs{0};   // events about an output
    std::atomic<uint64_t> defaults{0};  // events about the server's defaults
    std::atomic<uint64_t> failed{0};    // streams the server ended

    void count(const corvanta_test::BlockingCounts& counts) {
        allocations += counts.allocations;
        mutex_locks += counts.mutex_locks;
        ++calls;
    }
};
CallbackPath g_event_path;
CallbackPath g_state_path;

template <typename Fn>
struct Kept {
    Fn fn;
    void* userdata;
};

// Kept for the test's life: a context or stream may outlive its setter.
template <typename Fn>
Kept<Fn>* keep(Fn fn, void* userdata) {
    static std::mutex mutex;
    static std::deque<Kept<Fn>> kept;
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back({fn, userdata});
    return &kept.back();
}

template <typename SetFn>
SetFn library(const char* name) {
    return reinterpret_cast<SetFn>(dlsym(RTLD_NEXT, name));
}

void countedEvent(pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
    auto* cb = static_cast<Kept<pa_context_subscribe_cb_t>*>(userdata);
    g_event_path.count(corvanta_test::countBlocking([&] { cb->fn(c, type, index, cb->userdata); }));
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) ++g_event_path.outputs;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) ++g_event_path.defaults;
}

void countedState(pa_stream* s, void* userdata) {
    auto* cb = static_cast<Kept<pa_stream_notify_cb_t>*>(userdata);
    g_state_path.count(corvanta_test::countBlocking([&] { cb->fn(s, cb->userdata); }));
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) ++g_state_path.failed;
}

}  // namespace

// Stand in for the library's: every server-event and stream-state callback
// a client sets is counted.
extern "C" void pa_context_set_subscribe_callback(pa_context* c, pa_context_subscribe_cb_t cb, void* userdata) {
    static const auto real = library<void (*)(pa_context*, pa_context_subscribe_cb_t, void*)>(
        "pa_context_set_subscribe_callback");
    if (!cb) return real(c, nullptr, nullptr);
    real(c, &countedEvent, keep(cb, userdata));
}

extern "C" void pa_stream_set_state_callback(pa_stream* s, pa_stream_notify_cb_t cb, void* userdata) {
    static const auto real =
        library<void (*)(pa_stream*, pa_stream_notify_cb_t, void*)>("pa_stream_set_state_callback");
    if (!cb) return real(s, nullptr, nullptr);
    real(s, &countedState, keep(cb, userdata));
}

namespace {

// Pulls what the source delivers (as the mix does: a stream becomes the
// sound once it has delivered) until `done`.
bool pullUntil(PulseSoundSource& source, const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::vector<float> samples;
    return corvanta_test::waitFor(
        [&] {
            platform::SoundSource::Delivery delivery;
            while (source.pull(samples, delivery)) {
            }
            return done();
        },
        limit);
}

PulseSoundSource::Config outputsConfig() {
    PulseSoundSource::Config config;
    config.kind = PulseSoundSource::Kind::Outputs;
    config.client_thread = "RtEventsCapture";
    config.follow_queue = "RtEventsFollow";
    config.label = "system audio";
    return config;
}

// `times` changes of an output's volume, without waiting for the server.
void dragVolume(platform::PulseClient& client, const std::string& sink, int times) {
    pa_threaded_mainloop_lock(client.mainloop());
    for (int i = 0; i < times; ++i) {
        pa_cvolume volume;
        pa_cvolume_set(&volume, 2, PA_VOLUME_NORM * static_cast<pa_volume_t>(40 + i % 20) / 100);
        if (pa_operation* op =
                pa_context_set_sink_volume_by_name(client.context(), sink.c_str(), &volume, nullptr, nullptr))
            pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(client.mainloop());
}

PulseSoundSource::Config inputConfig() {
    PulseSoundSource::Config config;
    config.kind = PulseSoundSource::Kind::Input;  // the default input
    config.channels = 1;
    config.client_thread = "QuietCapture";
    config.follow_queue = "QuietFollow";
    config.label = "microphone";
    return config;
}

// Until `kind` ("sink", "source") is `name` on the server, as a session sets it.
bool setDefault(const std::string& kind, const std::string& name, const corvanta_test::TempDir& dir) {
    return corvanta_test::waitFor([&] {
        corvanta_test::run_program("pactl", {"set-default-" + kind, name}, dir);
        std::string now = corvanta_test::run_program("pactl", {"get-default-" + kind}, dir).out;
        while (!now.empty() && (now.back() == '\n' || now.back() == ' ')) now.pop_back();
        return now == name;
    });
}

struct QuietServer {
    QuietServer() { platform::pulse_sound_source_testing::quietServer(true); }
    ~QuietServer() { platform::pulse_sound_source_testing::quietServer(false); }
};

struct HeldEvents {
    HeldEvents() { platform::pulse_sound_source_testing::holdEvents(true); }
    ~HeldEvents() { platform::pulse_sound_source_testing::holdEvents(false); }
};

// The system audio's client runs in real time while samples flow, and the
// server tells it of its outputs as they come, go and change (a volume
// dragged, a device suspended) right then, and ends the monitor of one
// that goes: handing each on to the source's own queue must neither
// allocate nor take a lock there, where a thread of normal priority holding
// that lock would hold the capture up. The source still follows what the
// events tell: a new default output, and back.
TEST(PulseSoundSource, TheClientsThreadHandsServerEventsOnWithoutAllocatingOrLocking) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string speakers = "corvanta_rt_speakers_" + std::to_string(::getpid());
    const std::string headset = "corvanta_rt_headset_" + std::to_string(::getpid());
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + speakers + " rate=48000 channels=2"));
    corvanta_test::DefaultSink first(speakers, dir);

    std::string err;
    auto source = PulseSoundSource::open(outputsConfig(), err);
    ASSERT_TRUE(source) << err;
    ASSERT_TRUE(pullUntil(*source, [&] { return source->current() == speakers; })) << source->current();

    for (CallbackPath* path : {&g_event_path, &g_state_path}) {
        path->calls = 0;
        path->allocations = 0;
        path->mutex_locks = 0;
        path->failed = 0;
    }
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
    {
        // The server's end of the stream reaches the client's thread before
        // the source's own look at the outputs could close it.
        HeldEvents held;
        ASSERT_TRUE(modules.unloadNewest());
        EXPECT_TRUE(corvanta_test::waitFor([] { return g_state_path.failed > 0; }))
            << "the server never ended the monitor of the output that went";
    }
    source->close();

    EXPECT_GE(g_event_path.calls, 5u);
    for (const CallbackPath* path : {&g_event_path, &g_state_path}) {
        const char* which = path == &g_event_path ? "server events" : "stream states";
        EXPECT_EQ(path->allocations, 0u) << which;
        EXPECT_EQ(path->mutex_locks, 0u) << which;
    }
}

}  // namespace

namespace {

// A volume dragged while the source's queue is held up (a busy machine)
// fills the ring the client's thread hands the events over in; the default
// output changed after that does not fit, and is followed all the same.
TEST(PulseSoundSource, AStormOfEventsBeyondTheRingLosesNoDefaultOutput) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    corvanta_test::AudioModules modules(dir);
    const std::string speakers = "corvanta_storm_speakers_" + std::to_string(::getpid());
    const std::string headset = "corvanta_storm_headset_" + std::to_string(::getpid());
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + speakers + " rate=48000 channels=2"));
    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + headset + " rate=48000 channels=2"));
    corvanta_test::DefaultSink first(speakers, dir);
    std::string err;
    auto source = PulseSoundSource::open(outputsConfig(), err);
    ASSERT_TRUE(source) << err;
    ASSERT_TRUE(pullUntil(*source, [&] { return source->current() == speakers; })) << source->current();
    auto storm = platform::PulseClient::connect("RtEventsStorm", err);
    ASSERT_TRUE(storm) << err;

    std::unique_ptr<corvanta_test::DefaultSink> second;
    {
        HeldEvents held;
        const uint64_t before = g_event_path.outputs;
        const uint64_t room = platform::pulse_sound_source_testing::eventRoom();
        // More than the ring holds (and a tick's worth that may have been
        // drained as the hold began). The count is of what the client's
        // thread was handed: a busy server folds many changes into one, so
        // no more is asked for than an overflow needs.
        ASSERT_TRUE(corvanta_test::waitFor([&] {
            if (g_event_path.outputs - before > room + 16) return true;
            dragVolume(*storm, speakers, 64);
            return false;
        })) << g_event_path.outputs - before << " events about the outputs came";
        const uint64_t defaults = g_event_path.defaults;
        second = std::make_unique<corvanta_test::DefaultSink>(headset, dir);
        ASSERT_TRUE(corvanta_test::waitFor([&] { return g_event_path.defaults > defaults; }));
    }
    EXPECT_TRUE(pullUntil(*source, [&] { return source->current() == headset; })) << source->current();
    second.reset();
    source->close();
}

}  // namespace

namespace {

// A source that records nothing keeps looking at the server, whether or not
// the server tells it anything (a server tells in its own order, or not at
// all): the system audio of a server that has only the fallback output it
// offers while it has none (`auto_null`, silence, never the user's output)
// finds the output that comes and is made the default; the default input
// unplugged and plugged back is found again.
TEST(PulseSoundSource, ASourceThatRecordsNothingKeepsLookingWithoutAWordFromTheServer) {
    CORVANTA_REQUIRE_AUDIO();
    corvanta_test::TempDir dir;
    std::vector<std::string> lines;
    if (!corvanta_test::onPipeWire()) lines.push_back("load-module module-always-sink");  // as a desktop's
    corvanta_test::OwnAudioServer server(dir, lines);
    ASSERT_TRUE(server.ready());
    corvanta_test::AudioModules modules(dir);
    const std::string output = "corvanta_quiet_out", feed = "corvanta_quiet_feed", mic = "corvanta_quiet_mic";

    std::string err;
    auto outputs = PulseSoundSource::open(outputsConfig(), err);
    ASSERT_TRUE(outputs) << err;
    pullUntil(*outputs, [] { return false; }, std::chrono::seconds(1));  // a while
    EXPECT_TRUE(outputs->missing());
    EXPECT_EQ(outputs->current(), "") << "the fallback output taken for the user's";
    {
        QuietServer quiet;
        ASSERT_TRUE(modules.load("module-null-sink sink_name=" + output + " rate=48000 channels=2"));
        ASSERT_TRUE(setDefault("sink", output, dir));
        EXPECT_TRUE(pullUntil(*outputs, [&] { return outputs->current() == output; })) << outputs->current();
        EXPECT_FALSE(outputs->missing());
    }
    outputs->close();

    ASSERT_TRUE(modules.load("module-null-sink sink_name=" + feed + " rate=48000 channels=1"));
    ASSERT_TRUE(modules.load("module-sine sink=" + feed + " frequency=440"));
    const std::string remap = "module-remap-source source_name=" + mic + " master=" + feed + ".monitor channels=1";
    ASSERT_TRUE(modules.load(remap));
    ASSERT_TRUE(setDefault("source", mic, dir));
    auto input = PulseSoundSource::open(inputConfig(), err);
    ASSERT_TRUE(input) << err;
    ASSERT_TRUE(pullUntil(*input, [&] { return input->current() == mic; })) << input->current();
    {
        QuietServer quiet;
        ASSERT_TRUE(modules.unloadNewest());  // unplugged: the default is an output's monitor, no input
        EXPECT_TRUE(pullUntil(*input, [&] { return input->missing(); }));
        ASSERT_TRUE(modules.load(remap));
        ASSERT_TRUE(setDefault("source", mic, dir));
        EXPECT_TRUE(pullUntil(*input, [&] { return input->current() == mic; })) << input->current();
        EXPECT_FALSE(input->missing());
    }
    input->close();
}

}  // namespace

