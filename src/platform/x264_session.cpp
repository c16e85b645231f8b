#include "platform/x264_session.h"

#include <condition_variable>
#include <cstdarg>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

#include "platform/bgra_to_i420.h"
#include "platform/fault_switch.h"
#include "platform/libav_log.h"
#include "platform/pixel_buffer.h"
#include "platform/thread_name.h"
#include "util/thread_guard.h"

namespace platform {

namespace x264_session_detail {

constexpr int32_t kTimescale = 90000;
// Enough to ride out x264's slow first frames (its threads and buffers come
// into being then) and a busy moment later, without the caller's thread (the
// capture's pacing) waiting and its frame grid losing points meanwhile.
// Queued frames are converted to x264's pictures on a thread of their own as
// they come, and the caller's buffers go back then: a capture has only a few,
// and while x264 held them it took no pictures at all.
constexpr size_t kMaxQueuedFrames = 8;

// Preset for real-time sessions, measured with bench/encode (1920x1080 BGRA
// at 60 frames/s, 15 Mbit/s, pinned to two cores): "ultrafast" needs about
// 14 ms of CPU per frame, frame copy and conversion included (42% of two cores at 60
// frames/s; 105-110 frames/s flat out); "superfast" about 19 ms (58%) and
// "veryfast" about 27 ms (80%, 68 frames/s flat out). The recording shares
// those cores with the game and the capture, so only "ultrafast" leaves them
// room. It drops the 8x8 transform that High profile needs; openEncoder turns
// it back on. No tuning: "zerolatency" would also use slice threads at game
// rates, which measured 20% slower on two cores; the threads are chosen by
// rate instead (below).
constexpr const char* kRealTimePreset = "ultrafast";
constexpr const char* kRealTimeTune = nullptr;
// Sessions that need not keep up with a live source.
constexpr const char* kOfflinePreset = "medium";

constexpr int kReorderBFrames = 3;

// x264 hands a frame back only after as many later frames as it has frame
// threads beyond the first (plus its look-ahead, which the real-time preset
// leaves at 0, and B-frames). Whatever it holds is lost when the process is
// killed and reaches the file late, so real-time sessions keep it small:
// - at one frame in 100 ms or slower (the local recorder's 1 to 5 frames/s)
//   nothing is held: slice threads share each frame between them, so a frame
//   leaves before the next arrives;
// - faster, frame threads hold at most 50 ms of frames, leaving the other
//   half of 100 ms for the frame's own encoding: 4 threads at 60 frames/s
//   (3 held), 2 at 30.
constexpr int64_t kSlicedBelowFrameIntervalUs = 100000;
constexpr int64_t kHeldFramesBudgetUs = 50000;

// Frame threads for a real-time session at `fps`; 0 for slice threads.
int realTimeFrameThreads(int fps) {
    const int64_t interval_us = 1000000 / fps;
    if (interval_us >= kSlicedBelowFrameIntervalUs) return 0;
    return 1 + static_cast<int>(kHeldFramesBudgetUs / interval_us);
}

FaultSwitch<h264_session_testing::Fault>& faults() {
    static FaultSwitch<h264_session_testing::Fault> state;
    return state;
}

bool faultActive(h264_session_testing::Fault fault, int32_t* status = nullptr) {
    return faults().active(fault, status);
}

void x264LogToLogger(void*, int level, const char* format, va_list args) {
    if (level > X264_LOG_WARNING) return;
    log_library_message("x264: ", level == X264_LOG_ERROR, format, args);
}

int kbpsFromBitsPerSecond(int64_t bps) {
    const int64_t kbps = (bps + 500) / 1000;
    return static_cast<int>(kbps < 1 ? 1 : kbps);
}

struct Properties {
    bool real_time = false;
    bool allow_reordering = true;
    bool profile_high = false;
    int max_keyframe_interval = 0;  // 0: encoder default
    int expected_fps = 0;           // 0: encoder default (25)
    int64_t average_bit_rate = 0;   // 0: encoder default (constant quality)
    bool bt709_primaries = false;
    bool bt709_transfer = false;
    bool bt709_matrix = false;
};

// One frame in x264's own layout.
struct Picture {
    x264_picture_t pic{};
    Picture() = default;
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;
    ~Picture() { x264_picture_clean(&pic); }
};

struct Job {
    PixelBufferRef buffer;            // until converted
    std::unique_ptr<Picture> picture;  // once converted; none when that failed
    int64_t pts = 0;       // 1/90000 s
    int64_t duration = 0;  // 1/90000 s; -1 for none
    bool force_keyframe = false;
};

}  // namespace x264_session_detail

using namespace x264_session_detail;

int32_t H264EncodedSample::parameterSetAtIndex(size_t index, const uint8_t** set, size_t* setSize,
                                               size_t* count) const {
    const size_t n = parameter_sets ? parameter_sets->size() : 0;
    if (count) *count = n;
    if (index >= n) return h264_status::kParameter;
    const std::vector<uint8_t>& ps = (*parameter_sets)[index];
    if (set) *set = ps.data();
    if (setSize) *setSize = ps.size();
    return h264_status::kOk;
}

class H264CompressionSession::Impl {
public:
    // 4:2:0 needs even dimensions: an odd size is coded one pixel smaller,
    // dropping the last column or row of buffers of exactly that size.
    Impl(int width, int height, H264OutputCallback callback, void* refcon)
        : requested_width_(width), requested_height_(height), width_(width & ~1), height_(height & ~1),
          callback_(callback), refcon_(refcon) {}

