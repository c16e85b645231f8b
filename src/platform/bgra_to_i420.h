#pragma once
// BGRA to I420 (planar Y'CbCr 4:2:0), BT.709 matrix, limited (video) range,
// from full-range RGB: the conversion in front of the H.264 encoder, written
// straight into the encoder's picture planes.
//
// Chroma is the mean of each 2x2 block (the siting of libswscale's area
// filter); at an odd right or bottom edge the last column or row stands in
// for the missing one. All arithmetic is in integers: Y from 15-bit
// coefficients, Cb and Cr from the 2x2 sums, each rounded to nearest.
//
// The work is done by AVX2 or SSE2 code when the CPU has it (chosen once, at
// the first call) and by plain C++ otherwise; every path gives the same bytes.
//
// Threads: any; no state but the choice of path.

#include <cstddef>
#include <cstdint>

namespace platform {

struct I420Planes {
    uint8_t* y = nullptr;
    int y_stride = 0;
    uint8_t* u = nullptr;  // Cb, (width + 1) / 2 by (height + 1) / 2
    int u_stride = 0;
    uint8_t* v = nullptr;  // Cr, the same size
    int v_stride = 0;
};

// `bgra` holds `height` rows of `width` pixels (B, G, R, A bytes; alpha is
// ignored), `bgra_stride` bytes apart. Nothing happens for a size below 1.
void bgra_to_i420_bt709(const uint8_t* bgra, size_t bgra_stride, int width, int height, const I420Planes& out);

// The code paths, so that tests can hold each one against the others and
// benchmarks can name the one in use.
namespace bgra_to_i420_testing {
enum class Path { Scalar, Sse2, Avx2 };
bool supported(Path path);
Path selected();
const char* name(Path path);
// Converts with `path`, which must be supported.
void convert_with(Path path, const uint8_t* bgra, size_t bgra_stride, int width, int height,
                  const I420Planes& out);
}  // namespace bgra_to_i420_testing

}  // namespace platform
