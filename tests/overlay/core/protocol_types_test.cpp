// The protocol's small records: the target descriptor and the companion's
// enumerations.
#include <gtest/gtest.h>

#include "core/companion_types.h"
#include "core/overlay_target.h"

namespace veilpane {
namespace {

TEST(OverlayTargetDescriptor, Parse) {
    struct Case {
        const char* json;  // nullptr: no object at all
        std::optional<OverlayTargetDescriptor> expected;
    };
    const Case cases[] = {
        {R"({"id":"w1","kind":"window","displayId":"d2","windowId":"77","change":"move"})",
         OverlayTargetDescriptor{"w1", "window", "d2", "77", "move"}},
        {R"({"id":"m","kind":"monitor"})", OverlayTargetDescriptor{"m", "monitor", {}, {}, "focus"}},
        {R"({"id":"","kind":"monitor","displayId":5,"windowId":null,"change":3})",
         OverlayTargetDescriptor{"", "monitor", {}, {}, "focus"}},
        {R"({"id":"x","kind":"screen"})", std::nullopt},
        {R"({"id":"x","kind":"Window"})", std::nullopt},
        {R"({"id":1,"kind":"window"})", std::nullopt},
        {R"({"kind":"window"})", std::nullopt},
        {R"(["w1","window"])", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        nlohmann::json value = c.json ? nlohmann::json::parse(c.json) : nlohmann::json();
        EXPECT_EQ(OverlayTargetDescriptor::parse(c.json ? &value : nullptr), c.expected) << (c.json ? c.json : "none");
    }
}

TEST(CompanionTypes, RawValuesConvertExactly) {
    for (auto s : {CompanionSurface::hidden, CompanionSurface::wisp, CompanionSurface::trim}) {
        EXPECT_EQ(companionSurfaceFromRaw(rawValue(s)), s);
    }
    EXPECT_EQ(rawValue(CompanionSurface::trim), "trim");
    for (const char* bad : {"Trim", "trim ", "", "none"}) EXPECT_FALSE(companionSurfaceFromRaw(bad)) << bad;
    EXPECT_EQ(formChangeSpeedFromRaw("fast"), FormChangeSpeed::fast);
    EXPECT_FALSE(formChangeSpeedFromRaw("FAST"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(rawValue(kAllEdgeRoles[i]), i);
        EXPECT_EQ(edgeRoleFromRaw(i), kAllEdgeRoles[i]);
        EXPECT_EQ(rawValue(kAllCornerRoles[i]), i);
        EXPECT_EQ(cornerRoleFromRaw(i), kAllCornerRoles[i]);
    }
    EXPECT_FALSE(edgeRoleFromRaw(4));
    EXPECT_FALSE(cornerRoleFromRaw(-1));
}

}  // namespace
}  // namespace veilpane
