// GET /api/overlay/alt-held reads the keyboard of the test display: Option
// (Alt) alone is "held", Alt with Shift is not.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <vector>

#include "route_family_fixture.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

class OverlayAltHeldX11Test : public corvanta_test::RouteFamilyTest {};

TEST_F(OverlayAltHeldX11Test, HeldOnlyForAltAlone) {
  CORVANTA_REQUIRE_DISPLAY();
  corvanta_test::X11Injector inject;
  ASSERT_TRUE(inject.ok());
  start();
  struct Case {
    std::vector<unsigned long> keys;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {{}, R"({"held":false})"},
      {{XK_Alt_L}, R"({"held":true})"},
      {{XK_Alt_L, XK_Shift_L}, R"({"held":false})"},
      {{XK_Shift_L}, R"({"held":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    for (auto key : c.keys) inject.key(key, true);
    inject.sync();
    EXPECT_EQ(send("GET", "/api/overlay/alt-held").body, c.answer);
    for (auto key : c.keys) inject.key(key, false);
    inject.sync();
  }
}

}  // namespace
