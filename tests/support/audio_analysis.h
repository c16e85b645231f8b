#pragma once
// Helpers for tests that check what audio they received, not only that
// something arrived.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvanta_test {

// Samples of one channel from interleaved 16-bit audio.
inline std::vector<double> channelOf(const std::vector<int16_t>& interleaved, int channels, int channel) {
    std::vector<double> out;
    for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += static_cast<size_t>(channels))
        out.push_back(interleaved[i]);
    return out;
}

// The part of `samples` whose absolute value reaches `threshold`, from the
// first such sample to the last.
inline std::vector<double> loudPart(const std::vector<double>& samples, double threshold) {
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) >= threshold) {
            if (first == samples.size()) first = i;
            last = i;
        }
    }
    if (first >= last) return {};
    return std::vector<double>(samples.begin() + static_cast<std::ptrdiff_t>(first),
                               samples.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

// Share of the signal's energy at `frequency` (Goertzel over the whole
// block); close to 1 for a pure tone at that frequency.
inline double toneShare(const std::vector<double>& samples, double frequency, double rate) {
    if (samples.empty()) return 0;
    const double w = 2.0 * M_PI * frequency / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (double x : samples) {
        double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
    }
    double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure tone of N samples has Goertzel power (N/2)^2 A^2 and energy N A^2 / 2.
    return energy > 0 ? power / (energy * static_cast<double>(samples.size()) / 2.0) : 0;
}

// toneShare judged per block of `block` samples, the median of the blocks:
// a buffer lost on a loaded machine (or a pause) breaks the phase at one
// point, which must not hide the tone everywhere else. 0 without a whole block.
inline double medianToneShare(const std::vector<double>& samples, double frequency, double rate, size_t block) {
    std::vector<double> shares;
    for (size_t at = 0; block > 0 && at + block <= samples.size(); at += block) {
        std::vector<double> part(samples.begin() + static_cast<std::ptrdiff_t>(at),
                                 samples.begin() + static_cast<std::ptrdiff_t>(at + block));
        shares.push_back(toneShare(part, frequency, rate));
    }
    if (shares.empty()) return 0;
    std::sort(shares.begin(), shares.end());
    return shares[shares.size() / 2];
}

// Frequency estimated from zero crossings.
inline double zeroCrossingFrequency(const std::vector<double>& samples, double rate) {
    if (samples.size() < 2) return 0;
    size_t crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i)
        if ((samples[i - 1] < 0) != (samples[i] < 0)) ++crossings;
    return static_cast<double>(crossings) / 2.0 / (static_cast<double>(samples.size()) / rate);
}

}  // namespace corvanta_test
