#include "platform/pixel_fitter.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace platform {

namespace pixel_fitter_detail {

// Scaled copies in flight at once: the encoder's queue plus the one being made.
constexpr size_t kPoolIdle = 4;

}  // namespace pixel_fitter_detail

PixelFitter::PixelFitter(int width, int height)
    : width_(width), height_(height), pool_(width, height, pixel_fitter_detail::kPoolIdle) {}

PixelFitter::~PixelFitter() {
    if (sws_) sws_freeContext(sws_);
}

PixelBufferRef PixelFitter::fit(PixelBuffer* frame) {
    if (frame == nullptr || width_ < 1 || height_ < 1) return {};
    const int dw = frame->width() - width_;
    const int dh = frame->height() - height_;
    if (dw == 0 && dh == 0) return PixelBufferRef::retain(frame);
    if (dw >= 0 && dw <= 1 && dh >= 0 && dh <= 1) return crop(frame);
    return scale(frame);
}

PixelBufferRef PixelFitter::crop(PixelBuffer* frame) {
    // Same memory and row length, fewer columns and rows; the view holds a
    // reference to the frame until the view itself is released.
    PixelBufferRef keep = PixelBufferRef::retain(frame);
    PixelBuffer* view = PixelBuffer::createWithBytes(width_, height_, frame->bytesPerRow(), frame->baseAddress(),
                                                     [keep]() mutable { keep.reset(); });
    return PixelBufferRef::adopt(view);
}

PixelBufferRef PixelFitter::scale(PixelBuffer* frame) {
    sws_ = sws_getCachedContext(sws_, frame->width(), frame->height(), AV_PIX_FMT_BGRA, width_, height_,
                                AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws_) return {};
    PixelBufferRef out = PixelBufferRef::adopt(pool_.acquire());
    if (!out) return {};
    frame->lockBaseAddress(true);
    out->lockBaseAddress(false);
    const uint8_t* src[4] = {frame->baseAddress(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(frame->bytesPerRow()), 0, 0, 0};
    uint8_t* dst[4] = {out->baseAddress(), nullptr, nullptr, nullptr};
    const int dstStride[4] = {static_cast<int>(out->bytesPerRow()), 0, 0, 0};
    const int rows = sws_scale(sws_, src, srcStride, 0, frame->height(), dst, dstStride);
    out->unlockBaseAddress(false);
    frame->unlockBaseAddress(true);
    if (rows <= 0) return {};
    return out;
}

}  // namespace platform
