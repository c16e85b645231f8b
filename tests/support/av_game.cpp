// A game for the recording tests, with a picture and sound whose timing can
// be measured in what was recorded:
// - one X window whose picture changes every frame (a counter in its corner,
//   a sweeping bar) and shows white for 100 ms once a period (a flash);
// - the game's sound in the default output: a steady 1000 Hz tone, and a
//   3000 Hz burst of 100 ms that is heard exactly when a flash shows (each
//   piece is written for when the output will play it);
// - optionally a microphone: a PulseAudio pipe source fed from here, with a
//   steady 440 Hz tone and a 1700 Hz burst at each flash, delivered as a
//   microphone of the chosen kind would: steadily (every 10 ms), in bursts
//   (two seconds at once, when the two seconds have passed), or stalling
//   (steadily, but nothing at all for a while, as a device that stops).
//
// - or a microphone that hears a sink: the same tone and bursts played into
//   that sink (its "feed"), each piece written for when the sink plays it,
//   so that a remap of the feed's monitor hears them then.
//
//   av_game [--width W] [--height H] [--fps N] [--period MS] [--no-latency]
//           [--sink NAME] [--mic-sink NAME]
//           [--mic-fifo PATH --mic-mode steady|bursty|stall [--stall-at S] [--stall-for S]
//            [--mic-ppm P]] [--underflows PATH]
//
// With --sink the game's sound goes to that output rather than the default.
// Its streams connect again, a tenth of a second apart, whenever they end
// (the audio server restarted, their sink went away and came back), as a
// game's sound engine does; what is written after that is timed as before.
// With --mic-ppm the microphone's clock runs P ppm fast (or slow, below 0)
// against the system clock, as a sound card's crystal does.
// With --no-latency the sound stream queues two seconds and asks for no
// less, as many players do (the output then renders far ahead).
// With --underflows, each time the output ran out of the game's sound (the
// server tells the game) goes into PATH as steady-clock nanoseconds, one a line.
//
// Prints "ready <window id>" once the window is mapped and the sound plays,
// then runs until stdin closes or it is signalled.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
constexpr auto kFlashLength = 100ms;
constexpr auto kFirstFlash = 500ms;  // after the sound starts

std::atomic<bool> g_stop{false};

struct Options {
    int width = 640, height = 360, fps = 60;
    std::chrono::milliseconds period{1000};
    std::string mic_fifo;
    std::string mic_mode = "steady";
    double stall_at = 6, stall_for = 5;  // seconds after the start
    bool no_latency = false;
    double mic_ppm = 0;
    std::string underflows;  // where each underflow of the game's stream is noted
    std::string sink;        // the game's output ("": the default)
    std::string mic_sink;    // the feed a microphone hears ("": none)
};

// One of the sounds played: a steady tone with a burst at each flash.
struct Voice {
    const char* name;
    std::string sink;
    double tone_hz, tone_amp, burst_hz, burst_amp;
    bool notes_underflows;
};

// Flashes at start + kFirstFlash + k * period: whether `t` lies in one, and when the next begins.
struct Flashes {
    Clock::time_point start;
    std::chrono::nanoseconds period;
    bool in(Clock::time_point t) const {
        if (t < start + kFirstFlash) return false;
        const auto since = (t - start - kFirstFlash) % period;
        return since < kFlashLength;
    }
    Clock::time_point nextEdge(Clock::time_point t) const {
        if (t < start + kFirstFlash) return start + kFirstFlash;
        const auto since = (t - start - kFirstFlash) % period;
        const auto flashStart = t - since;
        return since < kFlashLength ? flashStart + kFlashLength : flashStart + period;
    }
};

int16_t sample(double v) { return static_cast<int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0))); }

// The game's stream, through a client of its own: pa_simple would not tell
// when the output ran out of the game's sound.
struct Output {
    pa_threaded_mainloop* ml = nullptr;
    pa_context* ctx = nullptr;
    pa_stream* stream = nullptr;
    FILE* underflows = nullptr;
    // Each time the output ran dry or the stream was moved: when it plays
    // what is written changed then.
    std::atomic<unsigned> replaced{0};
};