    ~Impl() { invalidate(); }

    int32_t setProperty(H264Property key, int64_t value);
    int32_t prepare();
    int32_t encodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime duration, bool forceKeyFrame);
    int32_t completeFrames();
    void invalidate();

private:
    enum class State { Configuring, Running, Completed, Invalid };

    int32_t openEncoder();
    int32_t reconfigureBitRate(int64_t bps);
    void threadMain();
    void convertMain();
    bool encodeJob(Job& job);
    bool flushDelayed();
    bool deliver(x264_nal_t* nals, int frameSize, const x264_picture_t& out);
    std::unique_ptr<Picture> takePicture();
    bool convert(PixelBuffer* buffer, x264_picture_t& picture);
    void closeEncoder();

    const int requested_width_;
    const int requested_height_;
    const int width_;
    const int height_;
    const H264OutputCallback callback_;
    void* const refcon_;
    Properties props_;

    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<Job> queue_;
    State state_ = State::Configuring;
    bool flush_requested_ = false;
    bool flush_done_ = false;
    bool stop_ = false;
    size_t converted_ = 0;  // the queue's first jobs that are converted
    std::vector<std::unique_ptr<Picture>> spare_pictures_;
    std::thread thread_;
    std::thread convert_thread_;

    std::mutex encoder_mutex_;
    x264_t* encoder_ = nullptr;

    SwsContext* sws_ = nullptr;  // the converting thread's
    std::vector<std::vector<uint8_t>> parameter_sets_;
};

int32_t H264CompressionSession::Impl::setProperty(H264Property key, int64_t value) {
    bool running;
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        if (state_ == State::Invalid || state_ == State::Completed) return h264_status::kInvalidSession;
        running = state_ == State::Running;
        if (running && key != H264Property::AverageBitRate) return h264_status::kPropertyNotSupported;
    }
    switch (key) {
        case H264Property::RealTime: props_.real_time = value != 0; break;
        case H264Property::AllowFrameReordering: props_.allow_reordering = value != 0; break;
        case H264Property::ProfileLevel:
            if (value != kH264ProfileHighAutoLevel) return h264_status::kParameter;
            props_.profile_high = true;
            break;
        case H264Property::MaxKeyFrameInterval:
            if (value < 1 || value > std::numeric_limits<int32_t>::max()) return h264_status::kParameter;
            props_.max_keyframe_interval = static_cast<int>(value);
            break;
        case H264Property::ExpectedFrameRate:
            if (value < 1 || value > 1000) return h264_status::kParameter;
            props_.expected_fps = static_cast<int>(value);
            break;
        case H264Property::AverageBitRate:
            if (value < 1 || value > std::numeric_limits<int32_t>::max()) return h264_status::kParameter;
            if (running) return reconfigureBitRate(value);
            props_.average_bit_rate = value;
            break;
        case H264Property::ColorPrimaries:
        case H264Property::TransferFunction:
        case H264Property::YCbCrMatrix:
            if (value != kH264ColorITU_R_709_2) return h264_status::kParameter;
            if (key == H264Property::ColorPrimaries) props_.bt709_primaries = true;
            if (key == H264Property::TransferFunction) props_.bt709_transfer = true;
            if (key == H264Property::YCbCrMatrix) props_.bt709_matrix = true;
            break;
    }
    return h264_status::kOk;
}

