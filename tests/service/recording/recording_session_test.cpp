// The recording session on stand-ins for the capture, the microphone, the
// keyboard tap and the video encoder, so that each test decides when frames,
// audio and events arrive. The AAC encoder, the MP4 writer and the input
// recorder are the real ones (wrapped to see what they are given).

#include "service/recording/recording_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/encode/aac_encoder.h"
#include "app/encode/encoder_registry.h"
#include "app/input/input_event_recorder.h"
#include "platform/dispatch_queue.h"
#include "platform/pixel_buffer.h"
#include "recording_test_support.h"
#include "service/recording/input_source.h"
#include "service/recording/recording_metadata_enricher.h"
#include "util/fd_io.h"
#include "support/fake_sound_source.h"
#include "support/test_env.h"

namespace corvanta::service {

// The session's internals that the tests look at.
class RecordingSessionTestPeer {
public:
    // Once the sound's thread has done what it can with what it was given.
    static void settle(RecordingSession& s) {
        if (s.audio_mixer) s.audio_mixer->settle();
    }
    // How far behind the clock the sound is mixed.
    static std::chrono::nanoseconds soundDelay(RecordingSession& s) {
        return s.audio_mixer ? s.audio_mixer->delay() : std::chrono::nanoseconds(0);
    }
    static size_t pendingPackets(RecordingSession& s) {
        std::lock_guard<std::mutex> lock(s.state_mutex);
        return s.pending_packets.size();
    }
    static int64_t frameIndex(RecordingSession& s) { return s.video_frame_index.load(); }
    // Writes the sidecar of a recording at `mp4` as stop would.
    static void writeSidecar(RecordingSession& s, const std::string& mp4, int32_t width, int32_t height,
                             int32_t fps, uint64_t received, uint64_t emitted, uint64_t muxed, uint64_t activeNs) {
        s.write_meta_sidecar({mp4, width, height, fps, received, emitted, muxed, activeNs, false, false, {}});
    }
};

}  // namespace corvanta::service

namespace {

using namespace corvanta::service;
using namespace corvanta::service::recording_session_detail;
using app::encode::EncodedPacket;
using app::encode::EncodeFrame;
using app::encode::EncoderSettings;
using app::video::CaptureKind;
using Peer = corvanta::service::RecordingSessionTestPeer;
using recording_test::LogWatch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds a call until the test lets it go.
class Gate {
public:
    void wait() {
        std::unique_lock<std::mutex> lock(m_);
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return entered_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool open_ = false;
};

class FakeCapture;
class FakeTap;
class FakeMic;

// Nanoseconds of this many 48 kHz frames, rounded up, so that the session
// counts exactly that many frames from a whole-frame origin.
int64_t frames_ns(int64_t frames) { return (frames * 1000000000 + 47999) / 48000; }

// Interleaved 16-bit samples as the sources deliver them.
std::vector<float> asFloat(const std::vector<int16_t>& samples) {
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32767.0f;
    return out;
}

// What the stand-ins were asked and how they should answer.
struct Rig {
    std::mutex m;
    std::vector<std::string> calls;

    // Capture
    FakeCapture* capture = nullptr;  // the live one
    int captures_made = 0;
    app::video::VideoCapturerConfig capture_config;
    std::string capture_init_error;   // non-empty: initialize fails with it
    std::string capture_start_error;  // non-empty: start fails with it
    Gate* start_gate = nullptr;
    bool pump_audio = false;  // a thread feeds system audio as the sample queue would
    std::atomic<bool> pump_hard{false};  // ... without pausing between chunks
    bool no_system_audio = false;  // the capture cannot have system audio (no audio server)
    // The steady clock the sound is mixed by: the test moves it. The capture
    // starts at its time then (which it gives as its epoch, 1234 us at
    // first); frames, the system audio and the microphone are on it, each
    // side's samples one after another unless a test says when.
    std::atomic<int64_t> clock_ns{1'234'000};
    uint64_t received = 0, emitted = 0, active_ns = 0;
    int known_width = 0, known_height = 0;  // the frame size the capture tells; 0: it cannot

    // Microphone
    FakeMic* mic = nullptr;
    int mics_made = 0;
    std::string mic_device;

    // Keyboard tap
    FakeTap* tap = nullptr;  // the running one
    int taps_started = 0;

    // Video encoder
    bool no_video_encoder = false;
    bool real_video = false;
    std::string video_init_error;
    int encode_fail_at = -1;   // frame number whose encode fails
    int extradata_after = 0;   // parameter sets once this many frames were encoded; -1: never
    EncoderSettings settings;
    struct Seen {
        int frame_w, frame_h, image_w, image_h;
        std::vector<uint8_t> corner;  // BGRA of the image's bottom-right pixel
    };
    std::vector<Seen> seen;

    // Audio encoder
    std::string audio_init_error;
    Gate* encode_gate = nullptr;  // holds every encode until opened
    std::string audio_encode_error;  // every encode fails with it (set before the start)
    app::encode::IAudioEncoder::Config audio_config;
    std::vector<std::vector<int16_t>> chunks;  // what encode_pcm got, call by call
    size_t audio_packets = 0;

    void log(const std::string& call) {
        std::lock_guard<std::mutex> lock(m);
        calls.push_back(call);
    }
    bool called(const std::string& call) {
        std::lock_guard<std::mutex> lock(m);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    size_t count(const std::string& call) {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
    }
    // Position of a call in the sequence; calls.size() when absent.
    size_t index(const std::string& call) {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
    }
    // The user presses and releases a key (a macOS key code).
    void type(int code);
};

// An image whose pixels carry their own position, or one solid colour.
platform::PixelBufferRef makeImage(int w, int h, bool positions) {
    auto image = platform::PixelBufferRef::adopt(platform::PixelBuffer::create(w, h));
    for (int y = 0; y < h; ++y) {
        uint8_t* row = image->baseAddress() + static_cast<size_t>(y) * image->bytesPerRow();
        for (int x = 0; x < w; ++x) {
            row[4 * x + 0] = positions ? static_cast<uint8_t>(x) : 40;
            row[4 * x + 1] = positions ? static_cast<uint8_t>(y) : 80;
            row[4 * x + 2] = positions ? static_cast<uint8_t>(x >> 8) : 160;
            row[4 * x + 3] = 255;
        }
    }
    return image;
}

class FakeCapture final : public Capture {
public:
    explicit FakeCapture(Rig& rig) : rig_(rig) {
        std::lock_guard<std::mutex> lock(rig_.m);
        rig_.capture = this;
        ++rig_.captures_made;
    }
    ~FakeCapture() override {
        stop();
        std::lock_guard<std::mutex> lock(rig_.m);
        if (rig_.capture == this) rig_.capture = nullptr;
    }
    bool initialize(const app::video::VideoCapturerConfig& config, std::string& err) override {
        rig_.log("capture.initialize");
        rig_.capture_config = config;
        if (!rig_.capture_init_error.empty()) {
            err = rig_.capture_init_error;
            return false;
        }
        return true;
    }
    bool start(app::video::FrameCallback callback, std::string& err) override {
        rig_.log("capture.start");
        if (rig_.start_gate) rig_.start_gate->wait();
        if (!rig_.capture_start_error.empty()) {
            err = rig_.capture_start_error;
            return false;
        }
        frame_ = std::move(callback);
        started_ = true;
        epoch_ns_ = rig_.clock_ns;
        next_ns_ = epoch_ns_;
        queue_ = std::make_shared<platform::DispatchQueue>("com.corvanta.fake.capture");
        if (rig_.capture_config.capture_audio && !rig_.no_system_audio) {
            system_ = std::make_shared<corvanta_test::FakeSoundSource>();
            system_->switchTo(1, 0);
        }
        if (rig_.pump_audio && system_) {
            pumping_ = true;
            pump_ = std::thread([this] {
                std::vector<int16_t> chunk(960, 100);
                while (pumping_) {
                    audio(chunk);
                    if (!rig_.pump_hard) std::this_thread::sleep_for(1ms);
                }
            });
        }
        return true;
    }
    // Like the real one: returns once no callback runs any more.
    void stop() override {
        pumping_ = false;
        if (pump_.joinable()) pump_.join();
        queue_.reset();
        if (started_) rig_.log("capture.stop");
        started_ = false;
    }
    void pause() override { rig_.log("capture.pause"); }
    void resume() override { rig_.log("capture.resume"); }
    int64_t epoch_steady_us() const override { return started_ ? epoch_ns_ / 1000 : 0; }
    void frame_stats(uint64_t& received, uint64_t& emitted, uint64_t& active_ns) const override {
        received = rig_.received;
        emitted = rig_.emitted;
        active_ns = rig_.active_ns;
    }
    bool frame_size(int32_t& width, int32_t& height) const override {
        if (rig_.known_width == 0) return false;
        width = rig_.known_width;
        height = rig_.known_height;
        return true;
    }
    void set_stop_callback(std::function<void(const std::string&)> callback) override { lost_ = std::move(callback); }
    std::shared_ptr<platform::SoundSource> system_audio() const override { return system_; }
    // The source goes away, as the capture's queue would tell.
    void lose(const std::string& why) {
        if (lost_) lost_(why);
    }
    // A task on the capture's own queue throws.
    void throwOnItsQueue(const std::string& what) {
        queue_->async([what] { throw std::runtime_error(what); });
    }

