#pragma once
// SIGTERM and SIGINT as ordinary calls: the handler only writes the signal's
// number into a pipe, and the thread "SignalWatcher" reads it and calls back,
// so the callback may lock, log and join like any other code.
//
// Threads: start and stop from one owner thread; the callback runs on
// "SignalWatcher". One watcher per process at a time (the handler reaches it
// through a process-wide descriptor).

#include <functional>
#include <memory>
#include <string>

namespace platform {

class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();  // stop()
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Installs the handlers and starts the thread; false with one line in err
    // when a watcher already runs or the pipe or a handler cannot be set up.
    bool start(std::string& err);
    // Puts the previous handlers back and joins the thread. A signal that
    // arrives afterwards acts as it did before start. Never call it from the
    // callback.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
