// BGRA to BT.709 I420: against libswscale's accurate conversion, against the
// standard's own values, and every vector path against plain C++.
#include "platform/bgra_to_i420.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using platform::I420Planes;
namespace testing_paths = platform::bgra_to_i420_testing;
using Path = testing_paths::Path;

struct Image {
    int width, height;
    size_t stride;
    std::vector<uint8_t> bgra;
    Image(int w, int h, size_t pad = 0) : width(w), height(h), stride(static_cast<size_t>(w) * 4 + pad) {
        bgra.assign(stride * static_cast<size_t>(h), 0xEE);
    }
    uint8_t* at(int x, int y) { return &bgra[static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4]; }
};

// Colour bars, ramps, one-pixel stripes and noise: sharp chroma edges inside
// and across 2x2 blocks, and every value of each channel somewhere.
Image testPattern(int w, int h, size_t pad = 0) {
    Image img(w, h, pad);
    std::mt19937 noise(7);
    static const uint8_t bars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = img.at(x, y);
            switch ((y * 4 / std::max(h, 1)) % 4) {
                case 0: {
                    const uint8_t* bar = bars[(x * 8 / w) % 8];
                    p[0] = bar[0], p[1] = bar[1], p[2] = bar[2];
                    break;
                }
                case 1:
                    p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(255 - x), p[2] = static_cast<uint8_t>(x + y);
                    break;
                case 2:
                    p[0] = (x % 2) ? 255 : 0, p[1] = (y % 2) ? 255 : 0, p[2] = ((x + y) % 3) ? 40 : 220;
                    break;
                default:
                    p[0] = static_cast<uint8_t>(noise()), p[1] = static_cast<uint8_t>(noise()),
                    p[2] = static_cast<uint8_t>(noise());
            }
            p[3] = static_cast<uint8_t>(noise());  // alpha must not matter
        }
    }
    return img;
}

struct Planes {
    int width, height, cw, ch, stride, cstride;
    std::vector<uint8_t> y, u, v;
    // Planes wider than the picture, filled with a canary, so that a write
    // past a row's end shows.
    Planes(int w, int h, int pad = 0)
        : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2), stride(w + pad), cstride(cw + pad),
          y(static_cast<size_t>(stride) * h, 0xA5), u(static_cast<size_t>(cstride) * ch, 0xA5),
          v(static_cast<size_t>(cstride) * ch, 0xA5) {}
    I420Planes planes() { return {y.data(), stride, u.data(), cstride, v.data(), cstride}; }
};

Planes convert(Path path, Image& img, int pad = 0) {
    Planes out(img.width, img.height, pad);
    testing_paths::convert_with(path, img.bgra.data(), img.stride, img.width, img.height, out.planes());
    return out;
}

// libswscale's accurate conversion: BT.709 video range from full-range RGB,
// area filter (the mean of each 2x2 block for chroma), accurate rounding.
// An odd edge is repeated first, which is what our conversion does with it.
Planes reference(const Image& img) {
    const int w = (img.width + 1) & ~1, h = (img.height + 1) & ~1;
    // libswscale reads and writes rows in whole vectors: room past each row.
    Image even(w, h, 64);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            std::copy_n(&img.bgra[static_cast<size_t>(std::min(y, img.height - 1)) * img.stride +
                                  static_cast<size_t>(std::min(x, img.width - 1)) * 4],
                        4, even.at(x, y));
    Planes full(w, h, 64);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGRA, w, h, AV_PIX_FMT_YUV420P,
                                     SWS_AREA | SWS_ACCURATE_RND | SWS_BITEXACT, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const uint8_t* src[4] = {even.bgra.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {static_cast<int>(even.stride), 0, 0, 0};
    uint8_t* dst[4] = {full.y.data(), full.u.data(), full.v.data(), nullptr};
    const int dst_stride[4] = {full.stride, full.cstride, full.cstride, 0};
    sws_scale(sws, src, src_stride, 0, h, dst, dst_stride);
    sws_freeContext(sws);
    // Back to the odd size.
    Planes out(img.width, img.height);
    for (int y = 0; y < img.height; ++y) std::copy_n(&full.y[static_cast<size_t>(y) * full.stride], img.width, &out.y[static_cast<size_t>(y) * out.stride]);
    for (int y = 0; y < out.ch; ++y) {
        std::copy_n(&full.u[static_cast<size_t>(y) * full.cstride], out.cw, &out.u[static_cast<size_t>(y) * out.cstride]);
        std::copy_n(&full.v[static_cast<size_t>(y) * full.cstride], out.cw, &out.v[static_cast<size_t>(y) * out.cstride]);
    }
    return out;
}

// The largest difference over a plane's picture area, with where it is.
std::string worst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h, int stride,
                  int* diff) {
    *diff = 0;
    std::string where;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int d = std::abs(a[static_cast<size_t>(y) * stride + x] - b[static_cast<size_t>(y) * stride + x]);
            if (d > *diff) *diff = d, where = std::to_string(x) + "," + std::to_string(y);
        }
    return where;
}

