#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/thread_name.h"
#include "util/thread_guard.h"

namespace platform {

namespace {

// The pipe's write end while a watcher runs, else -1.
std::atomic<int> g_write_fd{-1};

void on_signal(int signal) {
    const int saved = errno;
    const int fd = g_write_fd.load();
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
    }
    errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT};
constexpr unsigned char kStopByte = 0;

}  // namespace

struct TerminationSignals::Impl {
    std::function<void(int)> callback;
    int fds[2] = {-1, -1};
    struct sigaction previous[2] {};
    bool installed = false;
    std::thread thread;

    void loop() {
        name_current_thread("SignalWatcher");
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(fds[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == kStopByte) return;
            if (callback) callback(byte);
        }
    }
};

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal) : impl_(std::make_unique<Impl>()) {
    impl_->callback = std::move(onSignal);
}

TerminationSignals::~TerminationSignals() { stop(); }

bool TerminationSignals::start(std::string& err) {
    if (impl_->installed) return true;
    if (::pipe2(impl_->fds, O_CLOEXEC) != 0) {
        err = std::string("signal pipe: ") + std::strerror(errno);
        return false;
    }
    int expected = -1;
    if (!g_write_fd.compare_exchange_strong(expected, impl_->fds[1])) {
        ::close(impl_->fds[0]);
        ::close(impl_->fds[1]);
        impl_->fds[0] = impl_->fds[1] = -1;
        err = "another signal watcher is running";
        return false;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < 2; ++i) {
        if (::sigaction(kSignals[i], &action, &impl_->previous[i]) != 0) {
            err = std::string("sigaction: ") + std::strerror(errno);
            for (size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &impl_->previous[j], nullptr);
            g_write_fd.store(-1);
            ::close(impl_->fds[0]);
            ::close(impl_->fds[1]);
            impl_->fds[0] = impl_->fds[1] = -1;
            return false;
        }
    }
    impl_->installed = true;
    impl_->thread = util::startThread("SignalWatcher", [impl = impl_.get()] { impl->loop(); });
    return true;
}

void TerminationSignals::stop() {
    if (!impl_ || !impl_->installed) return;
    for (size_t i = 0; i < 2; ++i) ::sigaction(kSignals[i], &impl_->previous[i], nullptr);
    g_write_fd.store(-1);
    const unsigned char stop = kStopByte;
    [[maybe_unused]] ssize_t n = ::write(impl_->fds[1], &stop, 1);
    if (impl_->thread.joinable()) impl_->thread.join();
    ::close(impl_->fds[0]);
    ::close(impl_->fds[1]);
    impl_->fds[0] = impl_->fds[1] = -1;
    impl_->installed = false;
}

}  // namespace platform
