#pragma once
// Reference-counted BGRA images: what the capturer fills and the video
// encoder reads. A buffer is handed around as a raw pointer inside
// GpuFrameHandle::native_texture; whoever keeps it past a callback retains it.
//
// Buffers made by a PixelBufferPool go back to the pool when their last
// reference is released, so a 60 frames/s pipeline does not map and fault in
// a fresh 8 MB image per frame.
//
// Threads: retain/release from any thread; the pixels themselves are not
// guarded (one writer fills a buffer before it is shared, readers only read).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

class PixelBufferPool;

class PixelBuffer {
public:
    static constexpr uint32_t kFormatBGRA = 0x42475241;  // 'BGRA'

    // A standalone buffer with one reference; nullptr for a size below 1x1
    // or when memory runs out.
    static PixelBuffer* create(int width, int height);
    // Wraps memory the caller owns (a shared-memory segment the X server
    // writes into, so frames reach the encoder without a copy). `onFree` runs
    // once, on the thread that drops the last reference; the memory itself is
    // left alone. nullptr for an invalid size or a row shorter than width * 4.
    static PixelBuffer* createWithBytes(int width, int height, size_t bytesPerRow, uint8_t* data,
                                        std::function<void()> onFree);

    void retain();
    void release();  // frees the buffer (or returns it to its pool) at zero
    int refCount() const { return refs_.load(std::memory_order_acquire); }

    int width() const { return width_; }
    int height() const { return height_; }
    size_t bytesPerRow() const { return stride_; }
    uint32_t pixelFormat() const { return kFormatBGRA; }

    // The memory always lives in RAM; lock/unlock keep the platform's access
    // discipline (and catch unbalanced use in debug builds).
    void lockBaseAddress(bool readOnly);
    void unlockBaseAddress(bool readOnly);
    uint8_t* baseAddress() { return data_; }
    const uint8_t* baseAddress() const { return data_; }

    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

private:
    friend class PixelBufferPool;
    struct PoolState;
    PixelBuffer(int width, int height, size_t stride, uint8_t* data,
                std::shared_ptr<PoolState> pool);
    ~PixelBuffer();

    std::atomic<int> refs_{1};
    std::atomic<int> locks_{0};
    int width_;
    int height_;
    size_t stride_;
    uint8_t* data_;
    std::shared_ptr<PoolState> pool_;
    std::function<void()> on_free_;  // set for wrapped memory
};

// Owning reference: retains on copy, releases on destruction.
class PixelBufferRef {
public:
    PixelBufferRef() = default;
    // Takes over a reference the caller already holds (e.g. from create()).
    static PixelBufferRef adopt(PixelBuffer* buffer) { return PixelBufferRef(buffer); }
    // Adds a reference of its own.
    static PixelBufferRef retain(PixelBuffer* buffer) {
        if (buffer) buffer->retain();
        return PixelBufferRef(buffer);
    }
    PixelBufferRef(const PixelBufferRef& other) : buffer_(other.buffer_) {
        if (buffer_) buffer_->retain();
    }
    PixelBufferRef(PixelBufferRef&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
    PixelBufferRef& operator=(PixelBufferRef other) noexcept {
        std::swap(buffer_, other.buffer_);
        return *this;
    }
    ~PixelBufferRef() { reset(); }

    void reset() {
        if (buffer_) buffer_->release();
        buffer_ = nullptr;
    }
    PixelBuffer* get() const { return buffer_; }
    PixelBuffer* operator->() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    explicit PixelBufferRef(PixelBuffer* buffer) : buffer_(buffer) {}
    PixelBuffer* buffer_ = nullptr;
};

// Recycles buffers of one size. The pool may be destroyed while buffers it
// made are still referenced; they are then freed on their last release.
class PixelBufferPool {
public:
    // Keeps at most `maxIdle` released buffers for reuse.
    PixelBufferPool(int width, int height, size_t maxIdle = 8);
    ~PixelBufferPool();

    int width() const { return width_; }
    int height() const { return height_; }

    // A buffer with one reference, reused when one is idle; nullptr when the
    // pool's size is invalid or memory runs out.
    PixelBuffer* acquire();

private:
    int width_;
    int height_;
    std::shared_ptr<PixelBuffer::PoolState> state_;
};

}  // namespace platform
