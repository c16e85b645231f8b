// The encoder routes over a registry holding more than the built-in encoder.
// Registering cannot be undone, so these cases run in an executable of their
// own. Whether the machine has an NVIDIA GPU decides what the NVENC encoder
// does; both outcomes are checked against the probe's answer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/encode/capability_probe.h"
#include "app/encode/encoder_registry.h"
#include "route_family_fixture.h"
#include "service/api/encoder_routes.h"
#include "service/encoder/encoder_selection.h"

namespace {

using corvanta::service::http_server_detail::encoderDescriptorToJson;

app::encode::VideoEncoderCaps someCaps() {
  app::encode::VideoEncoderCaps caps;
  caps.supports_hdr = true;
  caps.supported_codecs = {"h264", "hevc"};
  return caps;
}

TEST(EncoderDescriptorJson, AvailabilityFollowsTheIdPrefix) {
  const bool nvidia = app::encode::has_nvidia_gpu();
  const nlohmann::json noGpu = "no NVIDIA GPU / CUDA runtime detected";
  const nlohmann::json policy = "disabled by policy (NVENC required)";
  struct Case {
    std::string id;
    bool available;
    nlohmann::json reason;
  };
  const std::vector<Case> cases = {
      {"nvenc_h264_tex", nvidia, nvidia ? nlohmann::json(nullptr) : noGpu},
      {"nvenc_", nvidia, nvidia ? nlohmann::json(nullptr) : noGpu},
      {"amf_h264", false, policy},
      {"amf_", false, policy},
      {"AMF_h264", true, nullptr},
      {"x_nvenc_h264", true, nullptr},
      {"", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const nlohmann::json expected{{"available", c.available},
                                  {"caps",
                                   {{"accepts_d3d11_texture", false},
                                    {"supported_codecs", {"h264", "hevc"}},
                                    {"supports_dynamic_bitrate", false},
                                    {"supports_hdr", true},
                                    {"supports_roi", false}}},
                                  {"id", c.id},
                                  {"reason", c.reason}};
    EXPECT_EQ(encoderDescriptorToJson({c.id, someCaps()}), expected);
  }
}

class EncoderRegistryRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void TearDown() override {
    corvanta::service::encoder_selection::clear();
    RouteFamilyTest::TearDown();
  }
};

TEST_F(EncoderRegistryRoutesTest, NvencSelectionNeedsTheGpuAndAmfIsListedUnavailable) {
  auto noEncoder = [] { return std::unique_ptr<app::encode::IVideoEncoder>(); };
  app::encode::register_video_encoder("nvenc_h264_tex", someCaps(), noEncoder);
  app::encode::register_video_encoder("amf_h264", someCaps(), noEncoder);
  start();

  const auto list = corvanta_test::parsed(send("GET", "/api/encoders"));
  std::vector<std::string> listed;
  for (const auto& encoder : list.at("encoders")) {
    listed.push_back(encoder.at("id"));
    if (encoder.at("id") == "amf_h264") {
      EXPECT_FALSE(encoder.at("available"));
      EXPECT_EQ(encoder.at("reason"), "disabled by policy (NVENC required)");
    }
  }
  // The registry's own order, whatever it is; the route does not sort.
  std::vector<std::string> registered;
  for (const auto& d : app::encode::list_video_encoders()) registered.push_back(d.id);
  EXPECT_EQ(listed, registered);
  EXPECT_EQ(listed.size(), 3u);

  const corvanta_test::Answer answer = send("POST", "/api/encoders/select", R"({"encoder_id": "nvenc_h264_tex"})");
  if (app::encode::has_nvidia_gpu()) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"selected_encoder_id":"nvenc_h264_tex"})");
    EXPECT_EQ(corvanta::service::encoder_selection::get(), "nvenc_h264_tex");
  } else {
    EXPECT_EQ(answer.status, 409);
    EXPECT_EQ(answer.body, R"({"error":"ENCODER_UNAVAILABLE","message":"no NVIDIA GPU / CUDA runtime detected",)"
                           R"("requested_id":"nvenc_h264_tex","suggested_alternatives":["videotoolbox_h264_tex"]})");
    EXPECT_EQ(corvanta::service::encoder_selection::get(), "");
  }

  const corvanta_test::Answer amf = send("POST", "/api/encoders/select", R"({"encoder_id": "amf_h264"})");
  EXPECT_EQ(amf.status, 409);
  EXPECT_EQ(corvanta_test::parsed(amf).at("message"), "encoder disabled by policy (NVENC required)");
}

}  // namespace
