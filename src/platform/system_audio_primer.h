#pragma once
// Keeps the default output's monitor flowing, at the latency a recording
// asks for, while a watched game runs. An output whose streams ask for no
// low latency renders seconds ahead at a time, and a record stream opened
// on its monitor gets nothing until the next such block: up to two seconds
// of the game's sound missing from the start of a recording. With this
// stream open the output renders in small blocks from then on, so a
// recording that starts later hears the game from its first frame. Its
// samples are dropped. It follows a change of the default output, and
// closes when no game has been seen for `hold`, so that an idle output may
// still suspend.
//
// Threads: prime, release and monitor from any thread; the work runs on a
// queue of its own ("SystemAudioPrimer"), never on the caller's, since the
// audio server may be slow to answer.

#include <chrono>
#include <memory>
#include <string>

namespace platform {

class SystemAudioPrimer {
public:
    explicit SystemAudioPrimer(std::chrono::milliseconds hold = std::chrono::seconds(30));
    ~SystemAudioPrimer();  // closes the stream
    SystemAudioPrimer(const SystemAudioPrimer&) = delete;
    SystemAudioPrimer& operator=(const SystemAudioPrimer&) = delete;

    // A watched game runs: opens the monitor if it is not open, and keeps
    // it for `hold` from now.
    void prime();
    // No watched game runs: closes it.
    void release();
    // The monitor it holds open ("" when none), once the calls made so far
    // have been carried out.
    std::string monitor();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
