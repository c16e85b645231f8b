#include "platform/x11_key_state.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using namespace platform;

class X11KeyStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        ASSERT_TRUE(inject.ok());
        std::string err;
        state = X11KeyState::open(err);
        ASSERT_NE(state, nullptr) << err;
    }
    corvanta_test::X11Injector inject;
    std::unique_ptr<X11KeyState> state;
};

TEST_F(X11KeyStateTest, KeysFollowPressAndRelease) {
    struct Case {
        unsigned long keysym;
        int32_t virtual_key;
    } cases[] = {{XK_space, 49}, {XK_a, 0}, {XK_F5, 96}, {XK_KP_5, 87}, {XK_Alt_R, 61}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.virtual_key);
        if (inject.keycodeOf(c.keysym) == 0) continue;  // not on this keymap
        EXPECT_FALSE(state->keyDown(c.virtual_key));
        inject.key(c.keysym, true);
        inject.sync();
        EXPECT_TRUE(state->keyDown(c.virtual_key));
        EXPECT_FALSE(state->keyDown(c.virtual_key == 0 ? 1 : 0));
        inject.key(c.keysym, false);
        inject.sync();
        EXPECT_FALSE(state->keyDown(c.virtual_key));
    }
    EXPECT_FALSE(state->keyDown(-1));
}

TEST_F(X11KeyStateTest, AltAloneIsTheOptionFlag) {
    EXPECT_EQ(state->modifierFlags() & (kModifierFlagOption | kModifierFlagShift), 0u);
    inject.key(XK_Alt_L, true);
    inject.sync();
    EXPECT_EQ(state->modifierFlags() & 0x1E0000, kModifierFlagOption);
    EXPECT_EQ(x11_modifier_flags() & 0x1E0000, kModifierFlagOption);
    inject.key(XK_Shift_L, true);
    inject.sync();
    EXPECT_EQ(state->modifierFlags() & 0x1E0000, kModifierFlagOption | kModifierFlagShift);
    inject.key(XK_Shift_L, false);
    inject.key(XK_Super_L, true);
    inject.sync();
    EXPECT_EQ(state->modifierFlags() & 0x1E0000, kModifierFlagOption | kModifierFlagCommand);
    inject.key(XK_Super_L, false);
    inject.key(XK_Alt_L, false);
    inject.sync();
    EXPECT_EQ(state->modifierFlags() & 0x1E0000, 0u);
}

TEST_F(X11KeyStateTest, MouseButtonBitsLeftRightMiddleBackForward) {
    struct Case {
        unsigned int x_button;
        uint32_t bit;
    } cases[] = {{1, 1u << 0}, {3, 1u << 1}, {2, 1u << 2}, {8, 1u << 3}, {9, 1u << 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x_button);
        EXPECT_EQ(state->pressedMouseButtons(), 0u);
        inject.button(c.x_button, true);
        inject.sync();
        EXPECT_EQ(state->pressedMouseButtons(), c.bit);
        inject.button(c.x_button, false);
        inject.sync();
    }
    EXPECT_EQ(state->pressedMouseButtons(), 0u);
}

// Key states are opened, polled and closed on several threads at once (the
// push-to-talk poller, the API's workers asking whether Alt is held):
// XInput's process-wide bookkeeping of displays must survive it.
TEST(X11KeyStateThreads, OpenedPolledAndClosedOnManyThreadsAtOnce) {
    CORVANTA_REQUIRE_DISPLAY();
    std::vector<std::thread> threads;
    std::atomic<int> polled{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 40; ++round) {
                std::string err;
                auto state = X11KeyState::open(err);
                if (!state) continue;
                state->pressedMouseButtons();
                state->modifierFlags();
                ++polled;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(polled.load(), 8 * 40);
}

TEST(X11KeyStateNoDisplay, NoConnectionNoFlags) {
    corvanta_test::ScopedEnv noDisplay("DISPLAY", ":9876");
    std::string err;
    EXPECT_EQ(X11KeyState::open(err), nullptr);
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(x11_modifier_flags(), 0u);
}

}  // namespace