int32_t H264CompressionSession::Impl::reconfigureBitRate(int64_t bps) {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    if (!encoder_) return h264_status::kInvalidSession;
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    const int kbps = kbpsFromBitsPerSecond(bps);
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
    if (x264_encoder_reconfig(encoder_, &p) < 0) return h264_status::kParameter;
    props_.average_bit_rate = bps;
    return h264_status::kOk;
}

int32_t H264CompressionSession::Impl::openEncoder() {
    x264_param_t p;
    const char* preset = props_.real_time ? kRealTimePreset : kOfflinePreset;
    const char* tune = props_.real_time ? kRealTimeTune : nullptr;
    if (x264_param_default_preset(&p, preset, tune) < 0) return h264_status::kCouldNotCreateEncoder;

    p.pf_log = x264LogToLogger;
    p.i_log_level = X264_LOG_WARNING;
    p.i_width = width_;
    p.i_height = height_;
    p.i_csp = X264_CSP_I420;
    p.i_threads = X264_THREADS_AUTO;

    // Rate control works from the nominal rate; the timestamps only travel.
    const int fps = props_.expected_fps > 0 ? props_.expected_fps : 25;
    if (props_.real_time) {
        p.rc.i_lookahead = 0;
        p.i_sync_lookahead = 0;
        const int frame_threads = realTimeFrameThreads(fps);
        p.b_sliced_threads = frame_threads == 0 ? 1 : 0;
        if (frame_threads > 0) p.i_threads = frame_threads;
    }
    p.i_fps_num = static_cast<uint32_t>(fps);
    p.i_fps_den = 1;
    p.b_vfr_input = 0;
    p.i_timebase_num = 1;
    p.i_timebase_den = kTimescale;

    if (props_.max_keyframe_interval > 0) p.i_keyint_max = props_.max_keyframe_interval;
    p.i_bframe = props_.allow_reordering ? kReorderBFrames : 0;

    if (props_.average_bit_rate > 0) {
        // A one-second buffer at the average rate: x264 changes the rate of a
        // running stream only under such a buffer (x264_encoder_reconfig).
        const int kbps = kbpsFromBitsPerSecond(props_.average_bit_rate);
        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = kbps;
        p.rc.i_vbv_max_bitrate = kbps;
        p.rc.i_vbv_buffer_size = kbps;
    }

    if (props_.bt709_primaries) p.vui.i_colorprim = 1;
    if (props_.bt709_transfer) p.vui.i_transfer = 1;
    if (props_.bt709_matrix) p.vui.i_colmatrix = 1;

    p.b_annexb = 0;
    p.b_repeat_headers = 0;
    p.b_aud = 0;

    if (props_.profile_high) {
        // x264 signals High only when a High tool is on; the 8x8 transform is
        // the cheap one (ultrafast turns it off).
        p.analyse.b_transform_8x8 = 1;
        if (x264_param_apply_profile(&p, "high") < 0) return h264_status::kCouldNotCreateEncoder;
    }

    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) return h264_status::kCouldNotCreateEncoder;

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0) {
        x264_encoder_close(encoder);
        return h264_status::kCouldNotCreateEncoder;
    }
    std::vector<uint8_t> sps, pps;
    for (int i = 0; i < count; ++i) {
        // Without Annex B each payload starts with its own 4-byte length.
        if (nals[i].i_payload <= 4) continue;
        std::vector<uint8_t> body(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
        if (nals[i].i_type == NAL_SPS && sps.empty()) sps = std::move(body);
        if (nals[i].i_type == NAL_PPS && pps.empty()) pps = std::move(body);
    }
    if (sps.empty() || pps.empty()) {
        x264_encoder_close(encoder);
        return h264_status::kCouldNotCreateEncoder;
    }
    parameter_sets_ = {std::move(sps), std::move(pps)};

    std::unique_ptr<Picture> first = takePicture();
    if (!first) {
        x264_encoder_close(encoder);
        return h264_status::kAllocationFailed;
    }
    spare_pictures_.push_back(std::move(first));

    std::lock_guard<std::mutex> lock(encoder_mutex_);
    encoder_ = encoder;
    return h264_status::kOk;
}

