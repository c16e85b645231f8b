#include "platform/aac_converter.h"

#include <algorithm>
#include <cstring>
#include <iterator>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "platform/fault_switch.h"
#include "platform/libav_log.h"

namespace platform {

namespace aac_converter_detail {

constexpr int kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                22050, 16000, 12000, 11025, 8000,  7350};

FaultSwitch<aac_converter_testing::Fault>& faults() {
    static FaultSwitch<aac_converter_testing::Fault> state;
    return state;
}

bool faultActive(aac_converter_testing::Fault fault, int32_t* status = nullptr) {
    return faults().active(fault, status);
}

}  // namespace aac_converter_detail

using namespace aac_converter_detail;

int aac_sampling_frequency_index(int sampleRate) {
    const int* found = std::find(std::begin(kSampleRates), std::end(kSampleRates), sampleRate);
    return found == std::end(kSampleRates) ? -1 : static_cast<int>(found - std::begin(kSampleRates));
}

class AacConverter::Impl {
public:
    Impl(int sampleRate, int channels) : sample_rate_(sampleRate), channels_(channels) {}
    ~Impl() { close(); }

    int32_t open();
    void close();
    int32_t setBitRate(uint32_t bps);
    uint32_t bitRate() const { return bit_rate_; }
    int primingFrames() const { return codec_ ? codec_->initial_padding : 0; }
    int32_t fill(AacInputProc input, void* context, uint32_t* ioPackets, uint8_t* out, uint32_t outCapacity,
                 uint32_t* packetBytes);

private:
    int32_t sendStaged(bool endOfStream);

    const int sample_rate_;
    const int channels_;
    uint32_t bit_rate_ = 0;  // 0: the encoder's own default
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    // Holds a made packet until it is handed out (kept across a call whose
    // buffer was too small for it); empty (no data) otherwise.
    AVPacket* packet_ = nullptr;
    int staged_ = 0;         // frames waiting in frame_
    bool started_ = false;   // PCM has been taken
    bool eof_sent_ = false;
};

int32_t AacConverter::Impl::open() {
    close();
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return aac_status::kFormatNotSupported;
    codec_ = avcodec_alloc_context3(codec);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!codec_ || !frame_ || !packet_) return AVERROR(ENOMEM);
    codec_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec_->sample_rate = sample_rate_;
    av_channel_layout_default(&codec_->ch_layout, channels_);
    codec_->time_base = AVRational{1, sample_rate_};
    codec_->profile = FF_PROFILE_AAC_LOW;
    if (bit_rate_ > 0) codec_->bit_rate = bit_rate_;
    int r = avcodec_open2(codec_, codec, nullptr);
    if (r < 0) return r == AVERROR(EINVAL) ? aac_status::kFormatNotSupported : r;

    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->nb_samples = kFramesPerPacket;
    frame_->sample_rate = sample_rate_;
    r = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    if (r < 0) return r;
    r = av_frame_get_buffer(frame_, 0);
    if (r < 0) return r;
    return aac_status::kOk;
}

