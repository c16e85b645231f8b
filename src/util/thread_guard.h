#pragma once
// The top-level guard of every thread we start and of every task a queue
// runs: an exception that escapes the work is logged with the thread's name
// and ends that piece of work only, never the process (std::terminate).
//
// Whoever owns the work may want to hear of it (a recording ends with a
// terminal error when one of its threads fails): it makes a fault sink
// current with a FaultScope while it starts its parts. A thread started
// through startThread, a WorkerThread, a ThreadManager thread or a
// platform::DispatchQueue made meanwhile keeps that sink for all its work,
// and passes it on to what it starts in turn.
//
// Threads: any. The current sink is the calling thread's own.

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace util {

// Told the failed thread's name and what escaped; called on that thread,
// which holds none of the work's locks any more.
using FaultSink = std::shared_ptr<const std::function<void(const std::string& thread, const std::string& what)>>;

// The sink of the calling thread; empty when none.
FaultSink currentFaultSink();

// Makes `sink` the calling thread's current one while it lives.
class FaultScope {
public:
    explicit FaultScope(FaultSink sink);
    ~FaultScope();
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;

private:
    FaultSink previous_;
};

// Runs `work`; an exception that escapes it is logged (naming the thread and
// `kind`, such as "task") and handed to the current sink. False when one did.
// `log`, when given, writes the line instead (a thread with words of its own
// for it), told the exception's description.
bool runGuarded(const std::function<void()>& work, const char* kind = "work",
                const std::function<void(const std::string& what)>& log = {});

// Names the calling thread for the log and for the system's tools (top -H,
// gdb: at most 15 characters, without a "com.corvanta." prefix).
void nameCurrentThread(const std::string& name);

// A thread named `name` that runs `work` under the guard, with the caller's
// current sink. Throws std::system_error as std::thread does when no thread
// can be made.
std::thread startThread(std::string name, std::function<void()> work);

}  // namespace util
