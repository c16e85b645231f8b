// Colour conversion benchmark: one 1920x1080 BGRA frame to BT.709 I420, by
// each of our paths (the one the encoder uses first) and by libswscale as
// the H.264 session used it before (bilinear) and in its accurate mode
// (area filter, accurate rounding, the output our conversion matches).
// Prints the median milliseconds per frame of each and the ratios.
//
//   build/bench/convert_bench [iterations]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "platform/bgra_to_i420.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double medianMs(int iterations, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int i = 0; i < iterations; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    std::vector<uint8_t> bgra(static_cast<size_t>(kWidth) * kHeight * 4);
    std::mt19937 random(1);
    for (auto& b : bgra) b = static_cast<uint8_t>(random());
    std::vector<uint8_t> y(static_cast<size_t>(kWidth) * kHeight), u(y.size() / 4), v(y.size() / 4);
    const platform::I420Planes planes{y.data(), kWidth, u.data(), kWidth / 2, v.data(), kWidth / 2};

    namespace paths = platform::bgra_to_i420_testing;
    std::printf("BGRA %dx%d to BT.709 I420, median of %d runs; the encoder uses %s\n", kWidth, kHeight, iterations,
                paths::name(paths::selected()));
    double ours = 0;
    for (auto path : {paths::Path::Avx2, paths::Path::Sse2, paths::Path::Scalar}) {
        if (!paths::supported(path)) continue;
        const double ms = medianMs(iterations, [&] {
            paths::convert_with(path, bgra.data(), static_cast<size_t>(kWidth) * 4, kWidth, kHeight, planes);
        });
        if (path == paths::selected()) ours = ms;
        std::printf("  corvanta %-8s %7.3f ms per frame\n", paths::name(path), ms);
    }

    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    const uint8_t* src[4] = {bgra.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {kWidth * 4, 0, 0, 0};
    uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
    const int dstStride[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
    struct Reference {
        const char* name;
        int flags;
    } references[] = {{"libswscale bilinear", SWS_BILINEAR},
                      {"libswscale accurate", SWS_AREA | SWS_ACCURATE_RND | SWS_BITEXACT}};
    for (const auto& r : references) {
        SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGRA, kWidth, kHeight, AV_PIX_FMT_YUV420P,
                                         r.flags, nullptr, nullptr, nullptr);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        const double ms = medianMs(iterations, [&] { sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride); });
        sws_freeContext(sws);
        std::printf("  %-26s %7.3f ms per frame   ratio corvanta/%s %.2f\n", r.name, ms, r.name, ours / ms);
    }
    return 0;
}