    // What the pacing queue would deliver, once its time has come.
    void frame(int w, int h, int64_t pts, bool positions = false) {
        const int64_t at = epoch_ns_ + pts * 1000000000 / 90000;
        if (rig_.clock_ns < at) rig_.clock_ns = at;
        platform::PixelBufferRef image = makeImage(w, h, positions);
        app::encode::gpu::GpuFrameHandle handle;
        handle.native_texture = image.get();
        app::video::VideoFrameMeta meta{w, h, pts, 0};
        frame_(handle, meta);
    }
    // The system audio (stereo) right after what came before, or from now
    // on: delivered once its last sample has been captured.
    void audio(const std::vector<int16_t>& samples) { audio_at(samples, next_ns_); }
    void audio_at(const std::vector<int16_t>& samples, int64_t first_ns) {
        const int64_t end = first_ns + frames_ns(static_cast<int64_t>(samples.size() / 2));
        if (rig_.clock_ns < end) rig_.clock_ns = end;
        if (system_) system_->deliver(1, asFloat(samples), end);
        next_ns_ = end;
    }
    void audioFromNow() { next_ns_ = std::max<int64_t>(next_ns_, rig_.clock_ns); }
    int64_t nextNs() const { return next_ns_; }

private:
    std::function<void(const std::string&)> lost_;
    Rig& rig_;
    app::video::FrameCallback frame_;
    std::shared_ptr<corvanta_test::FakeSoundSource> system_;
    int64_t epoch_ns_ = 0;
    int64_t next_ns_ = 0;
    bool started_ = false;
    std::atomic<bool> pumping_{false};
    std::thread pump_;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

class FakeMic final : public Microphone {
public:
    explicit FakeMic(Rig& rig) : rig_(rig) { ++rig_.mics_made; }
    ~FakeMic() override {
        std::lock_guard<std::mutex> lock(rig_.m);
        if (rig_.mic == this) rig_.mic = nullptr;
    }
    bool start(int sample_rate, int channels, const std::string& device_uid, std::string& err) override {
        rig_.log("mic.start " + std::to_string(sample_rate) + "x" + std::to_string(channels));
        rig_.mic_device = device_uid;
        if (device_uid == "missing") {
            err = "fake: no input device";
            return false;
        }
        source_ = std::make_shared<corvanta_test::FakeSoundSource>();
        source_->switchTo(1, 0);
        next_ns_ = rig_.clock_ns;
        std::lock_guard<std::mutex> lock(rig_.m);
        rig_.mic = this;
        return true;
    }
    std::shared_ptr<platform::SoundSource> source() const override { return source_; }
    void stop() override { rig_.log("mic.stop"); }
    // Stereo samples right after the ones before, delivered once the last
    // of them has been captured.
    void deliver(const std::vector<int16_t>& samples) {
        const int64_t end = next_ns_ + frames_ns(static_cast<int64_t>(samples.size() / 2));
        if (rig_.clock_ns < end) rig_.clock_ns = end;
        source_->deliver(stream_, asFloat(samples), end);
        next_ns_ = end;
    }
    void fromNow() { next_ns_ = std::max<int64_t>(next_ns_, rig_.clock_ns); }
    int64_t nextNs() const { return next_ns_; }
    // The input goes away (unplugged), and comes back as a new stream.
    void lose() { source_->switchTo(0, rig_.clock_ns); }
    void back() {
        ++stream_;
        fromNow();
        source_->switchTo(stream_, next_ns_);
    }

private:
    Rig& rig_;
    std::shared_ptr<corvanta_test::FakeSoundSource> source_;
    uint64_t stream_ = 1;
    int64_t next_ns_ = 0;
};

class FakeTap final : public InputTap {
public:
    explicit FakeTap(Rig& rig) : rig_(rig) {}
    ~FakeTap() override { stop(); }
    bool start(app::input::InputEventRecorder* recorder, FrameClock clock, std::string& err) override {
        rig_.log("tap.start");
        if (rig_.capture_config.target_id == 666) {
            err = "fake: no input permission";
            return false;
        }
        recorder_ = recorder;
        clock_ = std::move(clock);
        std::lock_guard<std::mutex> lock(rig_.m);
        rig_.tap = this;
        ++rig_.taps_started;
        return true;
    }
    void stop() override {
        std::lock_guard<std::mutex> lock(rig_.m);
        if (rig_.tap != this) return;
        rig_.tap = nullptr;
        rig_.calls.push_back("tap.stop");
    }
    void key(int code) {
        const std::string label = input_source_detail::canonical_kb_label(code);
        recorder_->recordButtonPress(0, label, false, clock_(), code);
        recorder_->recordButtonRelease(0, label, false, clock_(), code);
    }

private:
    Rig& rig_;
    app::input::InputEventRecorder* recorder_ = nullptr;
    FrameClock clock_;
};

void Rig::type(int code) {
    std::lock_guard<std::mutex> lock(m);
    if (tap) tap->key(code);
}

// Fake packets around a fixed parameter-set record, or the real encoder
// underneath; records what it is handed either way.
class SpyVideoEncoder final : public app::encode::IVideoEncoder {
public:
    explicit SpyVideoEncoder(Rig& rig) : rig_(rig) {
        if (rig_.real_video) {
            app::encode::register_builtin_video_encoders();
            real_ = app::encode::create_video_encoder(app::encode::select_default_encoder_id());
        }
    }
    const char* id() const override { return "spy"; }
    app::encode::VideoEncoderCaps caps() const override { return {}; }
    bool initialize(const EncoderSettings& settings, std::string& err) override {
        rig_.log("video.initialize");
        rig_.settings = settings;
        if (!rig_.video_init_error.empty()) {
            err = rig_.video_init_error;
            return false;
        }
        keyint_ = settings.keyframe_interval;
        step_ = 90000 / settings.fps;
        return real_ ? real_->initialize(settings, err) : true;
    }
    bool encode(const EncodeFrame& frame, std::string& err) override {
        auto* image = static_cast<platform::PixelBuffer*>(frame.gpu.native_texture);
        Rig::Seen seen{frame.width, frame.height, image->width(), image->height(), {}};
        const uint8_t* corner = image->baseAddress() + static_cast<size_t>(image->height() - 1) * image->bytesPerRow() +
                                static_cast<size_t>(image->width() - 1) * 4;
        seen.corner.assign(corner, corner + 4);
        {
            std::lock_guard<std::mutex> lock(rig_.m);
            rig_.seen.push_back(seen);
        }
        if (frames_ == rig_.encode_fail_at) {
            err = "fake: encoder lost";
            return false;
        }
        const int n = frames_++;
        if (real_) return real_->encode(frame, err);
        EncodedPacket p;
        p.keyframe = n % keyint_ == 0;
        p.data = {0, 0, 0, 1, static_cast<uint8_t>(p.keyframe ? 0x65 : 0x41)};
        p.pts = p.dts = frame.pts;
        p.duration = step_;
        p.track = 0;
        out_.push_back(std::move(p));
        return true;
    }
    bool poll_packets(std::vector<EncodedPacket>& out, std::string& err, bool flush) override {
        if (real_) return real_->poll_packets(out, err, flush);
        for (auto& p : out_) out.push_back(std::move(p));
        out_.clear();
        return true;
    }
    bool get_extradata(std::vector<uint8_t>& out) const override {
        if (real_) return real_->get_extradata(out);
        if (rig_.extradata_after < 0 || frames_ < rig_.extradata_after || frames_ == 0) return false;
        out = {1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 4, 0x68, 0xee, 0x3c, 0x80};
        return true;
    }
    void shutdown() override {
        if (real_) real_->shutdown();
    }
    bool update_bitrate(int32_t) override { return false; }

private:
    Rig& rig_;
    std::unique_ptr<app::encode::IVideoEncoder> real_;
    int frames_ = 0;
    int keyint_ = 120;
    int64_t step_ = 1500;
    std::vector<EncodedPacket> out_;
};

class SpyAudioEncoder final : public app::encode::IAudioEncoder {
public:
    explicit SpyAudioEncoder(Rig& rig) : rig_(rig) {}
    bool initialize(const Config& config, std::string& err) override {
        rig_.audio_config = config;
        if (!rig_.audio_init_error.empty()) {
            err = rig_.audio_init_error;
            return false;
        }
        return real_.initialize(config, err);
    }
    bool encode_pcm(const uint8_t* data, size_t bytes, int64_t pts, std::string& err) override {
        if (rig_.encode_gate) rig_.encode_gate->wait();
        if (!rig_.audio_encode_error.empty()) {
            err = rig_.audio_encode_error;
            return false;
        }
        const auto* s = reinterpret_cast<const int16_t*>(data);
        {
            std::lock_guard<std::mutex> lock(rig_.m);
            rig_.chunks.emplace_back(s, s + bytes / 2);
        }
        return real_.encode_pcm(data, bytes, pts, err);
    }
    bool poll_packets(std::vector<EncodedPacket>& out, std::string& err) override {
        const size_t before = out.size();
        const bool ok = real_.poll_packets(out, err);
        rig_.audio_packets += out.size() - before;
        return ok;
    }
    bool drain_packets(std::vector<EncodedPacket>& out, std::string& err) override {
        const size_t before = out.size();
        const bool ok = real_.drain_packets(out, err);
        rig_.audio_packets += out.size() - before;
        return ok;
    }
    const std::vector<uint8_t>& extradata() const override { return real_.extradata(); }
    int32_t priming_samples() const override { return real_.priming_samples(); }
    void shutdown() override { real_.shutdown(); }

private:
    Rig& rig_;
    app::encode::AacEncoder real_;
};

class RecordingSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogWatch::text();  // the logger goes to a directory of its own before anything logs
        set_factories_for_testing(fakes());
    }
    Factories fakes() {
        Factories f;
        f.capture = [this] { return std::make_unique<FakeCapture>(rig); };
        f.microphone = [this] { return std::make_unique<FakeMic>(rig); };
        f.input_tap = [this] { return std::make_unique<FakeTap>(rig); };
        f.video_encoder = [this]() -> std::unique_ptr<app::encode::IVideoEncoder> {
            if (rig.no_video_encoder) return nullptr;
            return std::make_unique<SpyVideoEncoder>(rig);
        };
        f.audio_encoder = [this] { return std::make_unique<SpyAudioEncoder>(rig); };
        f.sound_clock = [this] { return rig.clock_ns.load(); };
        return f;
    }
    void TearDown() override {
        session.reset();
        set_factories_for_testing({});
    }

