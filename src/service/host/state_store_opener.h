#pragma once
// Opens the state store at start-up and, when it cannot (another program
// holds the database locked, its disk is full, it cannot be read), keeps
// trying on a thread of its own, "StateStoreOpen": a quarter of a second
// after the failure, then twice as long each time up to a few seconds.
// Once the store opens, what waited for it runs there, once.
//
// Threads: the main thread constructs, tries first, starts the tries and
// stops them; "StateStoreOpen" retries and runs what waited; HTTP workers
// ask why the store is closed. `mutex_` guards the error, the tries' count
// and the stop flag.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvanta {
class SQLiteState;
}

namespace corvanta::service::http_service_detail {

class StateStoreOpener {
public:
    // `file` empty: there is nothing to open (no home folder to keep it in),
    // and `whyNoFile` says so; nothing is tried then.
    StateStoreOpener(std::shared_ptr<corvanta::SQLiteState> state, std::filesystem::path file,
                     std::string whyNoFile = {});
    ~StateStoreOpener();  // stops
    StateStoreOpener(const StateStoreOpener&) = delete;
    StateStoreOpener& operator=(const StateStoreOpener&) = delete;

    // One try on the caller's thread; true when the store is open.
    bool openNow();
    // While the store is closed, tries again on "StateStoreOpen" until it
    // opens, then runs `opened` there; nothing when it is open, or when
    // there is no file.
    void keepTrying(std::function<void()> opened);
    // Ends the tries (one under way finishes first: up to the store's own
    // wait for a lock) and waits for what runs on the thread.
    void stop();
    // Why the store is not open: empty once it is.
    std::string error() const;

private:
    bool tryOpen();
    void run(std::function<void()> opened);

    const std::shared_ptr<corvanta::SQLiteState> state_;
    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::string error_;
    int tries_ = 0;
    bool stopping_ = false;
    std::thread thread_;  // started and joined on the main thread
};

}  // namespace corvanta::service::http_service_detail
