// The cost of a bounded X open: X11Connection::open and its close (the
// server asked for a set-up of its own first, then Xlib's open on a thread
// of its own, waited for no longer than the answer bound) beside Xlib's
// XOpenDisplay and XCloseDisplay on the calling thread; and a window listing,
// which opens one. Each query of the window system opens a connection, so
// this is what every query pays for not waiting on a server that stopped.
//
// Usage: x11_open_bench [rounds]   (400; needs DISPLAY)

#include <X11/Xlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11_connection.h"
#include "platform/x11_windows.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double median_us = 0;
    double p90_us = 0;
    double cpu_us = 0;  // this process's, per round (its threads' too)
};

double cpuUs() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

Figures time(int rounds, const std::function<bool()>& work) {
    const double cpuBefore = cpuUs();
    std::vector<double> us;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        if (!work()) {
            std::fprintf(stderr, "x11_open_bench: the X display cannot be opened (DISPLAY?)\n");
            std::exit(1);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double cpu = (cpuUs() - cpuBefore) / rounds;
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 9 / 10], cpu};
}

void row(const char* what, const Figures& ours, const Figures& reference) {
    std::printf("%-14s %8.0f %8.0f %8.0f %8.0f %8.0f %8.0f %7.2f\n", what, ours.median_us, ours.p90_us, ours.cpu_us,
                reference.median_us, reference.p90_us, reference.cpu_us, ours.median_us / reference.median_us);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    XInitThreads();
    const Figures ours = time(rounds, [] {
        std::string err;
        return platform::X11Connection::open(err) != nullptr;
    });
    const Figures xlib = time(rounds, [] {
        Display* display = XOpenDisplay(nullptr);
        if (display == nullptr) return false;
        XCloseDisplay(display);
        return true;
    });
    const Figures listing = time(rounds, [] {
        std::vector<platform::X11Window> windows;
        std::string err;
        return platform::x11_list_windows(windows, err);
    });
    std::printf("%-14s %8s %8s %8s %8s %8s %8s %7s\n", "us", "ours", "p90", "cpu", "xlib", "p90", "cpu", "ratio");
    row("open + close", ours, xlib);
    std::printf("%-14s %8.0f %8.0f %8.0f\n", "window list", listing.median_us, listing.p90_us, listing.cpu_us);
    return 0;
}