    std::string mp4(const std::string& name = "clip") { return (dir / (name + ".mp4")).string(); }
    std::string sidecar(const std::string& name = "clip") { return (dir / (name + "_meta.json")).string(); }
    std::string csv(const std::string& name = "clip") { return (dir / (name + "_input.csv")).string(); }
    bool start(const std::string& path, uint64_t target = 42) {
        std::string err;
        const bool ok = session->start(path, CaptureKind::Window, target, err);
        last_error = err;
        return ok;
    }
    bool stop() {
        std::string err;
        const bool ok = session->stop(err);
        last_error = err;
        return ok;
    }
    FakeCapture& capture() { return *rig.capture; }
    // System audio from the capture, and the microphone, each once the
    // session's sound has mixed all it was given (the clock moved on by the
    // mix's delay).
    void sound(const std::vector<int16_t>& samples) {
        capture().audio(samples);
        mixAll();
    }
    void voice(const std::vector<int16_t>& samples) { rig.mic->deliver(samples); }
    // Up to the end of what the sources have delivered (and silence
    // further, where the clock had gone already).
    void mixAll() {
        Peer::settle(*session);  // the delay as the sources have made it
        int64_t end = capture().nextNs();
        if (rig.mic) end = std::max(end, rig.mic->nextNs());
        rig.clock_ns = std::max(rig.clock_ns.load(), end + Peer::soundDelay(*session).count());
        Peer::settle(*session);
    }
    void frames(int count, int w = 320, int h = 240, int first = 0, int step = 1500) {
        for (int i = first; i < first + count; ++i) capture().frame(w, h, static_cast<int64_t>(i) * step);
    }
    static std::vector<int16_t> constant(size_t values, int16_t v) { return std::vector<int16_t>(values, v); }
    std::vector<int16_t> allPcm() {
        std::lock_guard<std::mutex> lock(rig.m);
        std::vector<int16_t> all;
        for (const auto& c : rig.chunks) all.insert(all.end(), c.begin(), c.end());
        return all;
    }

    Rig rig;
    corvanta_test::TempDir dir;
    std::unique_ptr<RecordingSession> session = std::make_unique<RecordingSession>();
    std::string last_error;
};

TEST_F(RecordingSessionTest, StartStopAndTheirRefusals) {
    LogWatch log;
    EXPECT_FALSE(stop());
    EXPECT_EQ(last_error, "not recording");
    EXPECT_EQ(session->output_path(), "");
    EXPECT_EQ(session->video_epoch_steady_us(), 0);

    ASSERT_TRUE(start(mp4())) << last_error;
    EXPECT_TRUE(session->is_recording());
    EXPECT_FALSE(session->is_paused());
    EXPECT_EQ(session->video_epoch_steady_us(), 1234);
    EXPECT_TRUE(log.has("mac-record: started -> " + mp4() + " (video+audio)"));
    EXPECT_EQ(rig.capture_config.kind, CaptureKind::Window);
    EXPECT_EQ(rig.capture_config.target_id, 42u);
    EXPECT_EQ(rig.capture_config.fps, 60);
    EXPECT_EQ(rig.capture_config.width, 0);
    EXPECT_TRUE(rig.capture_config.show_cursor);
    EXPECT_TRUE(rig.capture_config.capture_audio);
    EXPECT_EQ(rig.audio_config.bitrate_bps, 160000);

    EXPECT_FALSE(start(mp4("second")));
    EXPECT_EQ(last_error, "already recording");
    EXPECT_EQ(rig.captures_made, 1);
    EXPECT_EQ(session->output_path(), mp4());

    std::this_thread::sleep_for(5ms);
    EXPECT_GE(session->duration_ms(), 5);

    EXPECT_TRUE(stop());
    EXPECT_FALSE(session->is_recording());
    EXPECT_EQ(session->duration_ms(), 0);
    EXPECT_EQ(session->output_path(), mp4());
    EXPECT_EQ(session->video_epoch_steady_us(), 0);
    EXPECT_FALSE(stop());
    EXPECT_EQ(last_error, "not recording");
}

TEST_F(RecordingSessionTest, StopBeforeAnyFrameLeavesOnlyTheInputFile) {
    LogWatch log;
    ASSERT_TRUE(start(mp4())) << last_error;
    EXPECT_TRUE(stop());
    EXPECT_TRUE(log.has("mac-record: stopped with no output (no frames captured?)"));
    EXPECT_TRUE(log.has("mac-record: stopped\n") || log.has("mac-record: stopped"));
    EXPECT_FALSE(fs::exists(mp4()));
    EXPECT_FALSE(fs::exists(sidecar()));
    std::string header;
    EXPECT_TRUE(recording_test::readCsv(csv(), &header).empty());
    EXPECT_EQ(header, "frame_number,timestamp,event_type,event_args");
    // The tap stops before the recorder closes the file.
    EXPECT_LT(rig.index("tap.stop"), rig.calls.size());
}

TEST_F(RecordingSessionTest, InputTapThatCannotStartKeepsTheFile) {
    LogWatch log;
    ASSERT_TRUE(start(mp4(), 666)) << last_error;
    EXPECT_TRUE(log.has("mac-record: input capture disabled: fake: no input permission"));
    session->pause();
    session->resume();
    EXPECT_EQ(rig.count("tap.start"), 1u);  // not tried again at the resume
    EXPECT_TRUE(stop());
    std::vector<std::string> types;
    for (const auto& r : recording_test::readCsv(csv())) types.push_back(r.type);
    EXPECT_EQ(types, (std::vector<std::string>{"VIDEO_PAUSE", "VIDEO_RESUME"}));
}

TEST_F(RecordingSessionTest, FailedStartsChangeNothingOrTearDown) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        const char* error;
        const char* output_path;  // after the failed start
        size_t mic_stops;
    } cases[] = {
        {"no video encoder", [](Rig& r) { r.no_video_encoder = true; },
         "no video encoder available (id='videotoolbox_h264_tex')", "", 0},
        {"capture cannot initialize", [](Rig& r) { r.capture_init_error = "fake: no such window"; },
         "fake: no such window", "", 0},
        {"capture cannot start", [](Rig& r) { r.capture_start_error = "fake: stream refused"; },
         "fake: stream refused", "new", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.calls.clear();
        rig.mics_made = 0;
        rig.no_video_encoder = false;
        rig.capture_init_error.clear();
        rig.capture_start_error.clear();
        c.arrange(rig);
        session = std::make_unique<RecordingSession>();
        RecordingSession::MicSettings mic;
        mic.enabled = true;
        session->set_mic_settings(mic);

        EXPECT_FALSE(start(mp4("new")));
        EXPECT_EQ(last_error, c.error);
        EXPECT_FALSE(session->is_recording());
        EXPECT_EQ(session->output_path(), std::string(c.output_path).empty() ? "" : mp4("new"));
        EXPECT_EQ(rig.count("mic.stop"), c.mic_stops);
        EXPECT_EQ(rig.capture, nullptr);  // nothing left running
        EXPECT_FALSE(stop());
        EXPECT_EQ(last_error, "not recording");
        EXPECT_FALSE(fs::exists(csv("new")));
    }
}

TEST_F(RecordingSessionTest, AacFailureRecordsVideoOnlyWithoutMicrophone) {
    LogWatch log;
    rig.audio_init_error = "fake: no converter";
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    mic.bitrate = 96000;
    session->set_mic_settings(mic);
    ASSERT_TRUE(start(mp4())) << last_error;
    EXPECT_EQ(rig.audio_config.bitrate_bps, 96000);
    EXPECT_TRUE(log.has("mac-record: AAC init failed, recording video-only: fake: no converter"));
    EXPECT_TRUE(log.has("mac-record: started -> " + mp4() + " (video only)"));
    EXPECT_EQ(rig.mics_made, 0);
    EXPECT_FALSE(rig.capture_config.capture_audio);
    frames(3);
    EXPECT_TRUE(log.has("mac-record: muxer opened 320x240\n"));
    EXPECT_TRUE(stop());
    const auto info = recording_test::readMp4(mp4());
    ASSERT_TRUE(info.opened);
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.streams[0].pts.size(), 3u);
}