void signalMainloop(void* ml) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ml), 0); }

// The server played silence for the game because its queue ran dry (a
// starved server or game): that stretch of the output has none of the game's
// sound, whatever records it.
void onUnderflow(pa_stream*, void* userdata) {
    auto* out = static_cast<Output*>(userdata);
    ++out->replaced;
    if (!out->underflows) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    std::fprintf(out->underflows, "%lld\n", static_cast<long long>(ns));
    std::fflush(out->underflows);
}

void closeOutput(Output& out) {
    if (out.ml) pa_threaded_mainloop_stop(out.ml);
    if (out.stream) pa_stream_unref(out.stream);
    if (out.ctx) {
        pa_context_disconnect(out.ctx);
        pa_context_unref(out.ctx);
    }
    if (out.ml) pa_threaded_mainloop_free(out.ml);
    if (out.underflows) std::fclose(out.underflows);
}

// Connected and playing, as pa_simple_new would have it; false with a message.
bool openOutput(Output& out, const pa_sample_spec& spec, const pa_buffer_attr& attr, const std::string& sink,
                std::string& why) {
    out.ml = pa_threaded_mainloop_new();
    if (!out.ml) return why = "no main loop", false;
    out.ctx = pa_context_new(pa_threaded_mainloop_get_api(out.ml), "av_game");
    if (!out.ctx) return why = "no context", false;
    pa_context_set_state_callback(out.ctx, [](pa_context*, void* ml) { signalMainloop(ml); }, out.ml);
    if (pa_context_connect(out.ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 || pa_threaded_mainloop_start(out.ml) < 0)
        return why = pa_strerror(pa_context_errno(out.ctx)), false;
    pa_threaded_mainloop_lock(out.ml);
    for (;;) {
        const pa_context_state_t st = pa_context_get_state(out.ctx);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) {
            why = pa_strerror(pa_context_errno(out.ctx));
            pa_threaded_mainloop_unlock(out.ml);
            return false;
        }
        pa_threaded_mainloop_wait(out.ml);
    }
    out.stream = pa_stream_new(out.ctx, "av_game sound", &spec, nullptr);
    bool ok = out.stream != nullptr;
    if (ok) {
        pa_stream_set_state_callback(out.stream, [](pa_stream*, void* ml) { signalMainloop(ml); }, out.ml);
        pa_stream_set_write_callback(out.stream, [](pa_stream*, size_t, void* ml) { signalMainloop(ml); }, out.ml);
        pa_stream_set_latency_update_callback(out.stream, [](pa_stream*, void* ml) { signalMainloop(ml); }, out.ml);
        pa_stream_set_underflow_callback(out.stream, &onUnderflow, &out);
        pa_stream_set_moved_callback(out.stream, [](pa_stream*, void* o) { ++static_cast<Output*>(o)->replaced; }, &out);
        // pa_simple's flags: the sound's timing is the same as before.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_ADJUST_LATENCY |
                                                          PA_STREAM_AUTO_TIMING_UPDATE);
        ok = pa_stream_connect_playback(out.stream, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr,
                                        nullptr) == 0;
        while (ok) {
            const pa_stream_state_t st = pa_stream_get_state(out.stream);
            if (st == PA_STREAM_READY) break;
            ok = PA_STREAM_IS_GOOD(st);
            if (ok) pa_threaded_mainloop_wait(out.ml);
        }
    }
    if (!ok) why = pa_strerror(pa_context_errno(out.ctx));
    // pipewire-pulse plays a stream whose output is not there (yet) on
    // whatever is the default instead: not the game's output, then.
    const char* device = ok ? pa_stream_get_device_name(out.stream) : nullptr;
    if (ok && !sink.empty() && (device == nullptr || sink != device)) {
        why = "'" + sink + "' is not there";
        ok = false;
    }
    pa_threaded_mainloop_unlock(out.ml);
    return ok;
}

