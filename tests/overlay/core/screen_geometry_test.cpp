#include "core/screen_geometry.h"

#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veilpane {
namespace {

TEST(ConvertedGameRect, TopLeftRectanglesBecomeBottomLeftOnes) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        nlohmann::json rect;
        double primaryHeight;
        std::optional<Rect> expected;
    };
    const Case cases[] = {
        {"example", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}, 900, Rect{10, 680, 300, 200}},
        {"fractions", {{"x", -5.5}, {"y", 0.25}, {"width", 1.5}, {"height", 0.5}}, 1080, Rect{-5.5, 1079.25, 1.5, 0.5}},
        {"no screen", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}, 0, Rect{10, -220, 300, 200}},
        {"below the primary screen", {{"x", 0}, {"y", 1000}, {"width", 100}, {"height", 100}}, 900,
         Rect{0, -200, 100, 100}},
        {"zero width", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}, 900, std::nullopt},
        {"negative height", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", -1}}, 900, std::nullopt},
        {"missing y", {{"x", 0}, {"width", 10}, {"height", 10}}, 900, std::nullopt},
        {"string number", {{"x", "0"}, {"y", 0}, {"width", 10}, {"height", 10}}, 900, std::nullopt},
        {"boolean", {{"x", true}, {"y", 0}, {"width", 10}, {"height", 10}}, 900, std::nullopt},
        {"null", {{"x", nullptr}, {"y", 0}, {"width", 10}, {"height", 10}}, 900, std::nullopt},
        {"infinite x", {{"x", inf}, {"y", 0}, {"width", 10}, {"height", 10}}, 900, std::nullopt},
        {"infinite width", {{"x", 0}, {"y", 0}, {"width", inf}, {"height", 10}}, 900, std::nullopt},
        {"nan height", {{"x", 0}, {"y", 0}, {"width", 10}, {"height", std::nan("")}}, 900, std::nullopt},
        {"overflowing sum", {{"x", 0}, {"y", 1.7e308}, {"width", 10}, {"height", 1.7e308}}, 900, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(convertedGameRect(c.rect, c.primaryHeight), c.expected) << c.name;
}

TEST(ConvertedGameRect, NumbersTooLargeForADoubleGiveNoRectangle) {
    // Refused by the parser, or parsed as infinity and refused here.
    auto rect = parseJsonText(R"({"x":0,"y":0,"width":1e400,"height":10})");
    EXPECT_TRUE(!rect || !convertedGameRect(*rect, 900));
}

TEST(ScreenGeometry, RectanglesAreBoundedByWhatTheScreensCanShow) {
    // Two screens side by side, 3840 x 1080 in all; the margin reaches 128 past them.
    const Rect area{0, 0, 3840, 1080};
    struct Case {
        const char* name;
        Rect rect;
        Rect expected;
    };
    const Case cases[] = {
        {"inside: unchanged", {100, 200, 800, 600}, {100, 200, 800, 600}},
        {"a fraction of a point inside: unchanged", {10.25, 20.5, 0.5, 0.25}, {10.25, 20.5, 0.5, 0.25}},
        {"across a side, within the margin: unchanged", {-100, 1000, 500, 200}, {-100, 1000, 500, 200}},
        {"20000 x 20000", {0, -18920, 20000, 20000}, {0, -128, 3968, 1208}},
        {"5e15", {-5e15, -5e15, 1e16, 1e16}, {-128, -128, 4096, 1336}},
        {"every double", {-1e308, -1e308, 1.7e308, 1.7e308}, {-128, -128, 4096, 1336}},
        {"wholly right of the screens: a sliver at the edge", {30000, 100, 640, 480}, {3967, 100, 1, 480}},
        {"wholly below, thinner than a point", {10, -5000, 200, 0.5}, {10, -128, 200, 0.5}},
    };
    for (const auto& c : cases) EXPECT_EQ(boundedToArea(c.rect, area), c.expected) << c.name;
}

TEST(ScreenGeometry, DefaultRectangleIsCentredOnTheMainScreen) {
    EXPECT_EQ(defaultOverlayRect(Rect{0, 0, 1440, 900}), (Rect{440, 240, 560, 420}));
    EXPECT_EQ(defaultOverlayRect(Rect{0, 0, 1920, 1080}), (Rect{680, 330, 560, 420}));
}

TEST(ScreenGeometry, BottomLeftAndWindowSystemCoordinatesConvertBothWays) {
    // The primary screen at the window system's origin, and one to the right of another screen.
    const Rect primaries[] = {{0, 0, 1920, 1080}, {1280, 200, 1920, 1080}};
    const Rect bottomLeft{100, 200, 800, 600};
    EXPECT_EQ(bottomLeftToTopLeft(bottomLeft, primaries[0]), (Rect{100, 280, 800, 600}));
    EXPECT_EQ(bottomLeftToTopLeft(bottomLeft, primaries[1]), (Rect{1380, 480, 800, 600}));
    for (const auto& primary : primaries) {
        EXPECT_EQ(topLeftToBottomLeft(bottomLeftToTopLeft(bottomLeft, primary), primary), bottomLeft);
        // The primary screen itself sits at the origin of the protocol's coordinates.
        EXPECT_EQ(topLeftToBottomLeft(primary, primary), (Rect{0, 0, 1920, 1080}));
    }
    // A stdin rectangle at the primary screen's top-left corner lands there.
    auto converted = convertedGameRect({{"x", 0}, {"y", 0}, {"width", 300}, {"height", 200}}, 1080);
    ASSERT_TRUE(converted);
    EXPECT_EQ(bottomLeftToTopLeft(*converted, primaries[1]), (Rect{1280, 200, 300, 200}));
}

}  // namespace
}  // namespace veilpane
