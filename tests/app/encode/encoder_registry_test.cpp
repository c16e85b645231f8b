#include "app/encode/encoder_registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/encode/capability_probe.h"

namespace {

using namespace app::encode;

// A stand-in encoder that says which factory made it.
class TaggedEncoder : public IVideoEncoder {
public:
    explicit TaggedEncoder(const char* tag) : tag_(tag) {}
    const char* id() const override { return tag_; }
    VideoEncoderCaps caps() const override { return {}; }
    bool initialize(const EncoderSettings&, std::string&) override { return true; }
    bool encode(const EncodeFrame&, std::string&) override { return true; }
    bool poll_packets(std::vector<EncodedPacket>&, std::string&, bool) override { return true; }
    bool get_extradata(std::vector<uint8_t>&) const override { return false; }
    void shutdown() override {}
    bool update_bitrate(int32_t) override { return false; }

private:
    const char* tag_;
};

VideoEncoderFactory tagged(const char* tag) {
    return [tag] { return std::make_unique<TaggedEncoder>(tag); };
}

const VideoEncoderDescriptor* find(const std::vector<VideoEncoderDescriptor>& list, const std::string& id) {
    for (const auto& d : list)
        if (d.id == id) return &d;
    return nullptr;
}

TEST(EncoderRegistry, BuiltinEncoderIsListedOnceWithItsCaps) {
    for (int i = 0; i < 3; ++i) register_builtin_video_encoders();
    const std::vector<VideoEncoderDescriptor> list = list_video_encoders();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "videotoolbox_h264_tex");
    EXPECT_FALSE(list[0].caps.accepts_d3d11_texture);
    EXPECT_TRUE(list[0].caps.supports_dynamic_bitrate);
    EXPECT_FALSE(list[0].caps.supports_roi);
    EXPECT_FALSE(list[0].caps.supports_hdr);
    EXPECT_EQ(list[0].caps.supported_codecs, std::vector<std::string>{"h264"});
    EXPECT_EQ(select_default_encoder_id(), "videotoolbox_h264_tex");
}

TEST(EncoderRegistry, CreatesNewUninitialisedEncodersEachCall) {
    register_builtin_video_encoders();
    auto a = create_video_encoder(select_default_encoder_id());
    auto b = create_video_encoder("videotoolbox_h264_tex");
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
    std::string err;
    EXPECT_FALSE(a->encode(EncodeFrame{}, err));
    EXPECT_EQ(err, "encoder not initialized");
    EXPECT_EQ(create_video_encoder("nvenc_h264_tex"), nullptr);
    EXPECT_EQ(create_video_encoder(""), nullptr);
}

TEST(EncoderRegistry, EmptyIdOrFactoryIsIgnoredAndReRegistrationReplaces) {
    register_video_encoder("", {}, tagged("x"));
    register_video_encoder("test_empty_factory", {}, nullptr);
    EXPECT_EQ(find(list_video_encoders(), ""), nullptr);
    EXPECT_EQ(find(list_video_encoders(), "test_empty_factory"), nullptr);

    VideoEncoderCaps first;
    first.supported_codecs = {"first"};
    VideoEncoderCaps second;
    second.supported_codecs = {"second"};
    second.supports_roi = true;
    register_video_encoder("test_tagged", first, tagged("one"));
    register_video_encoder("test_tagged", second, tagged("two"));
    const auto list = list_video_encoders();
    const VideoEncoderDescriptor* d = find(list, "test_tagged");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->caps.supported_codecs, std::vector<std::string>{"second"});
    EXPECT_TRUE(d->caps.supports_roi);
    auto made = create_video_encoder("test_tagged");
    ASSERT_TRUE(made);
    EXPECT_STREQ(made->id(), "two");
}

TEST(EncoderRegistry, ConcurrentUseIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                register_builtin_video_encoders();
                EXPECT_NE(find(list_video_encoders(), "videotoolbox_h264_tex"), nullptr);
                EXPECT_NE(create_video_encoder(select_default_encoder_id()), nullptr);
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(CapabilityProbe, NoVendorEncodersAndTheAnswerIsCached) {
    EXPECT_EQ(capability_probe_detail::nvidia_cache_state(), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([] { EXPECT_FALSE(has_nvidia_gpu()); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(capability_probe_detail::nvidia_cache_state(), 2);
    EXPECT_FALSE(has_nvidia_gpu());
    EXPECT_FALSE(has_amd_gpu());
}

}  // namespace
