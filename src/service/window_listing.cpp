#include "service/window_listing.h"

#include <cstdio>
#include <string>
#include <vector>

#include "service/recording/process_queries.h"

namespace corvanta::service {

int print_window_listing(int argc, char** argv) {
    if (argc >= 3) {
        std::printf("== processes matching '%s' ==\n", argv[2]);
        for (const auto& p : find_processes_by_name(std::vector<std::string>{argv[2]}))
            std::printf("  pid=%d %s\n", p.pid, p.name.c_str());
    }
    std::puts("== on-screen windows ==");
    for (const auto& w : list_windows()) {
        std::printf("  win=%llu pid=%d %dx%d layer=%d app='%s' title='%s'\n",
                    static_cast<unsigned long long>(w.window_id), w.pid, w.width, w.height, w.layer,
                    w.owner_app.c_str(), w.title.c_str());
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace corvanta::service
