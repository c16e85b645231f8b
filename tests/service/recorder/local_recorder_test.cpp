// The local recorder: its pure pieces in-process, and the mode driven as the
// sibling host drives it, through corvanta-core's stdin and stdout.

#include "service/recorder/local_recorder.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/x11_connection.h"
#include "service/recorder/local_recorder_session.h"
#include "support/audio_analysis.h"
#include "support/child_process.h"
#include "support/mp4_readback.h"
#include "support/run_program.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using corvanta_test::ChildProcess;
using corvanta_test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- pure parts

TEST(LocalRecorderDetail, OperationIdShape) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"0123abcd-4567-89ef-0123-456789abcdef", true},
        {"0123ABCD-4567-89ef-0123-456789abcdef", false},  // upper case
        {"0123abcd-4567-89ef-0123-456789abcde", false},   // 35 characters
        {"0123abcd-4567-89ef-0123-456789abcdef0", false}, // 37 characters
        {"0123abcd_4567-89ef-0123-456789abcdef", false},  // wrong separator
        {"0123abcg-4567-89ef-0123-456789abcdef", false},  // not hexadecimal
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(corvanta::service::local_recorder_detail::isOperationId(c.text), c.ok) << c.text;
}

TEST(LocalRecorderDetail, WindowNumberDigits) {
    using corvanta::service::local_recorder_session_detail::isDecimalDigits;
    EXPECT_TRUE(isDecimalDigits("12345"));
    EXPECT_TRUE(isDecimalDigits("0"));
    for (const char* bad : {"", "12a", "-1", " 12", "1.0", "+3"}) EXPECT_FALSE(isDecimalDigits(bad)) << bad;
}

json startCommand(bool video, bool inputs, bool microphone, int fps = 2) {
    return json{{"command", "start"},
                {"directory", "/tmp/unused"},
                {"window", "1"},
                {"config", {{"fps", fps}, {"video", video}, {"inputs", inputs}, {"microphone", microphone}}},
                {"diagnostics", {{"protocol", 1}, {"operation_id", "0123abcd-4567-89ef-0123-456789abcdef"}}}};
}

TEST(LocalRecorderDiagnostics, ConfigureTurnsOnOnlyForProtocolOneAndAWellFormedId) {
    corvanta::service::LocalRecorderDiagnostics d;
    json command = startCommand(true, false, false);
    d.configure(command);
    EXPECT_TRUE(d.enabled());

    command["diagnostics"]["protocol"] = 2;
    d.configure(command);
    EXPECT_FALSE(d.enabled());

    command = startCommand(true, false, false);
    command["diagnostics"]["operation_id"] = "0123ABCD-4567-89EF-0123-456789ABCDEF";
    d.configure(command);
    EXPECT_FALSE(d.enabled());

    command = startCommand(true, false, false);
    command.erase("diagnostics");
    d.configure(command);
    EXPECT_FALSE(d.enabled());

    command = startCommand(true, false, false);
    command["diagnostics"]["protocol"] = "1";
    EXPECT_THROW(d.configure(command), json::type_error);
}

TEST(LocalRecorderDiagnostics, SummaryWithVideo) {
    corvanta::service::LocalRecorderDiagnostics d;
    d.configure(startCommand(true, true, false, 2));
    json e = d.sample(30000, 60, 12345, "muxed", "x264");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e.dump(),
              R"({"event":"diagnostic","operation_id":"0123abcd-4567-89ef-0123-456789abcdef","protocol":1,)"
              R"("summary":{"bytes":12345,"duration_ms":30000,"encoder":"x264","frame_count":60,)"
              R"("frame_stage":"muxed","inputs":true,"microphone":false,"observed_fps":2.0,)"
              R"("requested_fps":2,"sample_duration_ms":30000,"sample_frames":60,"video":true}})");
    // The next sample measures from this one.
    e = d.sample(40000, 80, 0, "muxed", "x264");
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["summary"]["sample_duration_ms"], 10000);
    EXPECT_EQ(e["summary"]["sample_frames"], 20);
}