int32_t H264CompressionSession::Impl::prepare() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (state_ == State::Running) return h264_status::kOk;
    if (state_ != State::Configuring) return h264_status::kInvalidSession;
    lock.unlock();
    const int32_t status = openEncoder();
    lock.lock();
    if (status != h264_status::kOk) return status;
    state_ = State::Running;
    thread_ = util::startThread("H264Session", [this] { threadMain(); });
    convert_thread_ = util::startThread("H264Convert", [this] { convertMain(); });
    return h264_status::kOk;
}

int32_t H264CompressionSession::Impl::encodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime duration,
                                                  bool forceKeyFrame) {
    int32_t injected = 0;
    if (faultActive(h264_session_testing::Fault::EncodeFrame, &injected)) return injected;
    if (buffer == nullptr || !pts.isNumeric()) return h264_status::kParameter;
    // Opens the encoder on the first frame; refuses a completed or invalid session.
    const int32_t status = prepare();
    if (status != h264_status::kOk) return status;

    Job job;
    job.buffer = PixelBufferRef::retain(buffer);
    job.pts = convertScale(pts, kTimescale).value;
    job.duration = duration.isNumeric() ? convertScale(duration, kTimescale).value : -1;
    job.force_keyframe = forceKeyFrame;

    std::unique_lock<std::mutex> lock(queue_mutex_);
    queue_cv_.wait(lock, [this] { return queue_.size() < kMaxQueuedFrames || state_ != State::Running; });
    if (state_ != State::Running) return h264_status::kInvalidSession;
    queue_.push_back(std::move(job));
    queue_cv_.notify_all();
    return h264_status::kOk;
}

int32_t H264CompressionSession::Impl::completeFrames() {
    std::unique_lock<std::mutex> lock(queue_mutex_);
    if (state_ == State::Configuring || state_ == State::Completed) {
        if (state_ == State::Configuring) state_ = State::Completed;
        return h264_status::kOk;
    }
    if (state_ != State::Running) return h264_status::kInvalidSession;
    flush_requested_ = true;
    queue_cv_.notify_all();
    queue_cv_.wait(lock, [this] { return flush_done_ || stop_; });
    if (state_ == State::Running) state_ = State::Completed;
    return flush_done_ ? h264_status::kOk : h264_status::kInvalidSession;
}

void H264CompressionSession::Impl::invalidate() {
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        state_ = State::Invalid;
        stop_ = true;
        queue_cv_.notify_all();
    }
    // The converting thread may be filling a queued job's picture.
    if (thread_.joinable()) thread_.join();
    if (convert_thread_.joinable()) convert_thread_.join();
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.clear();
        converted_ = 0;
    }
    closeEncoder();
}

void H264CompressionSession::Impl::closeEncoder() {
    {
        std::lock_guard<std::mutex> lock(encoder_mutex_);
        if (encoder_) x264_encoder_close(encoder_);
        encoder_ = nullptr;
    }
    spare_pictures_.clear();
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
}

void H264CompressionSession::Impl::threadMain() {
    name_current_thread("H264Session");
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        queue_cv_.wait(lock, [this] {
            return stop_ || converted_ > 0 || (queue_.empty() && flush_requested_ && !flush_done_);
        });
        if (stop_) return;
        if (converted_ > 0) {
            Job job = std::move(queue_.front());
            queue_.pop_front();
            --converted_;
            queue_cv_.notify_all();  // room for a producer waiting on a full queue
            lock.unlock();
            encodeJob(job);
            lock.lock();
            if (job.picture) spare_pictures_.push_back(std::move(job.picture));
            continue;
        }
        lock.unlock();
        flushDelayed();
        lock.lock();
        flush_done_ = true;
        queue_cv_.notify_all();
    }
}