// How long until what is written now plays; false when the stream failed.
// The main loop is locked.
bool latencyLocked(Output& out, pa_usec_t& latency) {
    for (;;) {
        int negative = 0;
        if (pa_stream_get_latency(out.stream, &latency, &negative) == 0) {
            if (negative) latency = 0;
            return true;
        }
        if (pa_context_errno(out.ctx) != PA_ERR_NODATA || !PA_STREAM_IS_GOOD(pa_stream_get_state(out.stream)))
            return false;
        pa_threaded_mainloop_wait(out.ml);
    }
}

// Writes all of `bytes`, waiting for room as pa_simple_write does. The main loop is locked.
bool writeLocked(Output& out, const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        size_t room = 0;
        while ((room = pa_stream_writable_size(out.stream)) == 0) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(out.stream)) || g_stop) return false;
            pa_threaded_mainloop_wait(out.ml);
        }
        if (room == static_cast<size_t>(-1)) return false;
        const size_t n = std::min(room, bytes);
        if (pa_stream_write(out.stream, p, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return false;
        p += n;
        bytes -= n;
    }
    return true;
}

// A voice, each piece written for the moment its output plays it, connected
// again whenever its stream ends.
void playSound(const Options& o, const Voice& voice, const Flashes& flashes, std::atomic<bool>& playing) {
    // A game's audio thread runs at a high priority where it may, so that
    // the sound's timing the tests measure is the recorder's and not a
    // starved game's. The connection's own thread, started below, inherits it.
    sched_param param{};
    param.sched_priority = 5;
    sched_setscheduler(0, SCHED_FIFO, &param);
    pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 2};
    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof(attr));
    // Enough queued that a loaded machine does not starve the output (each
    // piece is written for when it plays, whatever the queue).
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(80000, &spec));
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    if (o.no_latency) {
        // What a player that asks for nothing gets: two seconds queued.
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(2000000, &spec));
        attr.minreq = static_cast<uint32_t>(-1);
    }
    constexpr size_t kPiece = kRate / 100;  // 10 ms
    std::vector<int16_t> piece(kPiece * 2);
    uint64_t n = 0;
    bool told = false;
    while (!g_stop) {
        Output out;
        if (voice.notes_underflows && !o.underflows.empty()) out.underflows = std::fopen(o.underflows.c_str(), "a");
        std::string why;
        if (!openOutput(out, spec, attr, voice.sink, why)) {
            if (!told) std::fprintf(stderr, "av_game: no audio output for the %s yet: %s\n", voice.name, why.c_str());
            told = true;
            closeOutput(out);
            std::this_thread::sleep_for(100ms);
            continue;
        }
        // When the stream's first frame plays, by each reading of its
        // latency: the least of the last half second's. A reading is never
        // early, but may be late by up to one of the server's cycles
        // (pipewire-pulse pairs its count with the time of its reply, not
        // of the cycle), so one reading alone would put the bursts early by
        // as much, at random.
        std::deque<std::pair<Clock::time_point, Clock::time_point>> starts;
        uint64_t written = 0;
        unsigned replaced = out.replaced;
        Clock::time_point asked{};
        while (!g_stop) {
            pa_usec_t latency = 0;
            pa_threaded_mainloop_lock(out.ml);
            const Clock::time_point before = Clock::now();
            if (before - asked >= 50ms) {
                if (pa_operation* op = pa_stream_update_timing_info(out.stream, nullptr, nullptr))
                    pa_operation_unref(op);
                asked = before;
            }
            const bool known = latencyLocked(out, latency);
            const Clock::time_point now = Clock::now();
            pa_threaded_mainloop_unlock(out.ml);
            if (!known) break;
            if (out.replaced != replaced) {
                replaced = out.replaced;
                starts.clear();
            }
            const auto per_frame = [](uint64_t frames) {
                return std::chrono::nanoseconds(static_cast<int64_t>(frames * 1000000000 / kRate));
            };
            starts.emplace_back(now, now + std::chrono::microseconds(latency) - per_frame(written));
            while (now - starts.front().first > 500ms) starts.pop_front();
            const Clock::time_point first_plays =
                std::min_element(starts.begin(), starts.end(), [](const auto& a, const auto& b) {
                    return a.second < b.second;
                })->second;
            for (size_t i = 0; i < kPiece; ++i, ++n) {
                const Clock::time_point t = first_plays + per_frame(written + i);
                double v = voice.tone_amp * std::sin(2 * M_PI * voice.tone_hz * static_cast<double>(n) / kRate);
                if (flashes.in(t)) v += voice.burst_amp * std::sin(2 * M_PI * voice.burst_hz * static_cast<double>(n) / kRate);
                piece[2 * i] = piece[2 * i + 1] = sample(v);
            }
            pa_threaded_mainloop_lock(out.ml);
            const bool wrote = writeLocked(out, piece.data(), piece.size() * sizeof(int16_t));
            pa_threaded_mainloop_unlock(out.ml);
            if (!wrote) break;
            written += kPiece;
            playing = true;
        }
        closeOutput(out);
        if (!g_stop) std::this_thread::sleep_for(100ms);
    }
}

