#pragma once
// Brings frames of any size to one fixed size before they are encoded: a
// frame at most one pixel larger in each direction (the odd size that 4:2:0
// codes one pixel smaller) is cropped without a copy, any other size is
// scaled (bilinear) into a buffer of the fixed size.
//
// Threads: one caller at a time (the recording's frame callback); the
// buffers it returns may be held and released on any thread.

#include <memory>

#include "platform/pixel_buffer.h"

struct SwsContext;

namespace platform {

class PixelFitter {
public:
    PixelFitter(int width, int height);
    ~PixelFitter();
    PixelFitter(const PixelFitter&) = delete;
    PixelFitter& operator=(const PixelFitter&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }

    // `frame` itself (with a reference of its own) when it already has the
    // size; otherwise a cropped view that keeps `frame` alive, or a scaled
    // copy. Empty for a null frame, when memory runs out or scaling fails.
    PixelBufferRef fit(PixelBuffer* frame);

private:
    PixelBufferRef crop(PixelBuffer* frame);
    PixelBufferRef scale(PixelBuffer* frame);

    const int width_;
    const int height_;
    PixelBufferPool pool_;
    SwsContext* sws_ = nullptr;
};

}  // namespace platform
