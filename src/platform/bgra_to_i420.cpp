#include "platform/bgra_to_i420.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANTA_X86 1
#endif

namespace platform {

namespace bgra_to_i420_detail {

// BT.709 from full-range R'G'B' to limited range: Y' = 16 + 219/255 (0.2126 R
// + 0.7152 G + 0.0722 B), Cb and Cr = 128 + 224/255 of the colour
// differences, in units of 2^-15. Y's three sum to 219/255 (white is 235);
// Cb's and Cr's each sum to 0 (grey has no colour).
constexpr int16_t kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int16_t kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int16_t kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int kYShift = 15;
constexpr int32_t kYOffset = (16 << kYShift) + (1 << (kYShift - 1));
// Chroma works on the sum of four pixels: two more bits.
constexpr int kUVShift = 17;
constexpr int32_t kUVOffset = (128 << kUVShift) + (1 << (kUVShift - 1));

inline uint8_t luma(const uint8_t* p) {
    return static_cast<uint8_t>((kYB * p[0] + kYG * p[1] + kYR * p[2] + kYOffset) >> kYShift);
}

// Columns [from, width) of a pair of rows; `row1` is `row0` again for the
// last row of an odd height, and then `y1` is null.
void rowPairScalar(const uint8_t* row0, const uint8_t* row1, int from, int width, uint8_t* y0, uint8_t* y1,
                   uint8_t* u, uint8_t* v) {
    for (int x = from; x < width; ++x) {
        y0[x] = luma(row0 + 4 * x);
        if (y1) y1[x] = luma(row1 + 4 * x);
    }
    for (int cx = from / 2; cx < (width + 1) / 2; ++cx) {
        const int a = 4 * (2 * cx), b = 4 * std::min(2 * cx + 1, width - 1);
        const int sb = row0[a] + row0[b] + row1[a] + row1[b];
        const int sg = row0[a + 1] + row0[b + 1] + row1[a + 1] + row1[b + 1];
        const int sr = row0[a + 2] + row0[b + 2] + row1[a + 2] + row1[b + 2];
        u[cx] = static_cast<uint8_t>((kUB * sb + kUG * sg + kUR * sr + kUVOffset) >> kUVShift);
        v[cx] = static_cast<uint8_t>((kVB * sb + kVG * sg + kVR * sr + kUVOffset) >> kUVShift);
    }
}

// A vector kernel converts the longest run of whole blocks from column 0 and
// returns how many columns it did (a multiple of its block, so even).
using RowPairKernel = int (*)(const uint8_t* row0, const uint8_t* row1, int width, uint8_t* y0, uint8_t* y1,
                              uint8_t* u, uint8_t* v);

#ifdef CORVANTA_X86

// The arithmetic of every vector path: pixels as 16-bit lanes B, G, R, A;
// _mm_madd_epi16 against (cB, cG, cR, 0) gives B cB + G cG and R cR per
// pixel, and one add of the two halves finishes the sum in 32 bits.

// [x0 + x1, x2 + x3, y0 + y1, y2 + y3]
inline __m128i pairSums(__m128i x, __m128i y) {
    const __m128 xf = _mm_castsi128_ps(x), yf = _mm_castsi128_ps(y);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(xf, yf, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

// Eight pixels' Y' from four registers of two 16-bit pixels each.
inline void lumaSse2(uint8_t* dst, const __m128i p[4], __m128i coefficients, __m128i offset) {
    __m128i lo = pairSums(_mm_madd_epi16(p[0], coefficients), _mm_madd_epi16(p[1], coefficients));
    __m128i hi = pairSums(_mm_madd_epi16(p[2], coefficients), _mm_madd_epi16(p[3], coefficients));
    lo = _mm_srai_epi32(_mm_add_epi32(lo, offset), kYShift);
    hi = _mm_srai_epi32(_mm_add_epi32(hi, offset), kYShift);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst),
                     _mm_packus_epi16(_mm_packs_epi32(lo, hi), _mm_setzero_si128()));
}

int rowPairSse2(const uint8_t* row0, const uint8_t* row1, int width, uint8_t* y0, uint8_t* y1, uint8_t* u,
                uint8_t* v) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i cy = _mm_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m128i cu = _mm_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m128i cv = _mm_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    const __m128i oy = _mm_set1_epi32(kYOffset);
    const __m128i ouv = _mm_set1_epi32(kUVOffset);
    int x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * x));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row0 + 4 * x + 16));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * x));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row1 + 4 * x + 16));
        // Pixels 0-1, 2-3, 4-5, 6-7 of each row.
        const __m128i p0[4] = {_mm_unpacklo_epi8(a0, zero), _mm_unpackhi_epi8(a0, zero),
                               _mm_unpacklo_epi8(b0, zero), _mm_unpackhi_epi8(b0, zero)};
        const __m128i p1[4] = {_mm_unpacklo_epi8(a1, zero), _mm_unpackhi_epi8(a1, zero),
                               _mm_unpacklo_epi8(b1, zero), _mm_unpackhi_epi8(b1, zero)};
        lumaSse2(y0 + x, p0, cy, oy);
        if (y1) lumaSse2(y1 + x, p1, cy, oy);

        // 2x2 sums: the two rows, then neighbouring pixels.
        __m128i s[4];
        for (int i = 0; i < 4; ++i) s[i] = _mm_add_epi16(p0[i], p1[i]);
        const __m128i q0 = _mm_add_epi16(_mm_unpacklo_epi64(s[0], s[1]), _mm_unpackhi_epi64(s[0], s[1]));
        const __m128i q1 = _mm_add_epi16(_mm_unpacklo_epi64(s[2], s[3]), _mm_unpackhi_epi64(s[2], s[3]));
        __m128i cb = pairSums(_mm_madd_epi16(q0, cu), _mm_madd_epi16(q1, cu));
        __m128i cr = pairSums(_mm_madd_epi16(q0, cv), _mm_madd_epi16(q1, cv));
        cb = _mm_srai_epi32(_mm_add_epi32(cb, ouv), kUVShift);
        cr = _mm_srai_epi32(_mm_add_epi32(cr, ouv), kUVShift);
        const __m128i bytes = _mm_packus_epi16(_mm_packs_epi32(cb, cr), zero);  // Cb 0-3, Cr 0-3
        const uint32_t cb4 = static_cast<uint32_t>(_mm_cvtsi128_si32(bytes));
        const uint32_t cr4 = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4)));
        std::memcpy(u + x / 2, &cb4, 4);
        std::memcpy(v + x / 2, &cr4, 4);
    }
    return x;
}