void H264CompressionSession::Impl::convertMain() {
    name_current_thread("H264Convert");
    std::unique_lock<std::mutex> lock(queue_mutex_);
    for (;;) {
        queue_cv_.wait(lock, [this] { return stop_ || converted_ < queue_.size(); });
        if (stop_) return;
        // Jobs are converted in order and only converted ones leave the
        // queue (but on stop, after this thread has ended): the first one
        // not converted stays that, however many leave meanwhile.
        PixelBufferRef buffer = std::move(queue_[converted_].buffer);
        std::unique_ptr<Picture> picture;
        if (!spare_pictures_.empty()) {
            picture = std::move(spare_pictures_.back());
            spare_pictures_.pop_back();
        }
        lock.unlock();
        if (!picture) picture = takePicture();
        if (picture && !convert(buffer.get(), picture->pic)) picture.reset();
        buffer.reset();  // back to the capture now
        lock.lock();
        if (stop_) return;
        queue_[converted_].picture = std::move(picture);
        ++converted_;
        queue_cv_.notify_all();
    }
}

std::unique_ptr<Picture> H264CompressionSession::Impl::takePicture() {
    auto picture = std::make_unique<Picture>();
    if (x264_picture_alloc(&picture->pic, X264_CSP_I420, width_, height_) < 0) {
        x264_picture_init(&picture->pic);  // nothing for the destructor to free
        return nullptr;
    }
    return picture;
}

