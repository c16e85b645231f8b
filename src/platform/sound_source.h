#pragma once
// A capture source as the mix takes it: the deliveries of every stream the
// source has open, as they arrived (stamped on the real-time thread that
// took them in), and which of its streams is its sound from when on. A
// source may record several streams at once (the monitor of every output,
// so that a switch finds the next one flowing) and opens new ones when
// what it records breaks or moves; each stream it opens has an id of its
// own, never used again.
//
// Threads: pull and takeSwitches from one thread at a time (the mix's);
// missing from any.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/audio_ring.h"

namespace platform {

class SoundSource {
public:
    struct Delivery {
        uint64_t stream = 0;  // never 0
        size_t frames = 0;
        // end_ns: by when its last frame had been captured, or for an
        // output's monitor, by when the output plays it (where the server
        // says how far ahead it renders).
        AudioRing::Stamp stamp;
    };
    // From `since_ns` on (steady clock) the source's sound is `stream`'s;
    // stream 0: the source has none (silence stands in).
    struct Switch {
        int64_t since_ns = 0;
        uint64_t stream = 0;
    };

    virtual ~SoundSource() = default;
    // The oldest delivery not yet taken of one of its streams (each
    // stream's in order), its interleaved float samples at the rate and
    // channels the source records at into `samples`; false when none waits.
    virtual bool pull(std::vector<float>& samples, Delivery& out) = 0;
    // The switches since the last call, in order.
    virtual void takeSwitches(std::vector<Switch>& out) = 0;
    // Whether the source has nothing to record now: what it records went
    // away, or the server did.
    virtual bool missing() const = 0;
};

}  // namespace platform