TEST_F(RecordingSessionTest, MicrophoneThatCannotStartLeavesSystemAudio) {
    LogWatch log;
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    mic.device_uid = "missing";
    session->set_mic_settings(mic);
    ASSERT_TRUE(start(mp4())) << last_error;
    EXPECT_TRUE(log.has("mac-record: mic disabled, system-audio only: fake: no input device"));
    EXPECT_TRUE(log.has("(video+audio)"));
    capture().frame(320, 240, 0);
    sound(constant(2048, 7));
    EXPECT_EQ(allPcm(), constant(2048, 7));
    EXPECT_TRUE(stop());
}

// Without an audio server the capture records no sound: the recording is
// video only, in the log, in the status and in the file, which has no audio
// track (an empty one would claim a length it does not have); nothing waits
// for the microphone either.
TEST_F(RecordingSessionTest, NoSystemAudioMeansAVideoOnlyFile) {
    LogWatch log;
    rig.no_system_audio = true;
    RecordingSession::MicSettings mic;
    mic.enabled = true;
    session->set_mic_settings(mic);
    ASSERT_TRUE(start(mp4())) << last_error;
    EXPECT_TRUE(log.has("recording video only"));
    EXPECT_TRUE(log.has("(video only)"));
    EXPECT_FALSE(log.has("(video+audio)"));
    EXPECT_TRUE(session->is_recording());
    EXPECT_FALSE(session->records_audio());
    EXPECT_EQ(rig.count("mic.stop"), rig.count("mic.start 48000x2"));  // started, then let go
    frames(30);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_TRUE(log.has("mac-record: muxer opened 320x240"));
    EXPECT_FALSE(log.has("+audio"));
    const auto info = recording_test::readMp4(mp4());
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.of(AVMEDIA_TYPE_AUDIO), nullptr);
    ASSERT_NE(info.of(AVMEDIA_TYPE_VIDEO), nullptr);
    EXPECT_EQ(info.of(AVMEDIA_TYPE_VIDEO)->pts.size(), 30u);
}

TEST_F(RecordingSessionTest, LocalVideoAndBitrateSettings) {
    struct Case {
        int local_fps;  // 0: not called
        int kbps;       // 0 or less: left alone
        int fps, bitrate;
        bool audio, input;
    } cases[] = {
        {0, 0, 60, 15000, true, true},  {6, -5, 60, 15000, true, true}, {-1, 8000, 60, 8000, true, true},
        {3, 0, 3, 15000, false, false}, {1, 2500, 1, 2500, false, false}, {5, 0, 5, 15000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.local_fps) + " fps, " + std::to_string(c.kbps) + " kbps");
        session = std::make_unique<RecordingSession>();
        rig.mics_made = 0;
        rig.taps_started = 0;
        LogWatch log;
        RecordingSession::MicSettings mic;
        mic.enabled = true;
        session->set_mic_settings(mic);
        if (c.local_fps != 0) session->configure_local_video(c.local_fps);
        session->set_video_bitrate_kbps(c.kbps);
        fs::remove(csv());
        ASSERT_TRUE(start(mp4())) << last_error;
        // Changes during a recording are refused.
        session->configure_local_video(c.local_fps == 2 ? 4 : 2);
        EXPECT_EQ(rig.capture_config.fps, c.fps);
        EXPECT_EQ(rig.capture_config.capture_audio, c.audio);
        EXPECT_EQ(rig.mics_made, c.audio ? 1 : 0);
        EXPECT_EQ(fs::exists(csv()), c.input);
        EXPECT_EQ(rig.taps_started, c.input ? 1 : 0);
        EXPECT_TRUE(log.has(c.audio ? " (video+audio)" : " (video only)"));
        capture().frame(320, 240, 0);
        EXPECT_EQ(rig.settings.fps, c.fps);
        EXPECT_EQ(rig.settings.bitrate_kbps, c.bitrate);
        EXPECT_EQ(rig.settings.keyframe_interval, 2 * c.fps);
        EXPECT_EQ(rig.settings.b_frames, 0);
        EXPECT_TRUE(stop());
        // Settings stay for later starts of the same object.
        ASSERT_TRUE(start(mp4("again"))) << last_error;
        EXPECT_EQ(rig.capture_config.fps, c.fps);
        EXPECT_TRUE(stop());
    }
}

