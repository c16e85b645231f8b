#include "platform/pixel_fitter.h"

#include <gtest/gtest.h>

namespace {

using platform::PixelBuffer;
using platform::PixelBufferRef;
using platform::PixelFitter;

// Each pixel carries its own position, so a crop keeps values and a scale does not.
PixelBufferRef positions(int width, int height) {
    PixelBufferRef b = PixelBufferRef::adopt(PixelBuffer::create(width, height));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = static_cast<uint8_t>(x);
            row[4 * x + 1] = static_cast<uint8_t>(y);
            row[4 * x + 2] = static_cast<uint8_t>(x >> 8);
            row[4 * x + 3] = 255;
        }
    }
    return b;
}

PixelBufferRef solid(int width, int height, uint8_t b, uint8_t g, uint8_t r) {
    PixelBufferRef buf = PixelBufferRef::adopt(PixelBuffer::create(width, height));
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buf->baseAddress() + static_cast<size_t>(y) * buf->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x + 0] = b;
            row[4 * x + 1] = g;
            row[4 * x + 2] = r;
            row[4 * x + 3] = 255;
        }
    }
    return buf;
}

const uint8_t* pixel(const PixelBufferRef& b, int x, int y) {
    return b->baseAddress() + static_cast<size_t>(y) * b->bytesPerRow() + static_cast<size_t>(x) * 4;
}

TEST(PixelFitter, SameSizePassesThrough) {
    PixelFitter fitter(64, 48);
    PixelBufferRef frame = positions(64, 48);
    PixelBufferRef out = fitter.fit(frame.get());
    EXPECT_EQ(out.get(), frame.get());
    EXPECT_EQ(frame->refCount(), 2);
    EXPECT_FALSE(fitter.fit(nullptr));
}

TEST(PixelFitter, OnePixelLargerIsCroppedInPlace) {
    struct Case {
        int w, h;
    } cases[] = {{1921, 1081}, {1921, 1080}, {1920, 1081}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        PixelFitter fitter(1920, 1080);
        PixelBufferRef frame = positions(c.w, c.h);
        PixelBuffer* raw = frame.get();
        PixelBufferRef out = fitter.fit(raw);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->width(), 1920);
        EXPECT_EQ(out->height(), 1080);
        EXPECT_EQ(out->baseAddress(), raw->baseAddress());  // no copy
        EXPECT_EQ(out->bytesPerRow(), raw->bytesPerRow());
        const uint8_t* last = pixel(out, 1919, 1079);
        EXPECT_EQ(last[0], static_cast<uint8_t>(1919));
        EXPECT_EQ(last[1], static_cast<uint8_t>(1079));
        EXPECT_EQ(last[2], 1919 >> 8);
        // The view keeps the frame alive after its owner lets go.
        frame.reset();
        EXPECT_EQ(raw->refCount(), 1);
        EXPECT_EQ(pixel(out, 5, 5)[0], 5);
    }
}

TEST(PixelFitter, OtherSizesAreScaled) {
    struct Case {
        int w, h;
    } cases[] = {{1280, 720}, {1922, 1080}, {640, 1200}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        PixelFitter fitter(320, 240);
        PixelBufferRef frame = solid(c.w, c.h, 10, 120, 230);
        PixelBufferRef out = fitter.fit(frame.get());
        ASSERT_TRUE(out);
        EXPECT_NE(out.get(), frame.get());
        EXPECT_EQ(out->width(), 320);
        EXPECT_EQ(out->height(), 240);
        for (auto [x, y] : {std::pair{0, 0}, std::pair{319, 239}, std::pair{160, 120}}) {
            const uint8_t* p = pixel(out, x, y);
            EXPECT_NEAR(p[0], 10, 1);
            EXPECT_NEAR(p[1], 120, 1);
            EXPECT_NEAR(p[2], 230, 1);
        }
    }
}

}  // namespace
