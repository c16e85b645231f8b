#include "platform/pixel_buffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using platform::PixelBuffer;
using platform::PixelBufferPool;
using platform::PixelBufferRef;

TEST(PixelBuffer, RejectsInvalidSizes) {
    struct Case { int w, h; } cases[] = {{0, 10}, {10, 0}, {-1, 5}, {16385, 10}, {10, 16385}};
    for (const auto& c : cases) EXPECT_EQ(PixelBuffer::create(c.w, c.h), nullptr) << c.w << "x" << c.h;
}

TEST(PixelBuffer, RowsAreAlignedAndWritable) {
    PixelBufferRef buf = PixelBufferRef::adopt(PixelBuffer::create(1366, 3));
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->width(), 1366);
    EXPECT_EQ(buf->height(), 3);
    EXPECT_GE(buf->bytesPerRow(), 1366u * 4);
    EXPECT_EQ(buf->bytesPerRow() % 64, 0u);
    EXPECT_EQ(buf->pixelFormat(), 0x42475241u);
    buf->lockBaseAddress(false);
    uint8_t* row = buf->baseAddress() + 2 * buf->bytesPerRow();
    row[1366 * 4 - 1] = 0xAB;  // last byte of the last row is ours to write
    EXPECT_EQ(row[1366 * 4 - 1], 0xAB);
    buf->unlockBaseAddress(false);
}

TEST(PixelBuffer, RefCountingAcrossThreads) {
    PixelBuffer* raw = PixelBuffer::create(8, 8);
    ASSERT_NE(raw, nullptr);
    {
        PixelBufferRef owner = PixelBufferRef::adopt(raw);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([raw] {
                for (int j = 0; j < 10000; ++j) {
                    PixelBufferRef copy = PixelBufferRef::retain(raw);
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(raw->refCount(), 1);
    }
}

TEST(PixelBufferPool, ReusesReleasedMemory) {
    PixelBufferPool pool(64, 32, 2);
    PixelBuffer* a = pool.acquire();
    ASSERT_NE(a, nullptr);
    uint8_t* memory = a->baseAddress();
    a->release();
    PixelBufferRef b = PixelBufferRef::adopt(pool.acquire());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->baseAddress(), memory);
    EXPECT_EQ(b->width(), 64);
    EXPECT_EQ(b->height(), 32);
}

TEST(PixelBufferPool, BuffersOutliveThePool) {
    PixelBufferRef survivor;
    {
        PixelBufferPool pool(16, 16);
        survivor = PixelBufferRef::adopt(pool.acquire());
        ASSERT_TRUE(survivor);
    }
    survivor->baseAddress()[0] = 1;  // still valid memory (ASan/valgrind would flag otherwise)
    survivor.reset();
}

TEST(PixelBufferPool, InvalidSizeYieldsNothing) {
    PixelBufferPool pool(0, 10);
    EXPECT_EQ(pool.acquire(), nullptr);
}

}  // namespace
