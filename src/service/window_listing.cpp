#include "service/window_listing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "service/recording/process_queries.h"

namespace corvanta::service {

int print_window_listing(int argc, char** argv) {
    // Without a display there is no listing to give: saying so beats an
    // empty list that looks like a screen without windows.
    std::vector<WindowInfo> windows;
    std::string err;
    if (!list_windows(windows, err)) {
        std::fprintf(stderr,
                     "corvanta-core: --list-windows: cannot read the X display (set DISPLAY to the X display of "
                     "your desktop session, and let this user connect to it) [%s]\n",
                     err.c_str());
        return 1;
    }
    if (argc >= 3) {
        std::printf("== processes matching '%s' ==\n", argv[2]);
        for (const auto& p : find_processes_by_name(std::vector<std::string>{argv[2]}))
            std::printf("  pid=%d %s\n", p.pid, p.name.c_str());
    }
    std::puts("== on-screen windows ==");
    for (const auto& w : windows) {
        std::printf("  win=%llu pid=%d %dx%d layer=%d app='%s' title='%s'\n",
                    static_cast<unsigned long long>(w.window_id), w.pid, w.width, w.height, w.layer,
                    w.owner_app.c_str(), w.title.c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace corvanta::service