TEST_F(RecordingSessionTest, FrameIndexFollowsThePtsGrid) {
    struct Case {
        int fps;
        int64_t pts;
        int64_t index;
    } cases[] = {{60, 4500, 3}, {60, 4499, 2}, {5, 36000, 2}, {1, 90000 * 7, 7}, {60, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, pts " + std::to_string(c.pts));
        session = std::make_unique<RecordingSession>();
        if (c.fps <= 5) session->configure_local_video(c.fps);
        ASSERT_TRUE(start(mp4())) << last_error;
        capture().frame(64, 64, c.pts);
        EXPECT_EQ(Peer::frameIndex(*session), c.index);
        EXPECT_TRUE(stop());
    }
}

// Keys typed while paused (the game is not in front) never reach the file.
TEST_F(RecordingSessionTest, PauseStopsInputAndMarksTheFile) {
    ASSERT_TRUE(start(mp4())) << last_error;
    capture().frame(320, 240, 4500);
    rig.type(0);  // A
    session->pause();
    session->pause();
    EXPECT_TRUE(session->is_paused());
    EXPECT_TRUE(session->is_recording());
    const int64_t paused_ms = session->duration_ms();
    rig.type(11);  // B: into another program
    std::this_thread::sleep_for(2ms);
    EXPECT_GE(session->duration_ms(), paused_ms);  // paused time counts
    session->resume();
    session->resume();
    EXPECT_FALSE(session->is_paused());
    rig.type(8);  // C
    EXPECT_TRUE(stop());

    EXPECT_EQ(rig.count("capture.pause"), 1u);
    EXPECT_EQ(rig.count("capture.resume"), 1u);
    EXPECT_EQ(rig.count("tap.start"), 2u);
    EXPECT_LT(rig.index("tap.stop"), rig.index("capture.resume"));

    std::vector<std::string> rows;
    for (const auto& r : recording_test::readCsv(csv())) rows.push_back(std::to_string(r.frame) + " " + r.type + " " + r.args);
    const std::vector<std::string> expected = {
        "3 KEYBOARD [0,true]",
        "3 KEYBOARD [0,false]",
        "3 VIDEO_PAUSE {\"duration_ms\":0,\"phase\":\"paused\",\"reason\":\"pause\",\"source\":\"mac\"}",
        "3 VIDEO_RESUME {\"duration_ms\":0,\"phase\":\"recording\",\"reason\":\"resume\",\"source\":\"mac\"}",
        "3 KEYBOARD [8,true]",
        "3 KEYBOARD [8,false]",
    };
    EXPECT_EQ(rows, expected);

    // Neither does anything on a session that is not recording.
    session = std::make_unique<RecordingSession>();
    rig.calls.clear();
    session->resume();
    session->pause();
    EXPECT_FALSE(session->is_paused());
    EXPECT_TRUE(rig.calls.empty());
}

// The status hook may pause while start is still starting the capture.
TEST_F(RecordingSessionTest, PauseWhileTheCaptureStartsReachesTheCapture) {
    Gate gate;
    rig.start_gate = &gate;
    auto started = std::async(std::launch::async, [&] { return start(mp4()); });
    gate.waitEntered();
    session->pause();  // must not wait for start
    EXPECT_TRUE(session->is_paused());
    gate.open();
    ASSERT_TRUE(started.get()) << last_error;

    EXPECT_EQ(rig.count("capture.pause"), 1u);
    EXPECT_GT(rig.index("capture.pause"), rig.index("capture.start"));
    EXPECT_EQ(rig.taps_started, 0);  // no input while paused
    rig.type(0);

    // The sound of the pause is left out, as the picture is.
    capture().frame(320, 240, 0);
    sound(constant(2048, 5));
    EXPECT_TRUE(allPcm().empty());

    session->resume();
    capture().audioFromNow();
    sound(constant(2048, 5));
    EXPECT_EQ(allPcm(), constant(2048, 5));
    EXPECT_EQ(rig.count("capture.resume"), 1u);
    EXPECT_EQ(rig.taps_started, 1);
    rig.type(8);
    EXPECT_TRUE(stop());

    std::vector<std::string> types;
    for (const auto& r : recording_test::readCsv(csv())) types.push_back(r.type + r.args.substr(0, 4));
    EXPECT_EQ(types, (std::vector<std::string>{"VIDEO_PAUSE{\"du", "VIDEO_RESUME{\"du", "KEYBOARD[8,t",
                                               "KEYBOARD[8,f"}));
}

TEST_F(RecordingSessionTest, StopWhileStartRunsWaitsForIt) {
    Gate gate;
    rig.start_gate = &gate;
    auto started = std::async(std::launch::async, [&] {
        std::string err;
        return session->start(mp4(), CaptureKind::Window, 42, err);
    });
    gate.waitEntered();
    auto stopped = std::async(std::launch::async, [&] {
        std::string err;
        return session->stop(err);
    });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    gate.open();
    EXPECT_TRUE(started.get());
    EXPECT_TRUE(stopped.get());
    EXPECT_FALSE(session->is_recording());
    EXPECT_LT(rig.index("capture.start"), rig.index("capture.stop"));
    EXPECT_EQ(rig.capture, nullptr);
}

// A recording that ends on its own: it stops running, input stops, and the
// session keeps why (the error the status shows) through the stop.
TEST_F(RecordingSessionTest, MediaFailuresStopRecordingAndInput) {
    enum class Mp4 { Writable, Folder, DeviceFull };
    // What happens after the frames.
    enum class Then { Nothing, WindowLost, CaptureThreadThrows };
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        Mp4 mp4;
        int frames;
        bool audio;        // system audio comes with each frame
        Then then;
        const char* log_line;
        bool mp4_written;      // a playable file with this many video packets
        size_t video_packets;
        bool sidecar;          // the metadata sidecar is written at the stop
        const char* stop_line;  // what the stop logs besides; nullptr: nothing more
        ErrorCode code;
        const char* reason;
    } cases[] = {
        {"encoder set-up", [](Rig& r) { r.video_init_error = "fake: no session"; }, Mp4::Writable, 1, false, Then::Nothing,
         "mac-record: video encoder init failed (320x240): fake: no session", false, 0, false,
         "mac-record: stopped with no output (no frames captured?)", ErrorCode::ENCODER_INIT_FAILED,
         "ENCODER_INIT_FAILED: video encoder init failed: fake: no session"},
        {"encode", [](Rig& r) { r.encode_fail_at = 2; }, Mp4::Writable, 3, false, Then::Nothing,
         "mac-record: ENCODER_FAILURE_MIDSESSION: fake: encoder lost", true, 2, true, nullptr,
         ErrorCode::ENCODER_FAILURE_MIDSESSION, "ENCODER_FAILURE_MIDSESSION: fake: encoder lost"},
        // The sound's encoder, at the first sound mixed: the file keeps the picture up to it.
        {"AAC encode", [](Rig& r) { r.audio_encode_error = "fake: converter lost"; }, Mp4::Writable, 3, true,
         Then::Nothing, "mac-record: ENCODER_FAILURE_MIDSESSION: fake: converter lost", true, 1, true, nullptr,
         ErrorCode::ENCODER_FAILURE_MIDSESSION, "ENCODER_FAILURE_MIDSESSION: fake: converter lost"},
        {"MP4 open", [](Rig&) {}, Mp4::Folder, 2, false, Then::Nothing, "mac-record: muxer open failed: cannot open ", false,
         0, false, "mac-record: stopped with no output (no frames captured?)", ErrorCode::MUXER_OPEN_FAILED, nullptr},
        // Both tracks and past the first fragment, so that the writer reaches
        // the file; every write after it is refused.
        {"MP4 write", [](Rig&) {}, Mp4::DeviceFull, 130, true, Then::Nothing,
         "mac-record: write_packet failed: av_interleaved_write_frame failed: ", false, 0, true,
         "mac-record: muxer close failed: ", ErrorCode::MUXER_OPEN_FAILED, nullptr},
        {"window gone", [](Rig&) {}, Mp4::Writable, 3, false, Then::WindowLost,
         "mac-record: capture source lost: window 42 closed", true, 3, true, nullptr, ErrorCode::WINDOW_LOST,
         "WINDOW_LOST: window 42 closed"},
        // An exception escapes a task on a queue the capture made while the
        // recording started (without the guard: std::terminate).
        {"a part's thread throws", [](Rig&) {}, Mp4::Writable, 3, false, Then::CaptureThreadThrows,
         "mac-record: the recording's com.corvanta.fake.capture thread failed (fake: out of buffers); the recording "
         "ends here",
         true, 3, true, nullptr, ErrorCode::ENCODER_FAILURE_MIDSESSION,
         "ENCODER_FAILURE_MIDSESSION: the com.corvanta.fake.capture thread failed: fake: out of buffers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rig.video_init_error.clear();
        rig.encode_fail_at = -1;
        rig.audio_encode_error.clear();
        c.arrange(rig);
        session = std::make_unique<RecordingSession>();
        LogWatch log;
        const std::string path = mp4(c.name);
        if (c.mp4 == Mp4::Folder) fs::create_directories(path);
        if (c.mp4 == Mp4::DeviceFull) fs::create_symlink("/dev/full", path);  // every write: no space left
        ASSERT_TRUE(start(path)) << last_error;
        ASSERT_NE(rig.tap, nullptr);
        EXPECT_FALSE(session->last_terminal_error().has_value());
        for (int i = 0; i < c.frames; ++i) {
            capture().frame(320, 240, int64_t{i} * 1500);
            if (c.audio) sound(constant(1600, 100));
        }
        if (c.then == Then::WindowLost) capture().lose("window 42 closed");
        if (c.then == Then::CaptureThreadThrows) capture().throwOnItsQueue("fake: out of buffers");
        // A failed thread's report reaches the session from a thread of its own.
        EXPECT_TRUE(corvanta_test::waitFor([&] { return !session->is_recording(); }));
        EXPECT_TRUE(log.has(c.log_line));
        EXPECT_FALSE(session->is_recording());  // the failed state
        const auto error = session->last_terminal_error();
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->code, c.code);
        if (c.reason != nullptr) {
            EXPECT_EQ(error->reason, c.reason);
        }
        EXPECT_EQ(error->ui_error.code, std::string(wire_code(c.code)));
        EXPECT_EQ(session->duration_ms(), 0);
        EXPECT_EQ(rig.tap, nullptr);  // input is no longer recorded
        session->pause();
        EXPECT_FALSE(session->is_paused());
        frames(2, 320, 240, 10);  // later frames do nothing

        EXPECT_TRUE(stop());
        ASSERT_TRUE(session->last_terminal_error().has_value());  // until the next start
        EXPECT_EQ(session->last_terminal_error()->code, c.code);
        EXPECT_EQ(fs::is_regular_file(path), c.mp4_written);
        EXPECT_EQ(fs::exists(sidecar(c.name)), c.sidecar);
        if (c.stop_line != nullptr) {
            EXPECT_TRUE(log.has(c.stop_line));
        }
        if (c.mp4_written) {
            const auto info = recording_test::readMp4(path);
            ASSERT_NE(info.of(AVMEDIA_TYPE_VIDEO), nullptr);
            EXPECT_EQ(info.of(AVMEDIA_TYPE_VIDEO)->pts.size(), c.video_packets);
        }
    }
}