TEST(LocalRecorderDiagnostics, RefusedSamplesChangeNothing) {
    corvanta::service::LocalRecorderDiagnostics d;
    d.configure(startCommand(true, false, false));
    ASSERT_FALSE(d.sample(30000, 60, 0, "muxed", "x264").is_null());
    struct Case {
        const char* why;
        uint64_t elapsed, frames, bytes;
    } cases[] = {
        {"same millisecond", 30000, 60, 0},
        {"earlier", 29000, 60, 0},
        {"frames went back", 40000, 59, 0},
        {"over 1000 frames/s", 30001, 60 + 2, 0},
        {"over 7 days", 604800001, 61, 0},
        {"over 2^40 bytes", 40000, 61, 1099511627777ull},
        {"over 2^31 frames", 40000, 2147483648ull, 0},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(d.sample(c.elapsed, c.frames, c.bytes, "muxed", "x264").is_null()) << c.why;
        EXPECT_EQ(d.lastSampleMs(), 30000u) << c.why;
    }
}

TEST(LocalRecorderDiagnostics, WithoutVideoNoFrameMembers) {
    corvanta::service::LocalRecorderDiagnostics d;
    d.configure(startCommand(false, false, true));
    json e = d.sample(1000, 0, 10, "muxed", "x264");
    ASSERT_FALSE(e.is_null());
    EXPECT_FALSE(e["summary"].contains("frame_count"));
    EXPECT_FALSE(e["summary"].contains("observed_fps"));
    EXPECT_EQ(e["summary"]["microphone"], true);
}

// ------------------------------------------------------- the mode, as a host

class RecorderProcess {
public:
    explicit RecorderProcess(const TempDir& home)
        : child_({corvanta_test::builtProgram("corvanta-core").string(), "--brassmoor-recorder"},
                 {"HOME=" + home.str()}) {}

    std::string line(std::chrono::milliseconds timeout = 10s) {
        std::string l;
        if (!child_.readLine(l, timeout)) return "<none>";
        return l;
    }
    json event(std::chrono::milliseconds timeout = 10s) {
        const std::string l = line(timeout);
        return l == "<none>" ? json{{"event", "<none>"}} : json::parse(l);
    }
    void send(const std::string& text) { child_.writeStdin(text); }
    void send(const json& command) { child_.writeStdin(command.dump() + "\n"); }
    void closeInput() { child_.closeStdin(); }
    int exitCode() { return child_.wait(15s); }
    // Ends it as a crash or the kernel would: no clean-up runs.
    int kill() {
        ::kill(child_.pid(), SIGKILL);
        return child_.wait(15s);
    }

private:
    ChildProcess child_;
};

json startIn(const std::filesystem::path& dir, bool video, bool inputs, bool microphone, const std::string& window = "",
             int fps = 2) {
    json c{{"command", "start"},
           {"directory", dir.string()},
           {"config", {{"fps", fps}, {"video", video}, {"inputs", inputs}, {"microphone", microphone}}}};
    if (!window.empty()) c["window"] = window;
    return c;
}

TEST(LocalRecorderMode, ReadyFirstThenStopBeforeStart) {
    TempDir home;
    RecorderProcess p(home);
    EXPECT_EQ(p.line(), R"({"diagnostics":1,"event":"ready","protocol":1})");
    p.send(std::string(R"({"command":"stop"})" "\r\n"));
    EXPECT_EQ(p.line(), R"({"event":"stopped"})");
    EXPECT_EQ(p.line(1s), "<none>");
    EXPECT_EQ(p.exitCode(), 0);
}

TEST(LocalRecorderMode, ProtocolFailuresEndWithOneErrorEvent) {
    struct Case {
        const char* what;
        std::string input;
        std::string message_prefix;
    } cases[] = {
        {"not JSON", "{nope\n", "[json.exception.parse_error"},
        {"empty line", "\n", "[json.exception.parse_error"},
        {"not an object", "[1,2]\n", "[json.exception.type_error"},
        {"no command", "{\"x\":1}\n", "[json.exception.out_of_range"},
        {"numeric command", "{\"command\":7}\n", "[json.exception.type_error"},
        {"unknown command", "{\"command\":\"pause\"}\n", "Unexpected recorder command"},
        {"over 64 KiB buffered", "{\"command\":\"" + std::string(70000, 'x'), "Recorder command too large"},
        // The parser quotes what it read; the event must still be valid UTF-8.
        {"invalid UTF-8 in a string", "{\"command\":\"st\xC3\x28\xFF\"}\n", "[json.exception.parse_error"},
        {"invalid UTF-8 outside strings", "\xFE\xFF{}\n", "[json.exception.parse_error"},
        {"binary bytes", std::string("\x00\x01\x80\xBF\xF8\x88\x80\x80\x80\xED\xA0\x80 \x7F", 14) + "\n",
         "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        RecorderProcess p(home);
        ASSERT_EQ(p.event()["event"], "ready");
        p.send(c.input);
        json e = p.event();
        EXPECT_EQ(e["event"], "error");
        EXPECT_EQ(e.value("message", "").rfind(c.message_prefix, 0), 0u) << e.dump();
        EXPECT_EQ(p.exitCode(), 1);
    }
}

TEST(LocalRecorderMode, HostClosingStdinIsADisconnect) {
    TempDir home;
    RecorderProcess p(home);
    ASSERT_EQ(p.event()["event"], "ready");
    p.closeInput();
    json e = p.event();
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["message"], "Recorder host disconnected");
    EXPECT_EQ(p.exitCode(), 1);
}

