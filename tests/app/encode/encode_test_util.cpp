#include "encode_test_util.h"

#include <gtest/gtest.h>

#include "app/encode/encoder_registry.h"

namespace encode_test {

VideoStream make_video(int frames, int fps, int keyint, int b_frames, const Painter& paint) {
    using namespace app::encode;
    VideoStream out;
    register_builtin_video_encoders();
    auto encoder = create_video_encoder(select_default_encoder_id());
    std::string err;
    EXPECT_TRUE(encoder->initialize(settings(160, 120, fps, keyint, b_frames), err)) << err;
    EXPECT_TRUE(encode_frames(*encoder, 160, 120, fps, 0, frames, err, paint)) << err;
    encoder->shutdown();
    EXPECT_TRUE(encoder->poll_packets(out.packets, err, false)) << err;
    EXPECT_TRUE(encoder->get_extradata(out.avcc));
    return out;
}

std::vector<app::encode::EncodedPacket> make_audio(double seconds, std::vector<uint8_t>& asc) {
    int32_t priming = 0;
    return make_audio(corvanta_test::tonePcm16(static_cast<size_t>(seconds * 48000), 2), asc, priming);
}

std::vector<app::encode::EncodedPacket> make_audio(const std::vector<int16_t>& pcm, std::vector<uint8_t>& asc,
                                                   int32_t& priming) {
    using namespace app::encode;
    AacEncoder aac;
    std::string err;
    EXPECT_TRUE(aac.initialize({48000, 2, 128000}, err)) << err;
    EXPECT_TRUE(aac.encode_pcm(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * sizeof(int16_t), 0, err))
        << err;
    std::vector<EncodedPacket> packets;
    EXPECT_TRUE(aac.drain_packets(packets, err)) << err;
    asc = aac.extradata();
    priming = aac.priming_samples();
    return packets;
}

}  // namespace encode_test
