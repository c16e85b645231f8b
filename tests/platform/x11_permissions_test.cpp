#include "platform/x11_permissions.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace {

TEST(X11Permissions, GrantedOnAWorkingDisplayDeniedWithout) {
    CORVANTA_REQUIRE_DISPLAY();
    EXPECT_TRUE(platform::x11_screen_capture_permitted());
    EXPECT_TRUE(platform::x11_input_monitoring_permitted());

    corvanta_test::ScopedEnv noDisplay("DISPLAY", ":9876");
    EXPECT_FALSE(platform::x11_screen_capture_permitted());
    EXPECT_FALSE(platform::x11_input_monitoring_permitted());
}

}  // namespace
