#include "support/av_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "support/mp4_readback.h"

namespace corvanta_test {

std::vector<LumaFrame> decodeLuma(const std::string& mp4) {
    std::vector<LumaFrame> out;
    decodeFrames(mp4, AVMEDIA_TYPE_VIDEO, [&](const AVFrame& frame, AVRational base) {
        double sum = 0;
        for (int y = 0; y < frame.height; y += 2) {
            const uint8_t* row = frame.data[0] + static_cast<ptrdiff_t>(y) * frame.linesize[0];
            for (int x = 0; x < frame.width; x += 2) sum += row[x];
        }
        const double n = std::max(1.0, std::ceil(frame.height / 2.0) * std::ceil(frame.width / 2.0));
        out.push_back({static_cast<double>(frame.best_effort_timestamp) * av_q2d(base), sum / n});
    });
    std::sort(out.begin(), out.end(), [](const LumaFrame& a, const LumaFrame& b) { return a.t < b.t; });
    return out;
}

std::vector<double> burstOnsets(const std::vector<double>& samples, double hz, double rate, double* longest_ms) {
    const size_t window = static_cast<size_t>(rate * 0.004);
    const size_t hop = static_cast<size_t>(rate * 0.001);
    std::vector<double> level;
    const double w = 2.0 * M_PI * hz / rate;
    for (size_t at = 0; at + window <= samples.size(); at += hop) {
        double xc = 0, xs = 0;
        for (size_t i = at; i < at + window; ++i) {
            xc += samples[i] * std::cos(w * static_cast<double>(i));
            xs += samples[i] * std::sin(w * static_cast<double>(i));
        }
        level.push_back(2.0 * std::hypot(xc, xs) / static_cast<double>(window));
    }
    std::vector<double> onsets;
    if (level.empty()) return onsets;
    std::vector<double> sorted = level;
    std::sort(sorted.begin(), sorted.end());
    const double top = sorted[sorted.size() * 99 / 100];
    const double half = top / 2;
    size_t quiet = 0, loud = 0;
    double longest = 0;
    for (size_t k = 0; k < level.size(); ++k) {
        if (level[k] >= half) {
            if (loud == 0 && quiet >= 200) onsets.push_back(static_cast<double>(k * hop + window / 2) / rate);
            ++loud;
            quiet = 0;
        } else {
            if (loud > 0) longest = std::max(longest, static_cast<double>(loud));
            loud = 0;
            ++quiet;
        }
    }
    if (longest_ms) *longest_ms = longest * 1000.0 * static_cast<double>(hop) / rate;
    return onsets;
}

std::vector<double> readUnderflows(const std::string& path, std::chrono::steady_clock::time_point origin) {
    std::vector<double> out;
    std::ifstream in(path);
    long long ns = 0;
    const auto from = std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count();
    while (in >> ns) out.push_back(static_cast<double>(ns - from) / 1e9);
    return out;
}

std::vector<ToneBreak> recordersBreaks(std::vector<ToneBreak> breaks, size_t offset,
                                       const std::vector<double>& underflows) {
    // The server tells when it renders without the game's sound, from the
    // thread that was held up: the word comes with the silence's end (a
    // phase jump is where the tone came back), within a block of the
    // output's: the game's queue (80 ms) and a piece of the monitor (21 ms).
    constexpr double kBlock = 0.1;
    std::erase_if(breaks, [&](const ToneBreak& b) {
        const double from = static_cast<double>(b.at + offset) / 48000;
        const double to = from + static_cast<double>(b.length) / 48000;
        const bool dry = std::any_of(underflows.begin(), underflows.end(),
                                     [&](double u) { return u >= from - kBlock && u <= to + kBlock; });
        if (dry) std::printf("the output ran out of the game's sound at %.3f s (%.0f ms)\n", from, (to - from) * 1000);
        return dry;
    });
    return breaks;
}

std::vector<double> burstsAwayFromUnderflows(const std::vector<double>& bursts, const std::vector<double>& underflows) {
    constexpr double kMargin = 0.5;
    std::vector<double> out;
    for (double b : bursts)
        if (std::none_of(underflows.begin(), underflows.end(),
                         [&](double u) { return b >= u - kMargin && b <= u + kMargin; }))
            out.push_back(b);
    return out;
}

std::vector<double> offsetsToLine(const std::vector<double>& events, const std::vector<double>& marks,
                                  double window) {
    std::vector<double> out;
    if (marks.size() < 2) return out;
    std::vector<double> gaps;
    for (size_t i = 1; i < marks.size(); ++i) gaps.push_back(marks[i] - marks[i - 1]);
    std::sort(gaps.begin(), gaps.end());
    const double period = gaps[gaps.size() / 2];
    if (period <= 0) return out;
    // Least squares of mark = a + b k over the marks' period numbers.
    double sk = 0, st = 0, skk = 0, skt = 0;
    for (double m : marks) {
        const double k = std::round((m - marks.front()) / period);
        sk += k;
        st += m;
        skk += k * k;
        skt += k * m;
    }
    const double n = static_cast<double>(marks.size());
    const double b = (n * skt - sk * st) / (n * skk - sk * sk);
    const double a = (st - b * sk) / n;
    for (double e : events) {
        const double k = std::round((e - a) / b);
        const double offset = e - (a + b * k);
        if (std::fabs(offset) <= window) out.push_back(offset);
    }
    return out;
}

AvRecording readAvRecording(const std::string& mp4, int fps) {
    AvRecording r;
    const Mp4Info info = readMp4(mp4);
    const Mp4Stream* video = info.of(AVMEDIA_TYPE_VIDEO);
    if (!info.opened || !video || video->pts.empty()) return r;
    r.read = true;
    r.frames = video->pts.size();
    r.video_seconds = video->seconds();
    std::vector<int64_t> pts = video->pts;
    std::sort(pts.begin(), pts.end());
    const int64_t step = 90000 / fps;
    for (size_t i = 1; i < pts.size(); ++i)
        r.missing += static_cast<size_t>(std::max<int64_t>((pts[i] - pts[i - 1]) / step - 1, 0));

    const std::vector<LumaFrame> luma = decodeLuma(mp4);
    bool white = false;
    for (const LumaFrame& f : luma) {
        const bool now = f.luma > 180;
        if (now && !white) r.flashes.push_back(f.t);
        white = now;
    }

    int channels = 0;
    const std::vector<int16_t> pcm = decodeAudio(mp4, channels);
    if (channels < 1) return r;
    r.left = channelOf(pcm, channels, 0);
    r.audio_seconds = static_cast<double>(r.left.size()) / 48000;
    r.game_bursts = burstOnsets(r.left, kGameBurst, 48000, &r.game_burst_ms);
    r.mic_bursts = burstOnsets(r.left, kMicBurst, 48000);
    r.game_tone = toneContinuity(r.left, kGameTone, 48000, 480);
    return r;
}

}  // namespace corvanta_test
