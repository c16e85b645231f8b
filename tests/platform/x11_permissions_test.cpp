#include "platform/x11_permissions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace {

TEST(X11Permissions, GrantedOnAWorkingDisplayDeniedWithout) {
    CORVANTA_REQUIRE_DISPLAY();
    EXPECT_TRUE(platform::x11_screen_capture_permitted());
    EXPECT_TRUE(platform::x11_input_monitoring_permitted());

    std::string keep = std::getenv("DISPLAY");
    setenv("DISPLAY", ":9876", 1);
    EXPECT_FALSE(platform::x11_screen_capture_permitted());
    EXPECT_FALSE(platform::x11_input_monitoring_permitted());
    setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