// The microphone: samples for each moment since the start, handed over as
// the chosen kind of device would.
void feedMicrophone(const Options& o, const Flashes& flashes) {
    const int fd = ::open(o.mic_fifo.c_str(), O_WRONLY);
    if (fd < 0) {
        std::fprintf(stderr, "av_game: cannot open %s\n", o.mic_fifo.c_str());
        return;
    }
    // A device hands over its samples on its own clock, whatever else the
    // machine runs: where allowed, this thread is scheduled as the audio
    // server schedules its own sources, so that the lateness measured is the
    // recorder's and not the fake device's.
    sched_param param{};
    param.sched_priority = 5;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    const bool bursty = o.mic_mode == "bursty";
    const bool stalls = o.mic_mode == "stall";
    const uint64_t piece = bursty ? 2 * kRate : kRate / 100;
    const auto stall_from = static_cast<uint64_t>(o.stall_at * kRate);
    const auto stall_to = static_cast<uint64_t>((o.stall_at + o.stall_for) * kRate);
    std::vector<int16_t> pcm(piece);
    // The device's own rate, on the system clock.
    const double rate = kRate * (1.0 + o.mic_ppm * 1e-6);
    auto at = [&](uint64_t k) {
        return flashes.start + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(k) * 1e9 / rate));
    };
    for (uint64_t n = 0; !g_stop; n += piece) {
        std::this_thread::sleep_until(at(n + piece));
        if (stalls && n + piece > stall_from && n < stall_to) continue;  // nothing comes
        for (uint64_t i = 0; i < piece; ++i) {
            const uint64_t k = n + i;
            const Clock::time_point t = at(k);
            double v = 5000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(k) / kRate);
            if (flashes.in(t)) v += 8000 * std::sin(2 * M_PI * 1700.0 * static_cast<double>(k) / kRate);
            pcm[i] = sample(v);
        }
        const char* bytes = reinterpret_cast<const char*>(pcm.data());
        size_t left = pcm.size() * sizeof(int16_t);
        while (left > 0) {
            const ssize_t w = ::write(fd, bytes, left);
            if (w <= 0) {
                ::close(fd);
                return;  // the source went away
            }
            bytes += w;
            left -= static_cast<size_t>(w);
        }
    }
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--width") o.width = std::atoi(next());
        else if (a == "--height") o.height = std::atoi(next());
        else if (a == "--fps") o.fps = std::max(1, std::atoi(next()));
        else if (a == "--period") o.period = std::chrono::milliseconds(std::max(200, std::atoi(next())));
        else if (a == "--mic-fifo") o.mic_fifo = next();
        else if (a == "--mic-mode") o.mic_mode = next();
        else if (a == "--stall-at") o.stall_at = std::atof(next());
        else if (a == "--stall-for") o.stall_for = std::atof(next());
        else if (a == "--no-latency") o.no_latency = true;
        else if (a == "--mic-ppm") o.mic_ppm = std::atof(next());
        else if (a == "--underflows") o.underflows = next();
        else if (a == "--sink") o.sink = next();
        else if (a == "--mic-sink") o.mic_sink = next();
        else {
            std::fprintf(stderr, "av_game: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);

    Display* d = XOpenDisplay(nullptr);
    if (!d) {
        std::fprintf(stderr, "av_game: cannot open display\n");
        return 1;
    }
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = 0x204060;
    attrs.event_mask = StructureNotifyMask;
    const Window w = XCreateWindow(d, RootWindow(d, screen), 20, 20, static_cast<unsigned>(o.width),
                                   static_cast<unsigned>(o.height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWBackPixel | CWEventMask, &attrs);
    XStoreName(d, w, "corvanta av game");
    const long pid = ::getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XMapRaised(d, w);
    GC gc = XCreateGC(d, w, 0, nullptr);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (ev.type == MapNotify) break;
    }

    Flashes flashes{Clock::now(), std::chrono::duration_cast<std::chrono::nanoseconds>(o.period)};
    if (!o.underflows.empty()) std::fclose(std::fopen(o.underflows.c_str(), "w"));  // noted afresh from here
    std::atomic<bool> playing{false}, heard{o.mic_sink.empty()};
    const Voice game{"game", o.sink, 1000, 6000, 3000, 8000, true};
    const Voice heard_by_mic{"microphone's feed", o.mic_sink, 440, 5000, 1700, 8000, false};
    std::thread sound([&] { playSound(o, game, flashes, playing); });
    std::thread mic;
    if (!o.mic_fifo.empty()) mic = std::thread([&] { feedMicrophone(o, flashes); });
    if (!o.mic_sink.empty()) mic = std::thread([&] { playSound(o, heard_by_mic, flashes, heard); });
    while ((!playing || !heard) && !g_stop) std::this_thread::sleep_for(1ms);
    std::printf("ready %lu\n", static_cast<unsigned long>(w));
    std::fflush(stdout);

    const auto frame = std::chrono::nanoseconds(1000000000 / o.fps);
    Clock::time_point next_frame = Clock::now();
    unsigned counter = 0;
    bool white = false;
    while (!g_stop) {
        const Clock::time_point now = Clock::now();
        const bool flash = flashes.in(now);
        if (now >= next_frame || flash != white) {
            white = flash;
            if (white) {
                XSetForeground(d, gc, 0xFFFFFF);
                XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(o.width), static_cast<unsigned>(o.height));
            } else {
                XSetForeground(d, gc, 0x204060);
                XFillRectangle(d, w, gc, 0, 0, static_cast<unsigned>(o.width), static_cast<unsigned>(o.height));
                XSetForeground(d, gc, 0xC0C0C0);
                XFillRectangle(d, w, gc, static_cast<int>((counter * 8) % static_cast<unsigned>(o.width)), 0, 16,
                               static_cast<unsigned>(o.height));
            }
            XSetForeground(d, gc, 0x204000 | (counter & 0xFF));
            XFillRectangle(d, w, gc, 0, 0, 8, 8);
            XFlush(d);
            if (now >= next_frame) {
                ++counter;
                next_frame += frame;
                if (next_frame < now) next_frame = now + frame;
            }
        }
        const Clock::time_point wake = std::min(next_frame, flashes.nextEdge(Clock::now()));
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0))) > 0) {
            char buf[64];
            if (::read(STDIN_FILENO, buf, sizeof(buf)) <= 0) g_stop = true;
        }
        while (XPending(d)) {
            XEvent ev;
            XNextEvent(d, &ev);
        }
    }
    g_stop = true;
    sound.join();
    if (mic.joinable()) mic.join();
    XCloseDisplay(d);
    return 0;
}