// The same per 128-bit lane on 256-bit registers, which puts the results of
// the two lanes side by side; permutes bring them back into order.
__attribute__((target("avx2"))) inline __m256i pairSums256(__m256i x, __m256i y) {
    const __m256 xf = _mm256_castsi256_ps(x), yf = _mm256_castsi256_ps(y);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(xf, yf, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(xf, yf, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm256_add_epi32(even, odd);
}

// Sixteen pixels' Y': registers hold pixels (0-1 | 4-5), (2-3 | 6-7),
// (8-9 | 12-13), (10-11 | 14-15).
__attribute__((target("avx2"))) inline void lumaAvx2(uint8_t* dst, const __m256i p[4], __m256i coefficients,
                                                     __m256i offset) {
    __m256i lo = pairSums256(_mm256_madd_epi16(p[0], coefficients), _mm256_madd_epi16(p[1], coefficients));
    __m256i hi = pairSums256(_mm256_madd_epi16(p[2], coefficients), _mm256_madd_epi16(p[3], coefficients));
    lo = _mm256_srai_epi32(_mm256_add_epi32(lo, offset), kYShift);  // 0-3 | 4-7
    hi = _mm256_srai_epi32(_mm256_add_epi32(hi, offset), kYShift);  // 8-11 | 12-15
    __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(lo, hi), _MM_SHUFFLE(3, 1, 2, 0));
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
}

__attribute__((target("avx2"))) int rowPairAvx2(const uint8_t* row0, const uint8_t* row1, int width,
                                                uint8_t* y0, uint8_t* y1, uint8_t* u, uint8_t* v) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i cy = _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m256i cu = _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m256i cv = _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    const __m256i oy = _mm256_set1_epi32(kYOffset);
    const __m256i ouv = _mm256_set1_epi32(kUVOffset);
    const __m256i chroma_order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
    const __m256i plane_order = _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5);
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row0 + 4 * x + 32));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row1 + 4 * x + 32));
        const __m256i p0[4] = {_mm256_unpacklo_epi8(a0, zero), _mm256_unpackhi_epi8(a0, zero),
                               _mm256_unpacklo_epi8(b0, zero), _mm256_unpackhi_epi8(b0, zero)};
        const __m256i p1[4] = {_mm256_unpacklo_epi8(a1, zero), _mm256_unpackhi_epi8(a1, zero),
                               _mm256_unpacklo_epi8(b1, zero), _mm256_unpackhi_epi8(b1, zero)};
        lumaAvx2(y0 + x, p0, cy, oy);
        if (y1) lumaAvx2(y1 + x, p1, cy, oy);

        __m256i s[4];
        for (int i = 0; i < 4; ++i) s[i] = _mm256_add_epi16(p0[i], p1[i]);
        // 2x2 sums of blocks (0 1 | 2 3) and (4 5 | 6 7).
        const __m256i q0 = _mm256_add_epi16(_mm256_unpacklo_epi64(s[0], s[1]), _mm256_unpackhi_epi64(s[0], s[1]));
        const __m256i q1 = _mm256_add_epi16(_mm256_unpacklo_epi64(s[2], s[3]), _mm256_unpackhi_epi64(s[2], s[3]));
        __m256i cb = pairSums256(_mm256_madd_epi16(q0, cu), _mm256_madd_epi16(q1, cu));  // 0 1 4 5 | 2 3 6 7
        __m256i cr = pairSums256(_mm256_madd_epi16(q0, cv), _mm256_madd_epi16(q1, cv));
        cb = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(_mm256_add_epi32(cb, ouv), kUVShift), chroma_order);
        cr = _mm256_permutevar8x32_epi32(_mm256_srai_epi32(_mm256_add_epi32(cr, ouv), kUVShift), chroma_order);
        const __m256i words = _mm256_packs_epi32(cb, cr);  // Cb 0-3 Cr 0-3 | Cb 4-7 Cr 4-7
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), plane_order);
        const __m128i both = _mm256_castsi256_si128(bytes);  // Cb 0-7, Cr 0-7
        _mm_storel_epi64(reinterpret_cast<__m128i*>(u + x / 2), both);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(v + x / 2), _mm_srli_si128(both, 8));
    }
    return x;
}

