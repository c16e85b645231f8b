#pragma once
// How often a page that dies or hangs is brought back: at most `limit`
// times in any `window` seconds, so a page that fails at once on every load
// costs a few loads a minute, not a loop. Main thread only.

#include <cstddef>
#include <deque>

namespace veilpane {

class RestartBudget {
public:
    explicit RestartBudget(std::size_t limit = 3, double windowSeconds = 60) : limit_(limit), window_(windowSeconds) {}

    // Seconds from `now` until the next restart may be made (0: at once);
    // the restart counts as made then.
    double take(double now);

private:
    std::size_t limit_;
    double window_;
    std::deque<double> made_;  // when the last restarts were made, oldest first
};

}  // namespace veilpane
