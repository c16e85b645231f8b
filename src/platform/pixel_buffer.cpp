#include "platform/pixel_buffer.h"

#include <cassert>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

namespace pixel_buffer_detail {

// Rows aligned to 64 bytes so that SIMD converters read whole cache lines.
constexpr size_t kRowAlign = 64;

size_t strideFor(int width) {
    size_t row = static_cast<size_t>(width) * 4;
    return (row + kRowAlign - 1) / kRowAlign * kRowAlign;
}

bool validSize(int width, int height) {
    // 16384 is far beyond any screen and keeps stride * height well inside size_t.
    return width >= 1 && height >= 1 && width <= 16384 && height <= 16384;
}

uint8_t* allocate(size_t stride, int height) {
    void* p = std::aligned_alloc(kRowAlign, stride * static_cast<size_t>(height));
    return static_cast<uint8_t*>(p);
}

}  // namespace pixel_buffer_detail

struct PixelBuffer::PoolState {
    std::mutex mutex;
    std::vector<uint8_t*> idle;  // memory of released buffers, ready for reuse
    size_t max_idle = 0;
    bool closed = false;  // the pool object is gone: free instead of recycling

    ~PoolState() {
        for (uint8_t* p : idle) std::free(p);
    }
};

PixelBuffer::PixelBuffer(int width, int height, size_t stride, uint8_t* data,
                         std::shared_ptr<PoolState> pool)
    : width_(width), height_(height), stride_(stride), data_(data), pool_(std::move(pool)) {}

PixelBuffer::~PixelBuffer() {
    if (on_free_) {
        on_free_();
        return;
    }
    if (pool_) {
        std::lock_guard<std::mutex> lock(pool_->mutex);
        if (!pool_->closed && pool_->idle.size() < pool_->max_idle) {
            pool_->idle.push_back(data_);
            data_ = nullptr;
        }
    }
    std::free(data_);
}

PixelBuffer* PixelBuffer::create(int width, int height) {
    using namespace pixel_buffer_detail;
    if (!validSize(width, height)) return nullptr;
    size_t stride = strideFor(width);
    uint8_t* data = allocate(stride, height);
    if (!data) return nullptr;
    return new (std::nothrow) PixelBuffer(width, height, stride, data, nullptr);
}

PixelBuffer* PixelBuffer::createWithBytes(int width, int height, size_t bytesPerRow, uint8_t* data,
                                          std::function<void()> onFree) {
    using namespace pixel_buffer_detail;
    if (!validSize(width, height) || data == nullptr || bytesPerRow < static_cast<size_t>(width) * 4)
        return nullptr;
    auto* buffer = new (std::nothrow) PixelBuffer(width, height, bytesPerRow, data, nullptr);
    if (buffer) buffer->on_free_ = std::move(onFree);
    return buffer;
}

void PixelBuffer::retain() { refs_.fetch_add(1, std::memory_order_relaxed); }

void PixelBuffer::release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void PixelBuffer::lockBaseAddress(bool /*readOnly*/) { locks_.fetch_add(1, std::memory_order_relaxed); }

void PixelBuffer::unlockBaseAddress(bool /*readOnly*/) {
    [[maybe_unused]] int before = locks_.fetch_sub(1, std::memory_order_relaxed);
    assert(before > 0 && "unbalanced PixelBuffer unlock");
}

PixelBufferPool::PixelBufferPool(int width, int height, size_t maxIdle)
    : width_(width), height_(height), state_(std::make_shared<PixelBuffer::PoolState>()) {
    state_->max_idle = maxIdle;
}

PixelBufferPool::~PixelBufferPool() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->closed = true;
}

PixelBuffer* PixelBufferPool::acquire() {
    using namespace pixel_buffer_detail;
    if (!validSize(width_, height_)) return nullptr;
    size_t stride = strideFor(width_);
    uint8_t* data = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (!state_->idle.empty()) {
            data = state_->idle.back();
            state_->idle.pop_back();
        }
    }
    if (!data) data = allocate(stride, height_);
    if (!data) return nullptr;
    auto* buffer = new (std::nothrow) PixelBuffer(width_, height_, stride, data, state_);
    if (!buffer) std::free(data);
    return buffer;
}

}  // namespace platform
