#include "platform/x264_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/pixel_buffer.h"
#include "support/synthetic_media.h"

namespace {

using namespace platform;

struct Output {
    int32_t status = 0;
    bool dropped = false;
    std::vector<uint8_t> data;
    MediaTime pts, dts, duration;
    bool sync = false;
    std::vector<std::vector<uint8_t>> parameter_sets;
    std::thread::id thread;
};

// Collects callbacks; the callbacks run on the session's thread.
class Collector {
public:
    static void callback(void* refcon, int32_t status, const H264EncodedSample* sample) {
        auto* self = static_cast<Collector*>(refcon);
        Output out;
        out.status = status;
        out.thread = std::this_thread::get_id();
        if (sample == nullptr) {
            out.dropped = true;
        } else {
            out.data.assign(sample->data, sample->data + sample->size);
            out.pts = sample->pts;
            out.dts = sample->dts;
            out.duration = sample->duration;
            out.sync = !(sample->has_attachments && sample->not_sync);
            size_t count = 0;
            sample->parameterSetAtIndex(0, nullptr, nullptr, &count);
            for (size_t i = 0; i < count; ++i) {
                const uint8_t* set = nullptr;
                size_t size = 0;
                EXPECT_EQ(sample->parameterSetAtIndex(i, &set, &size, nullptr), 0);
                out.parameter_sets.emplace_back(set, set + size);
            }
            EXPECT_NE(sample->parameterSetAtIndex(count, nullptr, nullptr, nullptr), 0);
        }
        std::unique_lock<std::mutex> lock(self->mutex);
        self->outputs.push_back(std::move(out));
        self->changed.notify_all();
        self->changed.wait(lock, [self] { return !self->holding; });
    }

    // The session's thread stops in its next output until let go: an encoder
    // busy with a frame.
    void hold() {
        std::lock_guard<std::mutex> lock(mutex);
        holding = true;
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        changed.notify_all();
    }
    bool waitForOutputs(size_t n, std::chrono::milliseconds within = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, within, [&] { return outputs.size() >= n; });
    }

    std::vector<Output> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(outputs);
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    std::vector<Output> outputs;
};

class X264Session : public ::testing::Test {
protected:
    void TearDown() override { h264_session_testing::clearFaults(); }

    std::unique_ptr<H264CompressionSession> makeSession(int w, int h, int keyint = 30, int64_t bps = 2000000) {
        int32_t status = -1;
        auto s = H264CompressionSession::create(w, h, &Collector::callback, &collector, status);
        EXPECT_EQ(status, 0);
        if (!s) return nullptr;
        EXPECT_EQ(s->setProperty(H264Property::RealTime, 1), 0);
        EXPECT_EQ(s->setProperty(H264Property::AllowFrameReordering, 0), 0);
        EXPECT_EQ(s->setProperty(H264Property::ProfileLevel, kH264ProfileHighAutoLevel), 0);
        EXPECT_EQ(s->setProperty(H264Property::MaxKeyFrameInterval, keyint), 0);
        EXPECT_EQ(s->setProperty(H264Property::ExpectedFrameRate, 30), 0);
        EXPECT_EQ(s->setProperty(H264Property::AverageBitRate, bps), 0);
        EXPECT_EQ(s->setProperty(H264Property::YCbCrMatrix, kH264ColorITU_R_709_2), 0);
        return s;
    }

    void submit(H264CompressionSession& s, int w, int h, int from, int count, int forceKeyAt = -1) {
        for (int i = from; i < from + count; ++i) {
            PixelBufferRef buffer = PixelBufferRef::adopt(PixelBuffer::create(w, h));
            corvanta_test::paintFrame(buffer.get(), i);
            ASSERT_EQ(s.encodeFrame(buffer.get(), MediaTime::make(i * 3000, 90000), MediaTime::make(3000, 90000),
                                    i == forceKeyAt),
                      0);
        }
    }

    Collector collector;
};

// Walks the 4-byte lengths; returns the NAL types, or nothing when the
// lengths do not tile the sample exactly.
std::vector<int> nalTypes(const std::vector<uint8_t>& data) {
    std::vector<int> types;
    size_t pos = 0;
    while (pos + 4 <= data.size()) {
        const size_t len = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) | (size_t{data[pos + 2]} << 8) |
                           data[pos + 3];
        pos += 4;
        if (len == 0 || pos + len > data.size()) return {};
        types.push_back(data[pos] & 0x1F);
        pos += len;
    }
    if (pos != data.size()) return {};
    return types;
}

