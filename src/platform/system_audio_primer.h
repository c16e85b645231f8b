#pragma once
// Keeps every output's monitor flowing, at the latency a recording asks
// for, while a watched game runs. An output whose streams ask for no low
// latency renders seconds ahead at a time, and a record stream opened on
// its monitor gets nothing until the next such block: up to two seconds of
// the game's sound missing from the start of a recording, or after the
// game's sound moved to another output (a switch, an unplug). With these
// streams open every output renders in small blocks from then on, so a
// recording hears the game from its first frame, and from the moment its
// sound moved. Their samples are dropped. Outputs that come are held and
// those that go are let go; a stream that may no longer hear its output
// (after a suspension) is opened afresh; a lost server is connected again,
// with back-off. All of it closes when no game has been seen for `hold`,
// so that an idle output may still suspend.
//
// Threads: prime, release and monitors from any thread; the work runs on a
// queue of its own ("SystemAudioPrimer"), never on the caller's, since the
// audio server may be slow to answer.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class SystemAudioPrimer {
public:
    explicit SystemAudioPrimer(std::chrono::milliseconds hold = std::chrono::seconds(30));
    ~SystemAudioPrimer();  // closes the streams
    SystemAudioPrimer(const SystemAudioPrimer&) = delete;
    SystemAudioPrimer& operator=(const SystemAudioPrimer&) = delete;

    // A watched game runs: holds every output's monitor open, and keeps
    // doing so for `hold` from now.
    void prime();
    // No watched game runs: closes them.
    void release();
    // The monitors it holds open, by name in order, once the calls made so
    // far have been carried out.
    std::vector<std::string> monitors();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace platform
