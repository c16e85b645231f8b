#include "service/recording/input_source.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <sstream>
#include <thread>

#include "app/input/input_event_recorder.h"
#include "platform/x11_connection.h"
#include "support/child_process.h"
#include "support/test_env.h"
#include "support/x11_inject.h"

namespace {

using corvanta::service::InputSource;
using corvanta::service::input_source_detail::canonical_kb_label;

TEST(InputSourceLabels, WindowsNumbersForCommonKeysVirtualKeyCodesForTheRest) {
    struct Case {
        int code;
        const char* label;
    } cases[] = {
        {0, "KB_65"},    {6, "KB_90"},    {29, "KB_48"},  {25, "KB_57"},  {36, "KB_13"},  {48, "KB_9"},
        {49, "KB_32"},   {51, "KB_8"},    {53, "KB_27"},  {55, "KB_91"},  {54, "KB_92"},  {56, "KB_160"},
        {60, "KB_161"},  {59, "KB_162"},  {62, "KB_163"}, {58, "KB_164"}, {61, "KB_165"}, {57, "KB_20"},
        {122, "KB_112"}, {111, "KB_123"}, {123, "KB_37"}, {126, "KB_38"}, {124, "KB_39"}, {125, "KB_40"},
        {24, "KB_MAC_24"}, {82, "KB_MAC_82"}, {10, "KB_MAC_10"}, {-1, "KB_MAC_-1"}, {200, "KB_MAC_200"},
    };
    for (const auto& c : cases) EXPECT_EQ(canonical_kb_label(c.code), c.label) << c.code;
}

class InputSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        ASSERT_TRUE(inject.ok());
        std::string err;
        ASSERT_TRUE(recorder.initialize(err)) << err;
        ASSERT_TRUE(recorder.startRecording(path.string(), now(), err)) << err;
    }
    static app::input::InputEventRecorder::TimePoint now() {
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    // The event_type and event_args columns of every data row.
    std::vector<std::string> rows() {
        recorder.stopRecording();
        std::vector<std::string> out;
        std::istringstream in(corvanta_test::readFile(path));
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            size_t first = line.find(',');
            EXPECT_EQ(line.substr(0, first), "7");  // the frame clock's answer
            out.push_back(line.substr(line.find(',', first + 1) + 1));
        }
        return out;
    }

    corvanta_test::X11Injector inject;
    corvanta_test::TempDir dir;
    std::filesystem::path path = dir / "session_input.csv";
    app::input::InputEventRecorder recorder;
    InputSource source;
};

TEST_F(InputSourceTest, KeyboardAndMouseBecomeRows) {
    inject.moveTo(100, 100);
    inject.sync();
    std::string err;
    ASSERT_TRUE(source.start(&recorder, [] { return uint64_t{7}; }, err)) << err;
    EXPECT_FALSE(source.start(&recorder, nullptr, err));
    EXPECT_EQ(err, "input source already running");

    inject.tap(XK_a);
    inject.tap(XK_equal);
    inject.tap(XK_Alt_L);  // a modifier alone records nothing
    inject.key(XK_Shift_L, true);
    inject.tap(XK_z);  // the key under Shift is still Z
    inject.key(XK_Shift_L, false);
    inject.moveTo(105, 97);
    inject.moveTo(105, 97);  // no movement: nothing
    inject.click(1);
    inject.click(3);
    inject.click(2);
    inject.click(8);
    inject.click(4);
    inject.click(5);
    inject.click(7);  // horizontal wheel: nothing
    inject.tap(XK_Menu);  // no macOS key: nothing
    inject.sync();
    source.stop();
    source.stop();
    inject.tap(XK_a);  // after the stop: nothing
    inject.sync();

    const std::vector<std::string> want = {
        R"(KEYBOARD,"[0,true]")",  R"(KEYBOARD,"[0,false]")", R"(KEYBOARD,"[24,true]")",
        R"(KEYBOARD,"[24,false]")", R"(KEYBOARD,"[6,true]")",  R"(KEYBOARD,"[6,false]")",
        R"(MOUSE_MOVE,"[5,-3]")",
        R"(BUTTON_PRESS,"{""input_name"":""MOUSE_LEFT"",""value"":1}")",
        R"(BUTTON_RELEASE,"{""input_name"":""MOUSE_LEFT"",""value"":0}")",
        R"(BUTTON_PRESS,"{""input_name"":""MOUSE_RIGHT"",""value"":1}")",
        R"(BUTTON_RELEASE,"{""input_name"":""MOUSE_RIGHT"",""value"":0}")",
        R"(BUTTON_PRESS,"{""input_name"":""MOUSE_MIDDLE"",""value"":1}")",
        R"(BUTTON_RELEASE,"{""input_name"":""MOUSE_MIDDLE"",""value"":0}")",
        R"(BUTTON_PRESS,"{""input_name"":""MOUSE_MIDDLE"",""value"":1}")",
        R"(BUTTON_RELEASE,"{""input_name"":""MOUSE_MIDDLE"",""value"":0}")",
        R"(SCROLL,"[1]")",
        R"(SCROLL,"[-1]")",
    };
    EXPECT_EQ(rows(), want);
}

TEST_F(InputSourceTest, WithATargetOnlyWhileItIsInFront) {
    corvanta_test::TestWindow game({"--title", "Target", "--width", "400", "--height", "300"});
    corvanta_test::TestWindow other({"--title", "Other", "--width", "400", "--height", "300"});
    ASSERT_TRUE(game.ready() && other.ready());
    std::string err;
    auto x = platform::X11Connection::open(err);
    ASSERT_TRUE(x) << err;
    Display* d = x->display();
    XSetInputFocus(d, other.windowId(), RevertToPointerRoot, CurrentTime);
    XSync(d, False);

    ASSERT_TRUE(source.start(&recorder, [] { return uint64_t{7}; }, err, game.pid())) << err;
    inject.tap(XK_q);
    inject.sync();
    // The source asks who is in front at most every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    XSetInputFocus(d, game.windowId(), RevertToPointerRoot, CurrentTime);
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    inject.tap(XK_w);
    inject.sync();
    source.stop();
    XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d, False);

    EXPECT_EQ(rows(), (std::vector<std::string>{R"(KEYBOARD,"[13,true]")", R"(KEYBOARD,"[13,false]")"}));
}

TEST(InputSourceNoDisplay, RefusesSayingWhatItNeeds) {
    corvanta_test::ScopedEnv noDisplay("DISPLAY", ":9876");
    app::input::InputEventRecorder recorder;
    InputSource source;
    std::string err;
    EXPECT_FALSE(source.start(&recorder, nullptr, err));
    EXPECT_EQ(err,
              "cannot observe keyboard and mouse (cannot open X display \":9876\") \u2014 input is read through the "
              "RECORD extension of the X display: check that DISPLAY names it and that xdpyinfo lists RECORD among "
              "its extensions (recording video without input)");
    source.stop();
}

}  // namespace