TEST_F(X264Session, DeliversLengthPrefixedAccessUnitsOnItsOwnThread) {
    auto session = makeSession(320, 240);
    ASSERT_TRUE(session);
    ASSERT_EQ(session->prepareToEncodeFrames(), 0);
    submit(*session, 320, 240, 0, 35, 10);
    ASSERT_EQ(session->completeFrames(), 0);  // every callback has run when it returns

    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 35u);
    std::set<int64_t> pts;
    for (size_t i = 0; i < out.size(); ++i) {
        const Output& o = out[i];
        EXPECT_EQ(o.status, 0);
        EXPECT_NE(o.thread, std::this_thread::get_id());
        std::vector<int> types = nalTypes(o.data);
        ASSERT_FALSE(types.empty()) << "sample " << i << " is not length-prefixed";
        for (int t : types) {
            EXPECT_NE(t, 7) << "SPS in band";
            EXPECT_NE(t, 8) << "PPS in band";
        }
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(o.sync, idr) << "sample " << i;
        EXPECT_EQ(o.pts.timescale, 90000);
        EXPECT_EQ(o.dts.value, o.pts.value);  // no reordering asked for
        EXPECT_EQ(o.duration.value, 3000);
        ASSERT_EQ(o.parameter_sets.size(), 2u);
        EXPECT_EQ(o.parameter_sets[0][0] & 0x1F, 7);
        EXPECT_EQ(o.parameter_sets[1][0] & 0x1F, 8);
        EXPECT_EQ(o.parameter_sets[0][1], 100) << "profile_idc: High";
        pts.insert(o.pts.value);
    }
    EXPECT_EQ(pts.size(), 35u);
    // Key frames: the first, the forced one, then every 30 frames after it.
    std::vector<int64_t> keys;
    for (const Output& o : out) {
        if (o.sync) keys.push_back(o.pts.value / 3000);
    }
    EXPECT_EQ(keys, (std::vector<int64_t>{0, 10}));

    PixelBufferRef late = PixelBufferRef::adopt(PixelBuffer::create(320, 240));
    EXPECT_EQ(session->encodeFrame(late.get(), MediaTime::make(0, 90000), MediaTime::invalid(), false),
              h264_status::kInvalidSession);
}

TEST_F(X264Session, ReorderingGivesDecodeTimesBeforePresentation) {
    int32_t status = -1;
    auto s = H264CompressionSession::create(160, 128, &Collector::callback, &collector, status);
    ASSERT_TRUE(s);
    s->setProperty(H264Property::AllowFrameReordering, 1);
    submit(*s, 160, 128, 0, 20);
    ASSERT_EQ(s->completeFrames(), 0);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 20u);
    bool reordered = false;
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_LE(out[i].dts.value, out[i].pts.value);
        if (i > 0) {
            EXPECT_GT(out[i].dts.value, out[i - 1].dts.value);
        }
        if (out[i].pts.value != out[i].dts.value) reordered = true;
    }
    EXPECT_TRUE(reordered);
}

TEST_F(X264Session, OddAndMismatchedSizesStillEncode) {
    // An odd session size is coded one pixel smaller; a buffer of another
    // size is scaled to the session's.
    auto s = makeSession(161, 121);
    ASSERT_TRUE(s);
    submit(*s, 161, 121, 0, 3);
    submit(*s, 320, 200, 3, 3);
    ASSERT_EQ(s->completeFrames(), 0);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 6u);
    for (const Output& o : out) EXPECT_EQ(o.status, 0);
}

TEST_F(X264Session, AverageBitRateChangesWhileEncoding) {
    auto s = makeSession(320, 240, 1000, 4000000);
    ASSERT_TRUE(s);
    submit(*s, 320, 240, 0, 30);
    ASSERT_EQ(s->setProperty(H264Property::AverageBitRate, 200000), 0);
    submit(*s, 320, 240, 30, 60);
    ASSERT_EQ(s->completeFrames(), 0);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 90u);
    auto bytes = [&](size_t from, size_t to) {
        size_t n = 0;
        for (size_t i = from; i < to; ++i) n += out[i].data.size();
        return n;
    };
    // The last 30 frames run under the new rate: a twentieth of the old one.
    EXPECT_LT(bytes(60, 90) * 4, bytes(0, 30));
}