// A start after a failure, without stop: the old file is finished first and
// nothing waits forever on the audio callback that keeps coming.
TEST_F(RecordingSessionTest, StartAfterFailureFinishesThePreviousRecording) {
    LogWatch log;
    rig.pump_audio = true;
    rig.encode_fail_at = 3;
    ASSERT_TRUE(start(mp4("first"))) << last_error;
    frames(4);
    EXPECT_FALSE(session->is_recording());

    rig.encode_fail_at = -1;
    rig.pump_hard = true;  // an audio callback is nearly always waiting for the session
    auto restarted = std::async(std::launch::async, [&] { return start(mp4("second")); });
    if (restarted.wait_for(20s) != std::future_status::ready) {
        std::fprintf(stderr, "start after a failure did not return (deadlock)\n");
        std::abort();  // the future's destructor would wait forever
    }
    rig.pump_hard = false;
    ASSERT_TRUE(restarted.get()) << last_error;
    EXPECT_TRUE(log.has("finishing the failed recording"));
    EXPECT_TRUE(fs::exists(sidecar("first")));
    const auto first = recording_test::readMp4(mp4("first"));
    ASSERT_TRUE(first.opened);
    EXPECT_EQ(first.of(AVMEDIA_TYPE_VIDEO)->pts.size(), 3u);
    EXPECT_NE(first.of(AVMEDIA_TYPE_AUDIO), nullptr);

    frames(2);
    EXPECT_TRUE(stop());
    const auto second = recording_test::readMp4(mp4("second"));
    EXPECT_EQ(second.of(AVMEDIA_TYPE_VIDEO)->pts.size(), 2u);
}

// Why a recording ended on its own is told until the next start, which
// clears it even when it fails; a recording that ran until its stop has none.
TEST_F(RecordingSessionTest, TerminalErrorLastsUntilTheNextStart) {
    rig.encode_fail_at = 1;
    ASSERT_TRUE(start(mp4("failing"))) << last_error;
    frames(2);
    ASSERT_TRUE(session->last_terminal_error().has_value());
    EXPECT_TRUE(stop());
    EXPECT_EQ(session->last_terminal_error()->code, ErrorCode::ENCODER_FAILURE_MIDSESSION);

    rig.encode_fail_at = -1;
    rig.capture_start_error = "fake: no stream";
    EXPECT_FALSE(start(mp4("refused")));
    EXPECT_FALSE(session->last_terminal_error().has_value());
    rig.capture_start_error.clear();
    ASSERT_TRUE(start(mp4("fine"))) << last_error;
    frames(2);
    EXPECT_TRUE(stop());
    EXPECT_FALSE(session->last_terminal_error().has_value());
}

class MicMix : public RecordingSessionTest {
protected:
    void SetUp() override {
        RecordingSessionTest::SetUp();
        startWithMicrophone("clip");
        EXPECT_EQ(rig.count("mic.start 48000x2"), 1u);
    }
    void startWithMicrophone(const std::string& name) {
        session = std::make_unique<RecordingSession>();
        RecordingSession::MicSettings mic;
        mic.enabled = true;
        session->set_mic_settings(mic);
        ASSERT_TRUE(start(mp4(name))) << last_error;
        ASSERT_NE(rig.mic, nullptr);
        capture().frame(320, 240, 0);  // the sound's time 0
        encoded_before = allPcm().size();
    }
    // What was encoded since the last call.
    std::vector<int16_t> encodedSince() {
        std::vector<int16_t> all = allPcm();
        std::vector<int16_t> since(all.begin() + static_cast<std::ptrdiff_t>(encoded_before), all.end());
        encoded_before = all.size();
        return since;
    }
    // Both sides go on from now (what lies between is silence).
    void fromNow() {
        capture().audioFromNow();
        rig.mic->fromNow();
    }
    // The last `n` values encoded.
    std::vector<int16_t> last(size_t n) {
        const std::vector<int16_t> all = encodedSince();
        return all.size() < n ? all : std::vector<int16_t>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
    }
    size_t encoded_before = 0;
};

// The microphone's samples are added to the system audio's of the same
// time, with saturation.
TEST_F(MicMix, SaturatingSumOfSamplesOfTheSameTime) {
    voice({10000, -10000, -400, 0, 0, 0, 10, 10});
    sound({30000, -30000, 1000, 5, 7, 7, 0, 0});
    EXPECT_EQ(encodedSince(), (std::vector<int16_t>{32767, -32768, 600, 5, 7, 7, 10, 10}));
}