bool H264CompressionSession::Impl::convert(PixelBuffer* buffer, x264_picture_t& picture) {
    const int flags = SWS_BILINEAR;
    const int srcWidth = buffer->width() == requested_width_ ? width_ : buffer->width();
    const int srcHeight = buffer->height() == requested_height_ ? height_ : buffer->height();
    if (props_.bt709_matrix && srcWidth == width_ && srcHeight == height_) {
        // The recording's case: no scaling, straight into x264's planes.
        buffer->lockBaseAddress(true);
        bgra_to_i420_bt709(buffer->baseAddress(), buffer->bytesPerRow(), width_, height_,
                           {picture.img.plane[0], picture.img.i_stride[0], picture.img.plane[1],
                            picture.img.i_stride[1], picture.img.plane[2], picture.img.i_stride[2]});
        buffer->unlockBaseAddress(true);
        return true;
    }
    sws_ = sws_getCachedContext(sws_, srcWidth, srcHeight, AV_PIX_FMT_BGRA, width_, height_,
                                AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
    if (!sws_) return false;
    if (props_.bt709_matrix) {
        // RGB in at full range, BT.709 Y'CbCr out at video range, as the VUI says.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws_, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    }
    buffer->lockBaseAddress(true);
    const uint8_t* src[4] = {buffer->baseAddress(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {static_cast<int>(buffer->bytesPerRow()), 0, 0, 0};
    const int rows = sws_scale(sws_, src, srcStride, 0, srcHeight, picture.img.plane, picture.img.i_stride);
    buffer->unlockBaseAddress(true);
    return rows > 0;
}

bool H264CompressionSession::Impl::encodeJob(Job& job) {
    int32_t injected = 0;
    if (faultActive(h264_session_testing::Fault::Output, &injected)) {
        callback_(refcon_, injected, nullptr);
        return false;
    }
    if (!job.picture) {  // it could not be converted
        callback_(refcon_, h264_status::kEncoderMalfunction, nullptr);
        return false;
    }
    x264_picture_t& picture = job.picture->pic;
    picture.i_pts = job.pts;
    picture.i_type = job.force_keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // x264 hands a picture's opaque back with that picture's output, however
    // late or reordered: the duration travels in it.
    static_assert(sizeof(void*) >= sizeof(int64_t), "the duration rides in a pointer");
    picture.opaque = reinterpret_cast<void*>(static_cast<intptr_t>(job.duration));

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    x264_picture_init(&out);
    int size;
    {
        std::lock_guard<std::mutex> lock(encoder_mutex_);
        size = x264_encoder_encode(encoder_, &nals, &count, &picture, &out);
    }
    if (size < 0) {
        callback_(refcon_, h264_status::kEncoderMalfunction, nullptr);
        return false;
    }
    if (size > 0) return deliver(nals, size, out);
    return true;
}

bool H264CompressionSession::Impl::flushDelayed() {
    for (;;) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t out;
        x264_picture_init(&out);
        int size;
        {
            std::lock_guard<std::mutex> lock(encoder_mutex_);
            if (!encoder_ || x264_encoder_delayed_frames(encoder_) <= 0) return true;
            size = x264_encoder_encode(encoder_, &nals, &count, nullptr, &out);
        }
        if (size < 0) {
            callback_(refcon_, h264_status::kEncoderMalfunction, nullptr);
            return false;
        }
        if (size > 0) deliver(nals, size, out);
    }
}

bool H264CompressionSession::Impl::deliver(x264_nal_t* nals, int frameSize, const x264_picture_t& out) {
    const auto duration = static_cast<int64_t>(reinterpret_cast<intptr_t>(out.opaque));
    int32_t injected = 0;
    if (faultActive(h264_session_testing::Fault::DropFrames)) {
        callback_(refcon_, h264_status::kOk, nullptr);
        return true;
    }
    if (faultActive(h264_session_testing::Fault::Output, &injected)) {
        callback_(refcon_, injected, nullptr);
        return false;
    }
    H264EncodedSample sample;
    sample.data = nals[0].p_payload;  // x264 keeps one access unit's NAL units contiguous
    sample.size = static_cast<size_t>(frameSize);
    sample.pts = MediaTime::make(out.i_pts, kTimescale);
    sample.dts = faultActive(h264_session_testing::Fault::NoDecodeTime) ? MediaTime::invalid()
                                                                         : MediaTime::make(out.i_dts, kTimescale);
    sample.duration = duration >= 0 && !faultActive(h264_session_testing::Fault::NoDuration)
                          ? MediaTime::make(duration, kTimescale)
                          : MediaTime::invalid();
    sample.has_attachments = !faultActive(h264_session_testing::Fault::NoAttachments);
    sample.not_sync = sample.has_attachments && !out.b_keyframe;
    sample.parameter_sets = &parameter_sets_;
    callback_(refcon_, h264_status::kOk, &sample);
    return true;
}

H264CompressionSession::H264CompressionSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H264CompressionSession::~H264CompressionSession() { invalidate(); }

std::unique_ptr<H264CompressionSession> H264CompressionSession::create(int width, int height,
                                                                       H264OutputCallback callback,
                                                                       void* refcon, int32_t& status) {
    if (faultActive(h264_session_testing::Fault::Create, &status)) return nullptr;
    if (width < 2 || height < 2 || width > 16384 || height > 16384 || callback == nullptr) {
        status = h264_status::kParameter;
        return nullptr;
    }
    status = h264_status::kOk;
    return std::unique_ptr<H264CompressionSession>(
        new H264CompressionSession(std::make_unique<Impl>(width, height, callback, refcon)));
}

int32_t H264CompressionSession::setProperty(H264Property key, int64_t value) {
    return impl_->setProperty(key, value);
}
int32_t H264CompressionSession::prepareToEncodeFrames() { return impl_->prepare(); }
int32_t H264CompressionSession::encodeFrame(PixelBuffer* buffer, MediaTime pts, MediaTime duration,
                                            bool forceKeyFrame) {
    return impl_->encodeFrame(buffer, pts, duration, forceKeyFrame);
}
int32_t H264CompressionSession::completeFrames() { return impl_->completeFrames(); }
void H264CompressionSession::invalidate() {
    if (impl_) impl_->invalidate();
}

std::string H264CompressionSession::encoderName() { return "libx264 core " + std::to_string(X264_BUILD); }

namespace h264_session_testing {

void injectFault(Fault fault, int32_t status) { faults().set(fault, status); }

void clearFaults() { faults().clear(); }

}  // namespace h264_session_testing

}  // namespace platform