TEST_F(X264Session, RefusesBadInput) {
    int32_t status = 0;
    EXPECT_EQ(H264CompressionSession::create(0, 240, &Collector::callback, &collector, status), nullptr);
    EXPECT_EQ(status, h264_status::kParameter);
    auto s = makeSession(64, 64);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->setProperty(H264Property::AverageBitRate, 0), h264_status::kParameter);
    EXPECT_EQ(s->setProperty(H264Property::AverageBitRate, int64_t{1} << 31), h264_status::kParameter);
    EXPECT_EQ(s->setProperty(H264Property::ProfileLevel, 7), h264_status::kParameter);
    EXPECT_EQ(s->encodeFrame(nullptr, MediaTime::make(0, 90000), MediaTime::invalid(), false), h264_status::kParameter);
    submit(*s, 64, 64, 0, 1);
    EXPECT_EQ(s->setProperty(H264Property::MaxKeyFrameInterval, 10), h264_status::kPropertyNotSupported);
    s->invalidate();
    s->invalidate();
    PixelBufferRef buffer = PixelBufferRef::adopt(PixelBuffer::create(64, 64));
    EXPECT_EQ(s->encodeFrame(buffer.get(), MediaTime::make(0, 90000), MediaTime::invalid(), false),
              h264_status::kInvalidSession);
}

TEST_F(X264Session, RetainsBuffersOnlyUntilEncoded) {
    auto s = makeSession(64, 64);
    ASSERT_TRUE(s);
    PixelBufferRef buffer = PixelBufferRef::adopt(PixelBuffer::create(64, 64));
    corvanta_test::paintFrame(buffer.get(), 0);
    ASSERT_EQ(s->encodeFrame(buffer.get(), MediaTime::make(0, 90000), MediaTime::invalid(), false), 0);
    ASSERT_EQ(s->completeFrames(), 0);
    EXPECT_EQ(buffer->refCount(), 1);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_FALSE(out[0].duration.isValid());  // none was given
}

// A capture lends its buffers from a small pool: frames waiting for a busy
// encoder must not keep them, or the capture has none to take pictures with.
TEST_F(X264Session, BuffersGoBackWhileTheEncoderIsBusy) {
    auto s = makeSession(64, 64);
    ASSERT_TRUE(s);
    collector.hold();
    // x264 answers a frame once its threads have later ones.
    int next = 0;
    while (next < 10 && !collector.waitForOutputs(1, std::chrono::milliseconds(200))) submit(*s, 64, 64, next++, 1);
    ASSERT_TRUE(collector.waitForOutputs(1)) << "no output";

    std::vector<PixelBufferRef> waiting;
    for (int i = next; i < next + 5; ++i) {
        waiting.push_back(PixelBufferRef::adopt(PixelBuffer::create(64, 64)));
        corvanta_test::paintFrame(waiting.back().get(), i);
        ASSERT_EQ(s->encodeFrame(waiting.back().get(), MediaTime::make(i * 3000, 90000), MediaTime::make(3000, 90000),
                                 false),
                  0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto held = [&] {
        return std::count_if(waiting.begin(), waiting.end(), [](const PixelBufferRef& b) { return b->refCount() > 1; });
    };
    while (held() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(held(), 0) << "buffers still held while the encoder is busy";

    collector.letGo();
    ASSERT_EQ(s->completeFrames(), 0);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), static_cast<size_t>(next) + 5);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].status, 0);
        EXPECT_EQ(out[i].pts.value, static_cast<int64_t>(i) * 3000) << "the frames in their order";
    }
}

TEST_F(X264Session, InjectedFaultsReachTheCallback) {
    h264_session_testing::injectFault(h264_session_testing::Fault::Create, -4);
    int32_t status = 0;
    EXPECT_EQ(H264CompressionSession::create(64, 64, &Collector::callback, &collector, status), nullptr);
    EXPECT_EQ(status, -4);
    h264_session_testing::clearFaults();

    auto s = makeSession(64, 64);
    ASSERT_TRUE(s);
    h264_session_testing::injectFault(h264_session_testing::Fault::Output, -77);
    submit(*s, 64, 64, 0, 1);
    ASSERT_EQ(s->completeFrames(), 0);
    std::vector<Output> out = collector.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status, -77);
    EXPECT_TRUE(out[0].dropped);
}

TEST(X264SessionName, NamesTheLibrary) {
    EXPECT_EQ(H264CompressionSession::encoderName().rfind("libx264 core ", 0), 0u);
}

}  // namespace