std::vector<Path> supportedPaths() {
    std::vector<Path> paths;
    for (Path p : {Path::Scalar, Path::Sse2, Path::Avx2})
        if (testing_paths::supported(p)) paths.push_back(p);
    return paths;
}

// At least 4 rows: with a single row of chroma libswscale's area filter no
// longer takes the plain mean of the two rows.
const struct Size {
    int w, h;
} kSizes[] = {
    {1920, 1080}, {1366, 768},  // a width that is no multiple of 16 or 32
    {642, 362},   {34, 18},   {2, 4},
    {641, 361},   {17, 9},    {3, 5},  {1, 3},  // odd: the last column and row stand alone
};

TEST(BgraToI420, WithinOneOfLibswscaleOnEveryPathAndSize) {
    for (const Size& s : kSizes) {
        Image img = testPattern(s.w, s.h);
        const Planes ref = reference(img);
        for (Path path : supportedPaths()) {
            SCOPED_TRACE(std::string(testing_paths::name(path)) + " " + std::to_string(s.w) + "x" + std::to_string(s.h));
            const Planes out = convert(path, img);
            int d = 0;
            std::string at = worst(out.y, ref.y, s.w, s.h, out.stride, &d);
            EXPECT_LE(d, 1) << "Y at " << at;
            at = worst(out.u, ref.u, out.cw, out.ch, out.cstride, &d);
            EXPECT_LE(d, 1) << "Cb at " << at;
            at = worst(out.v, ref.v, out.cw, out.ch, out.cstride, &d);
            EXPECT_LE(d, 1) << "Cr at " << at;
        }
    }
}

// The BT.709 values of the primaries at video range; BT.601 would give red
// Y' 81, green 145, blue 41.
TEST(BgraToI420, PrimariesHaveTheirBt709Values) {
    struct Case {
        const char* name;
        uint8_t b, g, r;
        int y, cb, cr;
    } cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"grey", 128, 128, 128, 126, 128, 128},  {"red", 0, 0, 255, 63, 102, 240},
        {"green", 0, 255, 0, 173, 42, 26},        {"blue", 255, 0, 0, 32, 240, 118},
    };
    for (const auto& c : cases) {
        Image img(4, 2);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                uint8_t* p = img.at(x, y);
                p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = 0;
            }
        for (Path path : supportedPaths()) {
            SCOPED_TRACE(std::string(c.name) + " " + testing_paths::name(path));
            const Planes out = convert(path, img);
            EXPECT_EQ(out.y[0], c.y);
            EXPECT_EQ(out.u[1], c.cb);
            EXPECT_EQ(out.v[1], c.cr);
        }
    }
}

// Vector paths give the bytes of the plain one, block tails included, read
// only their rows (padded strides) and write nothing past a row's end.
TEST(BgraToI420, VectorPathsMatchPlainCodeAndStayInsideTheirRows) {
    std::mt19937 random(11);
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 48, 49, 100}) {
        for (int h : {1, 2, 3}) {
            Image img(w, h, 12);
            for (auto& b : img.bgra) b = static_cast<uint8_t>(random());
            const Planes plain = convert(Path::Scalar, img, 5);
            for (Path path : supportedPaths()) {
                SCOPED_TRACE(std::string(testing_paths::name(path)) + " " + std::to_string(w) + "x" + std::to_string(h));
                const Planes out = convert(path, img, 5);
                EXPECT_EQ(out.y, plain.y);  // padding included: still the canary
                EXPECT_EQ(out.u, plain.u);
                EXPECT_EQ(out.v, plain.v);
            }
            for (int y = 0; y < h; ++y)
                EXPECT_EQ(plain.y[static_cast<size_t>(y) * plain.stride + w], 0xA5) << w << "x" << h;
        }
    }
}

}  // namespace
