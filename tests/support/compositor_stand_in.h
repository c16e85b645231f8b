#pragma once
// tests/support/compositor_stand_in as a child: while it runs, the test
// display's compositing-manager selection is held, so programs on it take
// the screen for composited (they still are not blended: the server shows
// each window's own pixels).

#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/test_env.h"

namespace corvanta_test {

class CompositorStandIn {
public:
    CompositorStandIn() : process_({builtProgram("tests/support/compositor_stand_in").string()}) {
        std::string line;
        ready_ = process_.readLine(line, std::chrono::seconds(10)) && line == "ready";
    }
    ~CompositorStandIn() { stop(); }
    bool ready() const { return ready_; }
    // Lets the selection go, as a compositing manager that quits does.
    void stop() {
        process_.closeStdin();
        process_.wait(std::chrono::seconds(5));
    }

private:
    ChildProcess process_;
    bool ready_ = false;
};

}  // namespace corvanta_test
