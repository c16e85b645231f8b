#include "core/launch_options.h"

#include <gtest/gtest.h>

#include <map>

namespace veilpane {
namespace {

LaunchOptions launch(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), "veilpane");
    return parseLaunchOptions(args, [&](const char* name) -> const char* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : it->second.c_str();
    });
}

TEST(LaunchOptions, CommandLineRectangleIsAllOrNothing) {
    struct Case {
        std::vector<std::string> args;
        std::optional<Rect> rect;
    };
    const Case cases[] = {
        {{"100", "200", "800", "600"}, Rect{100, 200, 800, 600}},
        {{"100", "200", "800", "600", "extra", "args"}, Rect{100, 200, 800, 600}},
        {{"-1.5", "2e2", "0", "-10"}, Rect{-1.5, 200, 0, -10}},  // sizes are used unchanged
        {{"100", "200", "800"}, std::nullopt},
        {{"100", "200", "800", "tall"}, std::nullopt},
        {{"100", "200", "800", "600px"}, std::nullopt},
        {{"100", "200", "800", " 600"}, std::nullopt},
        {{"100", "200", "800", ""}, std::nullopt},
        {{"nan", "200", "800", "600"}, std::nullopt},
        {{"100", "inf", "800", "600"}, std::nullopt},
        {{"100", "200", "1e999", "600"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += "[" + a + "]";
        EXPECT_EQ(launch(c.args).rect, c.rect) << label;
    }
}

TEST(LaunchOptions, Environment) {
    EXPECT_FALSE(launch({}).standalone);
    EXPECT_TRUE(launch({}, {{"OVERLAY_STANDALONE", "1"}}).standalone);
    for (const char* hosted : {"true", "01", "", "1 "}) {
        EXPECT_FALSE(launch({}, {{"OVERLAY_STANDALONE", hosted}}).standalone) << hosted;
    }

    EXPECT_FALSE(launch({}).overlayURL);
    EXPECT_FALSE(launch({}, {{"OVERLAY_URL", ""}}).overlayURL);
    EXPECT_FALSE(launch({}, {{"OVERLAY_URL", "not a url"}}).overlayURL);
    auto o = launch({}, {{"OVERLAY_URL", "file:///o/index.html"}});
    EXPECT_EQ(o.overlayURL, "file:///o/index.html");
    EXPECT_FALSE(o.expressionActive);
    EXPECT_TRUE(launch({}, {{"OVERLAY_URL", "http://h/o?quillfern=1"}}).expressionActive);
    EXPECT_FALSE(launch({}, {{"OVERLAY_URL", "http://h/o?quillfern=0"}}).expressionActive);
    EXPECT_FALSE(launch({}, {{"OVERLAY_URL", "http://h/o?quillfern"}}).expressionActive);
}

}  // namespace
}  // namespace veilpane