// Muting (through the settings, as the route does) and push-to-talk act at
// once: the microphone's sound from then on is left out, or put back.
TEST_F(MicMix, MuteAndPushToTalkHoldTheMicrophoneBack) {
    struct Case {
        const char* name;
        bool muted, ptt_enabled, ptt_pressed, mixed;
    } cases[] = {
        {"open", false, false, false, true},
        {"muted", true, false, false, false},
        {"push-to-talk, key up", false, true, false, false},
        {"push-to-talk, key down", false, true, true, true},
        {"muted overrides the key", true, true, true, false},
        {"key down without push-to-talk", false, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSession::MicSettings mic;
        mic.enabled = true;
        mic.muted = c.muted;
        session->set_mic_settings(mic);
        session->ptt_enabled = c.ptt_enabled;
        session->ptt_pressed = c.ptt_pressed;
        Peer::settle(*session);  // the key is read as the mix goes on
        fromNow();
        voice(constant(2048, 300));
        sound(constant(2048, 100));
        EXPECT_EQ(last(2048), constant(2048, c.mixed ? 400 : 100));
        EXPECT_EQ(session->microphone().muted, c.muted);
    }
}

// A microphone that goes away (unplugged): the sound goes on without it, the
// log and the status say so, and it is mixed in again once it is back.
TEST_F(MicMix, AMicrophoneThatGoesAwayIsMissedUntilItIsBack) {
    LogWatch log;
    voice(constant(960, 5));
    sound(constant(960, 100));
    EXPECT_EQ(encodedSince(), constant(960, 105));
    EXPECT_TRUE(session->microphone().mixed);
    rig.mic->lose();
    sound(constant(960, 100));
    EXPECT_EQ(encodedSince(), constant(960, 100));
    EXPECT_TRUE(log.has("the microphone went away; recording the system audio alone"));
    EXPECT_FALSE(session->microphone().mixed) << "the status says what the file holds";
    rig.mic->back();
    capture().audioFromNow();
    voice(constant(960, 7));
    sound(constant(960, 100));
    EXPECT_EQ(last(960), constant(960, 107));
    EXPECT_TRUE(session->microphone().mixed);
    EXPECT_TRUE(log.has("the microphone is back; mixing it in again"));
    EXPECT_TRUE(stop());
}

// At stop, the sound up to the stop waits for the sources' samples of it,
// a little, but not past the mix's delay: a microphone that never gives its
// last samples costs only those.
TEST_F(MicMix, StopWaitsForTheLastSamplesNoLongerThanTheDelay) {
    for (bool delivers : {true, false}) {
        SCOPED_TRACE(delivers ? "they come" : "they never come");
        if (!delivers) startWithMicrophone("never");
        voice(constant(960, 5));
        capture().audio(constant(1920, 100));  // the microphone's second half is to come
        FakeMic* mic = rig.mic;
        std::thread late([&] {
            if (!delivers) return;
            std::this_thread::sleep_for(100ms);
            mic->deliver(constant(960, 7));
        });
        const auto before = std::chrono::steady_clock::now();
        EXPECT_TRUE(stop());
        EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // the delay at most, with slack
        late.join();
        std::vector<int16_t> expected = constant(960, 105);
        const std::vector<int16_t> tail = constant(960, delivers ? 107 : 100);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(encodedSince(), expected);
    }
}

// The input log ends with the video: a key pressed while the stop waits for
// the microphone's last samples came after the end and is not in the file.
TEST_F(MicMix, InputLogEndsBeforeTheStopWaitsForTheMicrophone) {
    rig.type(0);  // A, while recording
    capture().audio(constant(960, 100));  // its microphone is to come
    std::thread stopping([&] { EXPECT_TRUE(stop()); });
    EXPECT_TRUE(corvanta_test::waitFor([&] { return rig.called("tap.stop"); }));
    rig.type(11);  // B, after the stop
    stopping.join();
    std::vector<std::string> rows;
    for (const auto& r : recording_test::readCsv(csv())) rows.push_back(r.type + " " + r.args);
    EXPECT_EQ(rows, (std::vector<std::string>{"KEYBOARD [0,true]", "KEYBOARD [0,false]"}));
}

// What the microphone and the output sound during a pause belongs to no
// sound of the file: it goes on after the resume with what comes then.
TEST_F(MicMix, SoundOfAPauseIsLeftOut) {
    voice(constant(960, 5));
    sound(constant(960, 100));
    EXPECT_EQ(encodedSince(), constant(960, 105));
    session->pause();
    fromNow();
    voice(constant(96000, 9));  // a second while paused
    sound(constant(96000, 100));
    session->resume();
    fromNow();
    voice(constant(960, 7));
    sound(constant(960, 100));
    const std::vector<int16_t> after = encodedSince();
    EXPECT_EQ(std::count(after.begin(), after.end(), int16_t{109}), 0) << "the microphone of the pause";
    EXPECT_EQ(std::count(after.begin(), after.end(), int16_t{100}), 0) << "the output of the pause";
    EXPECT_EQ(std::count(after.begin(), after.end(), int16_t{107}), 960);
}

// The picture and the capture never wait on the sound: while the encoder is
// held up, every frame and every piece of sound is taken at once; nothing is
// lost afterwards.
TEST_F(MicMix, PictureAndCaptureNeverWaitOnTheSound) {
    Gate encoder_gate;
    rig.encode_gate = &encoder_gate;
    voice(constant(960, 5));
    capture().audio(constant(960, 100));
    rig.clock_ns += Peer::soundDelay(*session).count();
    encoder_gate.waitEntered();
    const auto before = std::chrono::steady_clock::now();
    for (int i = 1; i <= 60; ++i) {
        capture().frame(320, 240, int64_t{i} * 1500);
        capture().audio(constant(1600, 100));
        voice(constant(1600, 5));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "frames or audio waited on the sound";
    EXPECT_EQ(rig.seen.size(), 61u);
    encoder_gate.open();
    mixAll();
    const std::vector<int16_t> all = allPcm();
    ASSERT_GE(all.size(), 960u + 60 * 1600);
    EXPECT_EQ(std::vector<int16_t>(all.begin(), all.begin() + 960 + 60 * 1600), constant(960 + 60 * 1600, 105));
}

TEST_F(RecordingSessionTest, PacketsBeforeTheParameterSetsAreWrittenFirstInOrder) {
    LogWatch log;
    rig.extradata_after = 4;
    ASSERT_TRUE(start(mp4())) << last_error;
    capture().frame(320, 240, 0);
    sound(constant(2 * 4096, 9));  // four AAC packets
    frames(2, 320, 240, 1);
    EXPECT_FALSE(fs::exists(mp4()));
    EXPECT_GE(Peer::pendingPackets(*session), 4u);
    const size_t audio_before = rig.audio_packets;
    frames(1, 320, 240, 3);  // parameter sets exist: the MP4 opens
    EXPECT_TRUE(fs::exists(mp4()));
    EXPECT_TRUE(log.has("mac-record: muxer opened 320x240 +audio"));
    EXPECT_EQ(Peer::pendingPackets(*session), 0u);
    EXPECT_TRUE(stop());

    const auto info = recording_test::readMp4(mp4());
    ASSERT_TRUE(info.opened);
    EXPECT_EQ(info.of(AVMEDIA_TYPE_VIDEO)->pts, (std::vector<int64_t>{0, 1500, 3000, 4500}));
    // The video ends at 66.7 ms (3200 samples): the packets sounding up to
    // it, in order, the first holding the encoder's delay, which the file's
    // edit list puts before 0.
    EXPECT_EQ(info.of(AVMEDIA_TYPE_AUDIO)->pts, (std::vector<int64_t>{-1024, 0, 1024, 2048}));
    EXPECT_GE(rig.audio_packets, audio_before);
}

// The audio track ends with the video (within half a packet) however much
// more or less sound came before the stop: where the output gave nothing,
// the track is silence.
TEST_F(RecordingSessionTest, AudioTrackEndsWithTheVideo) {
    struct Case {
        size_t audio_frames;  // stereo frames fed while 30 video frames (0.5 s) come
        int64_t end;          // expected end of the audio track, in samples of the file's time
    } cases[] = {
        {48000 * 6 / 10, 23552},  // 0.6 s: cut to the video's 24000, the nearest packet end
        {48000 * 3 / 10, 23552},  // 0.3 s: and silence after it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.audio_frames);
        session = std::make_unique<RecordingSession>();
        ASSERT_TRUE(start(mp4())) << last_error;
        capture().frame(320, 240, 0);
        sound(constant(c.audio_frames * 2, 500));
        frames(29, 320, 240, 1);
        EXPECT_TRUE(stop());
        const auto info = recording_test::readMp4(mp4());
        ASSERT_TRUE(info.opened);
        const auto* audio = info.of(AVMEDIA_TYPE_AUDIO);
        ASSERT_NE(audio, nullptr);
        EXPECT_EQ(audio->pts.back() + audio->durations.back(), c.end);
        EXPECT_EQ(info.of(AVMEDIA_TYPE_VIDEO)->pts.size(), 30u);
    }
}

TEST_F(RecordingSessionTest, PacketsWaitingForParameterSetsAreBounded) {
    LogWatch log;
    rig.extradata_after = -1;
    // The frames move the sound's clock 25 s on in a moment, and the mixer
    // runs on its own thread: how much silence it would hand over meanwhile
    // is the scheduler's choice. Its packets wait at the encoder instead, so
    // the ones held here are the video's.
    Gate encoder_gate;
    rig.encode_gate = &encoder_gate;
    ASSERT_TRUE(start(mp4())) << last_error;
    size_t peak = 0;
    for (int i = 0; i < 1500; ++i) {
        capture().frame(64, 64, int64_t{1500} * i);
        peak = std::max(peak, Peer::pendingPackets(*session));
    }
    EXPECT_EQ(peak, 1024u);
    EXPECT_TRUE(log.has("holding at most 1024 packets, dropping the oldest"));
    rig.extradata_after = 0;
    capture().frame(64, 64, int64_t{1500} * 1500);
    encoder_gate.open();
    EXPECT_TRUE(stop());
    EXPECT_TRUE(log.has("mac-record: 477 packets were dropped"));

    // Frames 477..1500 were held; the file starts at the first key frame among them (480).
    const auto info = recording_test::readMp4(mp4());
    const auto* video = info.of(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(video, nullptr);
    ASSERT_FALSE(video->key.empty());
    EXPECT_TRUE(video->key.front());
    EXPECT_EQ(video->pts.front(), 480 * 1500);
    EXPECT_EQ(video->pts.size(), 1501u - 480u);
}

TEST_F(RecordingSessionTest, EveryFrameReachesTheEncoderAtTheFirstFramesSize) {
    LogWatch log;
    ASSERT_TRUE(start(mp4())) << last_error;
    capture().frame(1921, 1081, 0, true);
    capture().frame(1921, 1081, 1500, true);
    capture().frame(1280, 720, 3000);   // the window shrank
    capture().frame(1920, 1080, 4500);  // exactly the encoder's size
    EXPECT_TRUE(log.has("mac-record: first frame 1921x1081 -> encoder 1920x1080 @ 60fps, 15000kbps"));
    EXPECT_TRUE(log.has("mac-record: frame 1280x720 differs from the encoder's 1920x1080; scaled to it"));
    EXPECT_EQ(rig.settings.width, 1920);
    EXPECT_EQ(rig.settings.height, 1080);
    ASSERT_EQ(rig.seen.size(), 4u);
    for (const auto& s : rig.seen) {
        EXPECT_EQ(s.frame_w, 1920);
        EXPECT_EQ(s.frame_h, 1080);
        EXPECT_EQ(s.image_w, 1920);
        EXPECT_EQ(s.image_h, 1080);
    }
    // Cropped: the corner pixel is the source's pixel (1919, 1079) unchanged.
    EXPECT_EQ(rig.seen[0].corner, (std::vector<uint8_t>{1919 & 0xFF, 1079 & 0xFF, 1919 >> 8, 255}));
    // Scaled: a solid frame stays solid.
    const std::vector<uint8_t> solid = {40, 80, 160, 255};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(rig.seen[2].corner[i], solid[i], 1) << i;
    EXPECT_TRUE(stop());
}

// A capture that knows its frames' size before the first one gets an encoder
// set up during start, so the first frames do not wait for x264 to start
// (the pacing grid would run on without them).
TEST_F(RecordingSessionTest, EncoderIsReadyBeforeTheFirstFrameWhenTheSizeIsKnown) {
    struct Case {
        int known_width, known_height;
        bool before_capture;
    } cases[] = {{1921, 1081, true}, {0, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.known_width);
        session = std::make_unique<RecordingSession>();
        {
            std::lock_guard<std::mutex> lock(rig.m);
            rig.calls.clear();
        }
        rig.known_width = c.known_width;
        rig.known_height = c.known_height;
        LogWatch log;
        ASSERT_TRUE(start(mp4())) << last_error;
        EXPECT_EQ(rig.called("video.initialize"), c.before_capture);
        if (c.before_capture) {
            EXPECT_LT(rig.index("video.initialize"), rig.index("capture.start"));
        }
        capture().frame(1921, 1081, 0, true);
        capture().frame(1921, 1081, 1500, true);
        EXPECT_EQ(rig.count("video.initialize"), 1u);
        EXPECT_EQ(rig.settings.width, 1920);
        EXPECT_EQ(rig.settings.height, 1080);
        EXPECT_EQ(rig.seen.size(), 2u);
        EXPECT_TRUE(log.has("mac-record: first frame 1921x1081 -> encoder 1920x1080 @ 60fps, 15000kbps"));
        EXPECT_TRUE(stop());
        rig.seen.clear();
    }

    // An encoder that cannot start fails the start, before the capture runs.
    session = std::make_unique<RecordingSession>();
    rig.known_width = 640;
    rig.known_height = 360;
    rig.video_init_error = "fake: no encoder";
    const size_t starts = rig.count("capture.start");
    EXPECT_FALSE(start(mp4("failed")));
    EXPECT_EQ(last_error, "video encoder init failed: fake: no encoder");
    EXPECT_EQ(rig.count("capture.start"), starts);
    EXPECT_FALSE(session->is_recording());
}

TEST_F(RecordingSessionTest, OddFirstFrameMakesAnEvenMp4WithTheRealEncoder) {
    rig.real_video = true;
    session->configure_local_video(5);
    ASSERT_TRUE(start(mp4())) << last_error;
    for (int i = 0; i < 3; ++i) capture().frame(1921, 1081, int64_t{18000} * i, true);
    capture().frame(640, 360, int64_t{18000} * 3);
    EXPECT_TRUE(stop());
    const auto info = recording_test::readMp4(mp4());
    ASSERT_EQ(info.streams.size(), 1u);
    EXPECT_EQ(info.streams[0].codec, AV_CODEC_ID_H264);
    EXPECT_EQ(info.streams[0].width, 1920);
    EXPECT_EQ(info.streams[0].height, 1080);
    EXPECT_EQ(info.streams[0].pts.size(), 4u);
    EXPECT_EQ(session->video_samples_written(), 4u);
}

TEST_F(RecordingSessionTest, SidecarDescribesTheRecording) {
    LogWatch log;
    rig.received = 150;
    rig.emitted = 600;
    rig.active_ns = 10'000'000'000;
    ASSERT_TRUE(start(mp4())) << last_error;
    frames(5, 1280, 720);
    EXPECT_TRUE(stop());

    const std::string text = corvanta_test::readFile(sidecar());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.substr(0, 20), "{\n  \"fps_breakdown\":");
    EXPECT_EQ(text.back(), '}');
    const auto doc = nlohmann::json::parse(text);
    EXPECT_EQ(doc["platform"], "linux");
    EXPECT_EQ(doc["hardware"], collectSafeRecordingHardwareMetadata());
    EXPECT_EQ(doc["media_metrics"], (nlohmann::json{{"duration_seconds", 10.0},
                                                    {"fps_muxed", 0.5},
                                                    {"fps_target", 60},
                                                    {"frame_count_muxed", 5},
                                                    {"height", 720},
                                                    {"width", 1280}}));
    // What the sound track holds: here, no microphone was asked for.
    EXPECT_EQ(doc["sound"]["microphone"], false);
    EXPECT_EQ(doc["sound"]["system_audio"], true);
    // Five muxed frames, 150 from the screen: all five real.
    EXPECT_EQ(doc["fps_breakdown"]["cfr_ratio"], 0.0);
    EXPECT_EQ(doc["fps_breakdown"]["fps_low_detected"], true);
    const size_t warn = log.at("mac-record: fps_breakdown flagged real_avg=0.500000 cfr_ratio=0.000000 "
                               "(observe-only, not aborted)");
    const size_t wrote = log.at("mac-record: wrote " + sidecar());
    EXPECT_NE(warn, std::string::npos);
    EXPECT_NE(wrote, std::string::npos);
    EXPECT_LT(warn, wrote);
}

// A disk slow to take the sidecar (its write and syncs held here) holds up
// only the stop that writes it: the session's other callers (the status
// queries, a pause) are answered meanwhile.
TEST_F(RecordingSessionTest, ASlowSidecarWriteHoldsUpOnlyTheStop) {
    Gate disk;
    Factories f = fakes();
    f.whole_file = [&disk](const std::string& path, const std::string& bytes, std::string& err) {
        disk.wait();
        return util::writeFileWhole(path, bytes, err);
    };
    set_factories_for_testing(std::move(f));
    ASSERT_TRUE(start(mp4())) << last_error;
    frames(5, 1280, 720);
    std::thread stopper([&] { EXPECT_TRUE(stop()); });
    disk.waitEntered();
    auto answered = std::async(std::launch::async, [&] {
        session->is_paused();
        session->is_recording();
        session->output_path();
        session->progress();
        session->pause();
        return true;
    });
    const bool inTime = answered.wait_for(5s) == std::future_status::ready;
    disk.open();
    stopper.join();
    EXPECT_TRUE(inTime) << "the session's state waited for the sidecar's disk";
    answered.wait();
    EXPECT_FALSE(corvanta_test::readFile(sidecar()).empty());
}

TEST_F(RecordingSessionTest, SidecarFlagsAndFailures) {
    struct Case {
        const char* name;
        uint64_t received, emitted, muxed, active_ns;
        int32_t fps;
        bool warn;
    } cases[] = {
        {"mostly repeats", 150, 600, 600, 10'000'000'000, 60, true},
        {"more screen frames than muxed", 700, 600, 600, 10'000'000'000, 60, false},
        {"no active time", 0, 0, 0, 0, 60, false},
        {"local recorder at 5", 45, 50, 50, 10'000'000'000, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch log;
        const std::string path = (dir / "rec.d" / "clip").string();
        fs::create_directories(dir / "rec.d");
        Peer::writeSidecar(*session, path, 1920, 1080, c.fps, c.received, c.emitted, c.muxed, c.active_ns);
        EXPECT_TRUE(log.has("mac-record: wrote " + path + "_meta.json"));
        EXPECT_EQ(log.has("fps_breakdown flagged"), c.warn);
        const auto doc = nlohmann::json::parse(corvanta_test::readFile(path + "_meta.json"));
        EXPECT_EQ(doc["media_metrics"].contains("fps_muxed"), c.active_ns > 0);
    }

    // The sidecar's name is taken by a folder: an error, and no "wrote".
    LogWatch log;
    fs::create_directories(dir / "taken_meta.json");
    Peer::writeSidecar(*session, (dir / "taken.mp4").string(), 64, 64, 60, 1, 1, 1, 1);
    EXPECT_TRUE(log.has("mac-record: failed to write meta sidecar: " + (dir / "taken_meta.json").string()));
    EXPECT_FALSE(log.has("mac-record: wrote"));
}

}  // namespace
