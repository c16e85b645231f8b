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

// How continuously a known tone runs through `samples`, judged per block
// of `block` samples by a least-squares fit of the tone (amplitude and
// phase against the absolute sample index), so that other sounds in the mix
// at other frequencies barely move it. A stretch where the tone's amplitude
// falls below 30 % of its level (the amplitude nine blocks in ten stay
// under, so that long gaps do not pull it down) is a gap; a block whose
// tone stands at another phase than the block before it (samples lost or
// repeated) is a jump, one per splice though it straddles two blocks. A
// block that straddles a gap is part of it.
struct ToneBreak {
    size_t at = 0;      // first sample of the first block concerned
    size_t length = 0;  // samples: the gap's blocks, 0 for a jump
    double jump = 0;    // radians, for a jump
};

struct ToneContinuity {
    double amplitude = 0;     // the tone's level: 90th percentile of the blocks' amplitudes
    size_t first_tone = 0;    // first sample of the first block with the tone
    std::vector<ToneBreak> gaps, jumps;
};

inline ToneContinuity toneContinuity(const std::vector<double>& samples, double frequency, double rate,
                                     size_t block, double maxJump = 0.35) {
    ToneContinuity out;
    const size_t blocks = block > 0 ? samples.size() / block : 0;
    if (blocks == 0) return out;
    const double w = 2.0 * M_PI * frequency / rate;
    std::vector<double> amp(blocks), phase(blocks);
    for (size_t b = 0; b < blocks; ++b) {
        double scc = 0, sss = 0, scs = 0, xc = 0, xs = 0;
        for (size_t i = b * block; i < (b + 1) * block; ++i) {
            const double c = std::cos(w * static_cast<double>(i)), s = std::sin(w * static_cast<double>(i));
            scc += c * c;
            sss += s * s;
            scs += c * s;
            xc += samples[i] * c;
            xs += samples[i] * s;
        }
        const double det = scc * sss - scs * scs;
        const double a = det != 0 ? (xc * sss - xs * scs) / det : 0;  // x ~ a cos + b sin
        const double bb = det != 0 ? (xs * scc - xc * scs) / det : 0;
        amp[b] = std::hypot(a, bb);
        phase[b] = std::atan2(bb, a);
    }
    std::vector<double> sorted = amp;
    std::sort(sorted.begin(), sorted.end());
    out.amplitude = sorted[blocks * 9 / 10];
    const double floor = 0.3 * out.amplitude;
    size_t b = 0;
    while (b < blocks && amp[b] < floor) ++b;
    out.first_tone = b * block;
    bool have_last = false, spliced_pair = false;
    double last_phase = 0;
    while (b < blocks) {
        if (amp[b] < floor) {
            size_t end = b;
            while (end < blocks && amp[end] < floor) ++end;
            // The blocks on either side hold part of the gap as well.
            const size_t from = b > 0 ? b - 1 : b;
            const size_t to = std::min(end + 1, blocks);
            // The tone fading inside the block before is this gap, not a jump of its own.
            if (!out.jumps.empty() && out.jumps.back().at == from * block) out.jumps.pop_back();
            out.gaps.push_back({from * block, (to - from) * block, 0});
            b = end;
            have_last = false;  // the tone comes back at whatever phase
            continue;
        }
        if (have_last) {
            const double jump = std::remainder(phase[b] - last_phase, 2.0 * M_PI);
            if (std::fabs(jump) > maxJump) {
                // A splice inside a block moves its phase part way and the next block's the rest: one cut.
                if (!out.jumps.empty() && out.jumps.back().at + block == b * block && !spliced_pair) {
                    out.jumps.back().jump = std::remainder(out.jumps.back().jump + jump, 2.0 * M_PI);
                    spliced_pair = true;
                } else {
                    out.jumps.push_back({b * block, 0, jump});
                    spliced_pair = false;
                }
            }
        }
        last_phase = phase[b];
        have_last = true;
        ++b;
    }
    return out;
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