TEST(LocalRecorderMode, RefusedStartCommands) {
    TempDir home;
    const auto dir = home / "rec";
    struct Case {
        const char* what;
        json command;
        const char* message;
    } cases[] = {
        {"fps as a float", [&] { auto c = startIn(dir, false, false, true); c["config"]["fps"] = 3.0; return c; }(),
         "FPS must be an integer from 1 to 5"},
        {"fps 0", startIn(dir, false, false, true, "", 0), "FPS must be between 1 and 5"},
        {"fps 6", startIn(dir, false, false, true, "", 6), "FPS must be between 1 and 5"},
        {"no track", startIn(dir, false, false, false), "Choose at least one recording track"},
        {"window with a letter", startIn(dir, false, true, false, "12a"), "Choose an open window"},
        {"empty window", [&] { auto c = startIn(dir, false, true, false); c["window"] = ""; return c; }(),
         "Choose an open window"},
        {"relative directory",
         [&] { auto c = startIn(dir, false, false, true); c["directory"] = "rel/dir"; return c; }(),
         "Recording directory must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecorderProcess p(home);
        ASSERT_EQ(p.event()["event"], "ready");
        p.send(c.command);
        json e = p.event();
        EXPECT_EQ(e["event"], "error");
        EXPECT_EQ(e["message"], c.message);
        EXPECT_EQ(p.exitCode(), 1);
        // Validation comes before anything is created.
        EXPECT_FALSE(std::filesystem::exists(dir));
    }
}

std::vector<uint8_t> readBytes(const std::filesystem::path& path) {
    std::string s = corvanta_test::readFile(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(LocalRecorderMode, MicrophoneOnlyRecordingWithDiagnostics) {
    CORVANTA_REQUIRE_AUDIO();
    TempDir home;
    const auto dir = home / "rec";
    RecorderProcess p(home);
    ASSERT_EQ(p.event()["event"], "ready");
    json start = startIn(dir, false, false, true);
    start["diagnostics"] = {{"protocol", 1}, {"operation_id", "0123abcd-4567-89ef-0123-456789abcdef"}};
    p.send(start);
    ASSERT_EQ(p.event()["event"], "started");
    std::this_thread::sleep_for(1500ms);
    p.send(json{{"command", "stop"}});

    // One final diagnostic (the recording was shorter than 30 s), then stopped.
    json diag = p.event();
    EXPECT_EQ(diag["event"], "diagnostic");
    EXPECT_EQ(diag["summary"]["microphone"], true);
    EXPECT_GT(diag["summary"]["bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(p.event()["event"], "stopped");
    EXPECT_EQ(p.exitCode(), 0);

    json session = json::parse(corvanta_test::readFile(dir / "session.json"));
    EXPECT_EQ(session["format"], "brassmoor-local-recorder-v1");
    EXPECT_EQ(session["state"], "stopped");
    EXPECT_GE(session["durationMs"].get<int64_t>(), 1000);
    EXPECT_EQ(session["timeline"]["tracks"]["microphone"]["file"], "microphone.aac");
    EXPECT_FALSE(session["timeline"]["tracks"].contains("video"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "logs"));
    EXPECT_FALSE(std::filesystem::exists(dir / "video.mp4"));

    // Every frame: 0xFF 0xF1 0x4C and a length field of payload + 7.
    const auto bytes = readBytes(dir / "microphone.aac");
    ASSERT_GT(bytes.size(), 7u);
    size_t pos = 0, frames = 0;
    while (pos + 7 <= bytes.size()) {
        ASSERT_EQ(bytes[pos], 0xFF);
        ASSERT_EQ(bytes[pos + 1], 0xF1);
        ASSERT_EQ(bytes[pos + 2], 0x4C);
        const size_t length = ((bytes[pos + 3] & 0x03u) << 11) | (bytes[pos + 4] << 3) | (bytes[pos + 5] >> 5);
        ASSERT_GT(length, 7u);
        pos += length;
        ++frames;
    }
    EXPECT_EQ(pos, bytes.size());
    EXPECT_GT(frames, 40u);  // about 47 frames per second of 48 kHz audio

    // The microphone is the 440 Hz sine source.
    const corvanta_test::Run pcm = corvanta_test::run_program(
        "ffmpeg", {"-nostdin", "-v", "error", "-i", (dir / "microphone.aac").string(), "-f", "s16le", "-ac", "1",
                   "-ar", "48000", "-"},
        home);
    std::vector<int16_t> samples(pcm.out.size() / 2);
    std::memcpy(samples.data(), pcm.out.data(), samples.size() * 2);
    auto mono = corvanta_test::loudPart(corvanta_test::channelOf(samples, 1, 0), 500);
    ASSERT_GT(mono.size(), 24000u);
    EXPECT_GT(corvanta_test::medianToneShare(mono, 440, 48000, 4800), 0.8);
}

// Starts a recording of inputs only on a test window.
struct InputsRecording {
    TempDir home;
    std::filesystem::path dir = home / "rec";
    corvanta_test::TestWindow window{{"--title", "recorder target", "--width", "300", "--height", "200"}};
    RecorderProcess process{home};

    bool start() {
        if (!window.ready() || process.event()["event"] != "ready") return false;
        process.send(startIn(dir, false, true, false, std::to_string(window.windowId())));
        return process.event()["event"] == "started";
    }
};

TEST(LocalRecorderMode, InputsOnlyRecordsInjectedKeys) {
    CORVANTA_REQUIRE_DISPLAY();
    InputsRecording r;
    ASSERT_TRUE(r.start());
    corvanta_test::X11Injector inject;
    ASSERT_TRUE(inject.ok());
    inject.tap(XK_q);
    inject.tap(XK_w);
    inject.sync();
    std::this_thread::sleep_for(300ms);
    r.process.send(json{{"command", "stop"}});
    EXPECT_EQ(r.process.event()["event"], "stopped");
    EXPECT_EQ(r.process.exitCode(), 0);

    const std::string csv = corvanta_test::readFile(r.dir / "inputs.csv");
    // macOS virtual key codes: Q is 12, W is 13.
    const auto q = csv.find("KEYBOARD,\"[12,true]\""), w = csv.find("KEYBOARD,\"[13,true]\"");
    EXPECT_NE(q, std::string::npos) << csv;
    EXPECT_NE(w, std::string::npos) << csv;
    EXPECT_LT(q, w);

    json session = json::parse(corvanta_test::readFile(r.dir / "session.json"));
    const json& inputs = session["timeline"]["tracks"]["inputs"];
    EXPECT_EQ(inputs["anchor"], "csv-timestamp-is-unix-seconds");
    EXPECT_EQ(inputs["epochUnixUs"].get<int64_t>() / 1000, session["startedAtMs"].get<int64_t>());
}

TEST(LocalRecorderMode, VideoInputsAndMicrophoneTogether) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    TempDir home;
    const auto dir = home / "rec";
    corvanta_test::TestWindow window({"--title", "game", "--width", "320", "--height", "240", "--fps", "30"});
    ASSERT_TRUE(window.ready());
    RecorderProcess p(home);
    ASSERT_EQ(p.event()["event"], "ready");
    p.send(startIn(dir, true, true, true, std::to_string(window.windowId()), 2));
    ASSERT_EQ(p.event()["event"], "started");

    std::this_thread::sleep_for(2000ms);
    corvanta_test::X11Injector inject;
    ASSERT_TRUE(inject.ok());
    inject.tap(XK_e);
    inject.sync();
    std::this_thread::sleep_for(700ms);
    p.send(json{{"command", "stop"}});
    EXPECT_EQ(p.event()["event"], "stopped");
    EXPECT_EQ(p.exitCode(), 0);

    json session = json::parse(corvanta_test::readFile(dir / "session.json"));
    EXPECT_EQ(session["state"], "stopped");
    for (const char* track : {"video", "microphone", "inputs"})
        EXPECT_TRUE(session["timeline"]["tracks"].contains(track)) << track << " " << session.dump();
    EXPECT_EQ(session["timeline"]["tracks"]["video"]["anchor"], "first-screen-frame");
    EXPECT_GT(session["timeline"]["tracks"]["video"]["epochUnixUs"].get<int64_t>(),
              session["startedAtMs"].get<int64_t>() * 1000 - 1000);

    // Video only, at the requested 2 frames/s.
    const auto probe =
        corvanta_test::probe_file((dir / "video.mp4").string(), "stream=codec_type,codec_name,avg_frame_rate", home);
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0].at("codec_type"), "video");
    EXPECT_EQ(probe.streams[0].at("codec_name"), "h264");
    EXPECT_EQ(probe.streams[0].at("avg_frame_rate"), "2/1");
    EXPECT_TRUE(std::filesystem::exists(dir / "video_meta.json"));
    EXPECT_GT(std::filesystem::file_size(dir / "microphone.aac"), 1000u);

    // The key arrived about 2 s after the first frame: frame 3 or later at 2 frames/s.
    const std::string csv = corvanta_test::readFile(dir / "inputs.csv");
    const auto row = csv.find("KEYBOARD,\"[14,true]\"");  // E is 14
    ASSERT_NE(row, std::string::npos) << csv;
    const auto line_start = csv.rfind('\n', row) + 1;
    EXPECT_GE(std::stoul(csv.substr(line_start, csv.find(',', line_start) - line_start)), 3u) << csv;
}

TEST(LocalRecorderMode, ClosedWindowEndsTheRecording) {
    CORVANTA_REQUIRE_DISPLAY();
    InputsRecording r;
    ASSERT_TRUE(r.start());
    r.window.close();
    json e = r.process.event(5s);
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["message"], "The selected window is no longer available. Restore it before recording again.");
    EXPECT_EQ(r.process.exitCode(), 1);
    json session = json::parse(corvanta_test::readFile(r.dir / "session.json"));
    EXPECT_EQ(session["state"], "stopped");
}

// A minimised window is unmapped, not gone: the video goes on through it
// (repeating the last frame) and after it; only destroying the window ends
// the recording.
TEST(LocalRecorderMode, UnmappedWindowKeepsRecordingDestroyedWindowEndsIt) {
    CORVANTA_REQUIRE_DISPLAY();
    TempDir home;
    const auto dir = home / "rec";
    corvanta_test::TestWindow window({"--width", "320", "--height", "240", "--fps", "30"});
    ASSERT_TRUE(window.ready());
    std::string err;
    auto x = platform::X11Connection::open(err);
    ASSERT_TRUE(x) << err;
    RecorderProcess p(home);
    ASSERT_EQ(p.event()["event"], "ready");
    p.send(startIn(dir, true, false, false, std::to_string(window.windowId()), 5));
    ASSERT_EQ(p.event()["event"], "started");
    const auto started = std::chrono::steady_clock::now();

    std::this_thread::sleep_for(1s);
    XUnmapWindow(x->display(), window.windowId());
    XSync(x->display(), False);
    // Longer than two of the recorder's once-a-second window checks.
    EXPECT_EQ(p.line(2500ms), "<none>") << "the recording ended while the window was unmapped";
    XMapWindow(x->display(), window.windowId());
    XSync(x->display(), False);
    EXPECT_EQ(p.line(1500ms), "<none>");

    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    window.close();
    json e = p.event(5s);
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["message"], "The selected window is no longer available. Restore it before recording again.");
    EXPECT_EQ(p.exitCode(), 1);

    // Frames all along, at 5 frames/s: none missing while it was unmapped.
    const corvanta_test::Probe probe = corvanta_test::probe_file(
        (dir / "video.mp4").string(), "stream=nb_read_packets", home);
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_GE(std::stod(probe.streams[0].at("nb_read_packets")), (recorded - 1.0) * 5);
}

