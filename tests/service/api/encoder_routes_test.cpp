// GET /api/encoders and POST /api/encoders/select with the registry as this
// platform builds it: one software H.264 encoder that the list shows as
// available and the selection refuses by policy, so that only a request that
// clears the selection succeeds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "route_family_fixture.h"
#include "service/api/encoder_routes.h"
#include "service/encoder/encoder_selection.h"

namespace {

using corvanta_test::Answer;
using corvanta_test::errorBody;

namespace encoder_selection = corvanta::service::encoder_selection;

class EncoderRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void TearDown() override {
    encoder_selection::clear();
    RouteFamilyTest::TearDown();
  }
};

const std::string kBuiltinEncoder =
    R"({"available":true,"caps":{"accepts_d3d11_texture":false,"supported_codecs":["h264"],)"
    R"("supports_dynamic_bitrate":true,"supports_hdr":false,"supports_roi":false},"id":"videotoolbox_h264_tex",)"
    R"("reason":null})";

TEST_F(EncoderRoutesTest, ListShowsTheRegistryAndTheCurrentSelection) {
  start();
  EXPECT_EQ(send("GET", "/api/encoders").body, R"({"encoders":[)" + kBuiltinEncoder + R"(],"selected_encoder_id":""})");
  encoder_selection::set("chosen-elsewhere");
  EXPECT_EQ(send("GET", "/api/encoders").body,
            R"({"encoders":[)" + kBuiltinEncoder + R"(],"selected_encoder_id":"chosen-elsewhere"})");
}

TEST_F(EncoderRoutesTest, SelectOutcomes) {
  start();
  const std::string selectedBefore = "previous-choice";
  const std::string unknown128(128, 'x');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::string selectedAfter;
  };
  const std::string cleared = R"({"selected_encoder_id":""})";
  const std::vector<Case> cases = {
      {"empty body", "", 400, errorBody("Invalid JSON body"), selectedBefore},
      {"not JSON", "{\"encoder_id\":", 400, errorBody("Invalid JSON body"), selectedBefore},
      {"blanks", "  ", 400, errorBody("Invalid JSON body"), selectedBefore},
      {"JSON null clears", "null", 200, cleared, ""},
      {"empty array clears", "[]", 200, cleared, ""},
      {"no encoder_id clears", "{}", 200, cleared, ""},
      {"numeric id clears", R"({"encoder_id": 7})", 200, cleared, ""},
      {"empty id clears", R"({"encoder_id": ""})", 200, cleared, ""},
      {"id of 129 bytes counts as none", nlohmann::json{{"encoder_id", std::string(129, 'x')}}.dump(), 200, cleared,
       ""},
      {"unknown id of 128 bytes", nlohmann::json{{"encoder_id", unknown128}}.dump(), 400,
       nlohmann::json{{"error", "UNKNOWN_ENCODER"},
                      {"message", "encoder_id not registered"},
                      {"registered_ids", {"videotoolbox_h264_tex"}},
                      {"requested_id", unknown128}}
           .dump(),
       selectedBefore},
      {"registered but refused by policy", R"({"encoder_id": "videotoolbox_h264_tex"})", 409,
       R"j({"error":"ENCODER_UNAVAILABLE","message":"encoder disabled by policy (NVENC required)",)j"
       R"("requested_id":"videotoolbox_h264_tex","suggested_alternatives":["nvenc_h264_tex"]})",
       selectedBefore},
      {"id in other letter case is unknown", R"({"encoder_id": "VIDEOTOOLBOX_H264_TEX"})", 400,
       R"({"error":"UNKNOWN_ENCODER","message":"encoder_id not registered",)"
       R"("registered_ids":["videotoolbox_h264_tex"],"requested_id":"VIDEOTOOLBOX_H264_TEX"})",
       selectedBefore},
      {"the selectable id is not registered here", R"({"encoder_id": "nvenc_h264_tex"})", 400,
       R"({"error":"UNKNOWN_ENCODER","message":"encoder_id not registered",)"
       R"("registered_ids":["videotoolbox_h264_tex"],"requested_id":"nvenc_h264_tex"})",
       selectedBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    encoder_selection::set(selectedBefore);
    const Answer answer = send("POST", "/api/encoders/select", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(encoder_selection::get(), c.selectedAfter);
  }
}

TEST_F(EncoderRoutesTest, SignedOutCallersAreRefusedBeforeAnythingChanges) {
  start();
  encoder_selection::set("kept");
  const Answer answer = send("POST", "/api/encoders/select", "{}", corvanta_test::Credentials::Secret);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(encoder_selection::get(), "kept");
}

}  // namespace
