// Whole-file writes: what writing a metadata sidecar (about 900 bytes) costs
// now that it goes through a temporary file, is flushed to the disk, checked
// and renamed (util::writeFileWhole), beside the plain truncate-and-write
// through std::ofstream that wrote it before (no flush to the disk, so it
// can leave an empty or cut file). Median milliseconds per file, and the
// ratio; the folder decides the disk (a tmpfs makes the flush free).
//
//   build/bench/whole_file_bench [folder] [files]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "util/fd_io.h"

namespace {

double medianMs(int files, const std::function<void(int)>& write) {
    std::vector<double> ms;
    for (int i = 0; i < files; ++i) {
        const auto start = std::chrono::steady_clock::now();
        write(i);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(argc > 1 ? argv[1] : ".") / ("whole_file_bench." + std::to_string(::getpid()));
    const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    fs::create_directories(folder);
    const std::string sidecar(900, 'x');

    const double ours = medianMs(files, [&](int i) {
        std::string err;
        if (!util::writeFileWhole((folder / ("whole_" + std::to_string(i) + "_meta.json")).string(), sidecar, err))
            std::fprintf(stderr, "%s\n", err.c_str());
    });
    const double plain = medianMs(files, [&](int i) {
        std::ofstream out(folder / ("plain_" + std::to_string(i) + "_meta.json"), std::ios::binary | std::ios::trunc);
        out << sidecar;
        out.close();
    });
    fs::remove_all(folder);
    std::printf("%d sidecars of %zu bytes in %s, median per file\n", files, sidecar.size(), folder.parent_path().c_str());
    std::printf("  corvanta writeFileWhole   %8.3f ms\n", ours);
    std::printf("  plain std::ofstream       %8.3f ms\n", plain);
    std::printf("  ratio                     %8.1f\n", plain > 0 ? ours / plain : 0.0);
    return 0;
}