int64_t unixUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SIGKILL at several moments of a recording of video at 5 frames/s and the
// microphone: both files open and decode cleanly and hold all of the time
// recorded but at most their last fragment (2 s of video: a key frame every
// 10 frames), and "session.json" is whole.
TEST(LocalRecorderMode, KilledRecordingKeepsAllButTheLastFragment) {
    CORVANTA_REQUIRE_DISPLAY();
    CORVANTA_REQUIRE_AUDIO();
    constexpr double kFragmentS = 2.0;
    // A frame waits in the pipeline for the next one to push it out, and the
    // pacing grid; the microphone's file is written every few buffers.
    constexpr double kSlackS = 0.5;
    corvanta_test::TestWindow window({"--width", "320", "--height", "240", "--fps", "30"});
    ASSERT_TRUE(window.ready());
    for (const auto after : {2500ms, 4700ms, 7300ms}) {
        SCOPED_TRACE(after.count());
        TempDir home;
        const auto dir = home / "rec";
        RecorderProcess p(home);
        ASSERT_EQ(p.event()["event"], "ready");
        p.send(startIn(dir, true, false, true, std::to_string(window.windowId()), 5));
        ASSERT_EQ(p.event()["event"], "started");
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_until(started + after);
        const int64_t killed_at = unixUs();
        EXPECT_EQ(p.kill(), 128 + SIGKILL);

        const json session = json::parse(corvanta_test::readFile(dir / "session.json"));
        EXPECT_EQ(session["state"], "recording");
        const json& tracks = session["timeline"]["tracks"];
        ASSERT_TRUE(tracks.contains("video") && tracks.contains("microphone")) << session.dump();

        const std::string video = (dir / "video.mp4").string();
        const corvanta_test::Run decoded = corvanta_test::decode_file(video, home);
        EXPECT_EQ(decoded.exit_code, 0);
        EXPECT_EQ(decoded.err, "");
        const corvanta_test::Mp4Info info = corvanta_test::readMp4(video);
        ASSERT_TRUE(info.opened);
        ASSERT_NE(info.of(AVMEDIA_TYPE_VIDEO), nullptr);
        const double video_recorded = (killed_at - tracks["video"]["epochUnixUs"].get<int64_t>()) / 1e6;
        EXPECT_GE(info.of(AVMEDIA_TYPE_VIDEO)->seconds(), video_recorded - kFragmentS - kSlackS);

        const std::string mic = (dir / "microphone.aac").string();
        const corvanta_test::Run mic_decoded = corvanta_test::decode_file(mic, home);
        EXPECT_EQ(mic_decoded.exit_code, 0);
        EXPECT_EQ(mic_decoded.err, "");
        const corvanta_test::Mp4Info mic_info = corvanta_test::readMp4(mic);
        ASSERT_TRUE(mic_info.opened);
        ASSERT_NE(mic_info.of(AVMEDIA_TYPE_AUDIO), nullptr);
        const double mic_s = static_cast<double>(mic_info.of(AVMEDIA_TYPE_AUDIO)->pts.size()) * 1024 / 48000;
        const double mic_recorded = (killed_at - tracks["microphone"]["epochUnixUs"].get<int64_t>()) / 1e6;
        // The microphone is mixed on its clock half a second behind (the
        // mix's delay, which a delivery a busy server held up still fits
        // in): a kill loses that much more of it (measured: 0.54 s in all).
        EXPECT_GE(mic_s, mic_recorded - kSlackS - 0.5);
    }
}

TEST(LocalRecorderMode, SecondStartStopsTheFirst) {
    CORVANTA_REQUIRE_DISPLAY();
    InputsRecording r;
    ASSERT_TRUE(r.start());
    r.process.send(startIn(r.dir, false, true, false, std::to_string(r.window.windowId())));
    json e = r.process.event();
    EXPECT_EQ(e["event"], "error");
    EXPECT_EQ(e["message"], "Unexpected recorder command");
    EXPECT_EQ(r.process.exitCode(), 1);
    json session = json::parse(corvanta_test::readFile(r.dir / "session.json"));
    EXPECT_EQ(session["state"], "stopped");
    EXPECT_TRUE(session.contains("durationMs"));
}

TEST(LocalRecorderMode, WindowNotOnScreenIsRefused) {
    CORVANTA_REQUIRE_DISPLAY();
    TempDir home;
    RecorderProcess p(home);
    ASSERT_EQ(p.event()["event"], "ready");
    p.send(startIn(home / "rec", false, true, false, "4000000001"));
    json e = p.event();
    EXPECT_EQ(e["message"], "Open and restore the chosen window before recording");
    EXPECT_EQ(p.exitCode(), 1);
}

}  // namespace