void AacConverter::Impl::close() {
    avcodec_free_context(&codec_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    staged_ = 0;
    eof_sent_ = false;
}

int32_t AacConverter::Impl::setBitRate(uint32_t bps) {
    if (bps == 0) return aac_status::kPropertyNotSupported;
    if (started_) return aac_status::kPropertyNotSupported;
    const uint32_t previous = bit_rate_;
    bit_rate_ = bps;
    // libavcodec reads the rate when the encoder opens, so reopen it.
    const int32_t status = open();
    if (status != aac_status::kOk) {
        bit_rate_ = previous;
        open();
    }
    return status;
}

int32_t AacConverter::Impl::sendStaged(bool endOfStream) {
    if (staged_ > 0) {
        frame_->nb_samples = staged_;
        const int r = avcodec_send_frame(codec_, frame_);
        frame_->nb_samples = kFramesPerPacket;
        staged_ = 0;
        if (r < 0) return r;
    }
    if (endOfStream) {
        const int r = avcodec_send_frame(codec_, nullptr);
        eof_sent_ = true;
        if (r < 0 && r != AVERROR_EOF) return r;
    }
    return aac_status::kOk;
}

int32_t AacConverter::Impl::fill(AacInputProc input, void* context, uint32_t* ioPackets, uint8_t* out,
                                 uint32_t outCapacity, uint32_t* packetBytes) {
    const uint32_t wanted = std::min<uint32_t>(*ioPackets, 1);
    *ioPackets = 0;
    if (packetBytes) *packetBytes = 0;
    if (wanted == 0) return aac_status::kOk;
    for (;;) {
        if (packet_->data != nullptr) {
            const auto size = static_cast<uint32_t>(packet_->size);
            if (size > outCapacity) return aac_status::kInvalidOutputSize;
            std::memcpy(out, packet_->data, size);
            if (packetBytes) *packetBytes = size;
            av_packet_unref(packet_);
            *ioPackets = 1;
            return aac_status::kOk;
        }
        int r = avcodec_receive_packet(codec_, packet_);
        if (r == 0) continue;
        if (r == AVERROR_EOF) return aac_status::kOk;  // flushed: nothing more comes
        if (r != AVERROR(EAGAIN)) return r;
        if (eof_sent_) return aac_status::kOk;

        uint32_t frames = static_cast<uint32_t>(kFramesPerPacket - staged_);
        const int16_t* data = nullptr;
        const int32_t status = input(context, &frames, &data);
        frames = std::min<uint32_t>(frames, static_cast<uint32_t>(kFramesPerPacket - staged_));
        if (frames > 0 && data != nullptr) {
            started_ = true;
            r = av_frame_make_writable(frame_);
            if (r < 0) return r;
            for (int ch = 0; ch < channels_; ++ch) {
                float* dst = reinterpret_cast<float*>(frame_->extended_data[ch]) + staged_;
                const int16_t* src = data + ch;
                for (uint32_t i = 0; i < frames; ++i) {
                    dst[i] = src[static_cast<size_t>(i) * channels_] * (1.0f / 32768.0f);
                }
            }
            staged_ += static_cast<int>(frames);
            if (staged_ == kFramesPerPacket) {
                r = sendStaged(false);
                if (r < 0) return r;
            }
            continue;
        }
        if (status != aac_status::kOk) return status;  // no data yet
        r = sendStaged(true);
        if (r < 0) return r;
    }
}

AacConverter::AacConverter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacConverter::~AacConverter() = default;

std::unique_ptr<AacConverter> AacConverter::create(int sampleRate, int channels, int32_t& status) {
    routeLibavLogs();
    if (faultActive(aac_converter_testing::Fault::Create, &status)) return nullptr;
    if (aac_sampling_frequency_index(sampleRate) < 0 || channels < 1 || channels > 6) {
        status = aac_status::kFormatNotSupported;
        return nullptr;
    }
    auto impl = std::make_unique<Impl>(sampleRate, channels);
    status = impl->open();
    if (status != aac_status::kOk) return nullptr;
    return std::unique_ptr<AacConverter>(new AacConverter(std::move(impl)));
}

int32_t AacConverter::setEncodeBitRate(uint32_t bitsPerSecond) { return impl_->setBitRate(bitsPerSecond); }
uint32_t AacConverter::encodeBitRate() const { return impl_->bitRate(); }
int AacConverter::primingFrames() const { return impl_->primingFrames(); }

int32_t AacConverter::fillComplexBuffer(AacInputProc input, void* context, uint32_t* ioPackets, uint8_t* out,
                                        uint32_t outCapacity, uint32_t* packetBytes) {
    int32_t injected = 0;
    if (faultActive(aac_converter_testing::Fault::Fill, &injected)) {
        *ioPackets = 0;
        return injected;
    }
    if (input == nullptr || ioPackets == nullptr || out == nullptr) return aac_status::kInvalidOutputSize;
    return impl_->fill(input, context, ioPackets, out, outCapacity, packetBytes);
}

namespace aac_converter_testing {

void injectFault(Fault fault, int32_t status) { faults().set(fault, status); }

void clearFaults() { faults().clear(); }

}  // namespace aac_converter_testing

}  // namespace platform