#endif  // CORVANTA_X86

void convertRows(const RowPairKernel* kernels, const uint8_t* bgra, size_t stride, int width, int height,
                 const I420Planes& out) {
    for (int r = 0; r < height; r += 2) {
        const bool pair = r + 1 < height;
        const uint8_t* row0 = bgra + static_cast<size_t>(r) * stride;
        const uint8_t* row1 = pair ? row0 + stride : row0;
        uint8_t* y0 = out.y + static_cast<ptrdiff_t>(r) * out.y_stride;
        uint8_t* y1 = pair ? y0 + out.y_stride : nullptr;
        uint8_t* u = out.u + static_cast<ptrdiff_t>(r / 2) * out.u_stride;
        uint8_t* v = out.v + static_cast<ptrdiff_t>(r / 2) * out.v_stride;
        // Each kernel takes whole blocks of what the wider one left; plain
        // C++ finishes the row.
        int done = 0;
        for (const RowPairKernel* k = kernels; *k != nullptr; ++k) {
            done += (*k)(row0 + 4 * done, row1 + 4 * done, width - done, y0 + done, y1 ? y1 + done : nullptr,
                         u + done / 2, v + done / 2);
        }
        rowPairScalar(row0, row1, done, width, y0, y1, u, v);
    }
}

using bgra_to_i420_testing::Path;

const RowPairKernel* kernelsOf(Path path) {
    static const RowPairKernel kNone[] = {nullptr};
#ifdef CORVANTA_X86
    static const RowPairKernel kSse2[] = {rowPairSse2, nullptr};
    static const RowPairKernel kAvx2[] = {rowPairAvx2, rowPairSse2, nullptr};
    if (path == Path::Avx2) return kAvx2;
    if (path == Path::Sse2) return kSse2;
#endif
    (void)path;
    return kNone;
}

Path bestPath() {
#ifdef CORVANTA_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Path::Avx2;
    if (__builtin_cpu_supports("sse2")) return Path::Sse2;
#endif
    return Path::Scalar;
}

}  // namespace bgra_to_i420_detail

using namespace bgra_to_i420_detail;

void bgra_to_i420_bt709(const uint8_t* bgra, size_t bgra_stride, int width, int height, const I420Planes& out) {
    static const RowPairKernel* const kernels = kernelsOf(bestPath());
    if (width < 1 || height < 1) return;
    convertRows(kernels, bgra, bgra_stride, width, height, out);
}

namespace bgra_to_i420_testing {

bool supported(Path path) {
    switch (path) {
        case Path::Scalar: return true;
        case Path::Sse2: return bestPath() != Path::Scalar;
        case Path::Avx2: return bestPath() == Path::Avx2;
    }
    return false;
}

Path selected() {
    static const Path path = bestPath();
    return path;
}

const char* name(Path path) {
    switch (path) {
        case Path::Scalar: return "scalar";
        case Path::Sse2: return "SSE2";
        case Path::Avx2: return "AVX2";
    }
    return "?";
}

void convert_with(Path path, const uint8_t* bgra, size_t bgra_stride, int width, int height,
                  const I420Planes& out) {
    if (width < 1 || height < 1 || !supported(path)) return;
    convertRows(kernelsOf(path), bgra, bgra_stride, width, height, out);
}

}  // namespace bgra_to_i420_testing

}  // namespace platform
