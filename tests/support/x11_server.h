#pragma once
// An X server of a test's own (Xvfb on a display number it picks), which the
// test may kill as a crash would and start again on the same display, as a
// user's desktop session does when it ends and a new one begins.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace corvanta_test {

class XServer {
public:
    // `args`: more Xvfb arguments (for example "-extension", "RECORD").
    explicit XServer(std::vector<std::string> args = {});
    ~XServer();  // ends it in order (its lock file and socket go)
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    bool running() const { return process_ != nullptr; }
    // ":N" (kept after a kill); empty when the first start failed.
    const std::string& display() const { return display_; }
    // Ends the server at once (SIGKILL), as a crash would; every client's
    // connection breaks.
    void kill();
    // A new server on the same display; false when it did not come up.
    bool restart();
    // Stops the server (SIGSTOP), as a hung server or a frozen compositor
    // holding it would: every connection stays open and no request is
    // answered, and nothing says so. thaw() lets it go on (SIGCONT).
    void freeze();
    void thaw();

private:
    bool launch(const std::string& display);

    std::vector<std::string> args_;
    std::unique_ptr<ChildProcess> process_;
    std::string display_;
    bool frozen_ = false;
};

}  // namespace corvanta_test
