// veilpane under the test display: a trim frame with a handoff id maps the
// eight trim panels around the game rectangle at their X11 geometry, keeps
// the wisp's panel unmapped, and acknowledges the handoff on stdout.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "support/child_process.h"
#include "support/test_env.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Geometry = std::tuple<int, int, int, int>;  // x, y, width, height in root pixels, top-left origin

// Mapped override-redirect windows named "veilpane" (the program's panels).
std::set<Geometry> mappedPanels(Display* dpy) {
  std::set<Geometry> out;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || !a.override_redirect) continue;
    char* name = nullptr;
    if (!XFetchName(dpy, children[i], &name) || !name) continue;
    const bool ours = std::string(name) == "veilpane";
    XFree(name);
    if (ours) out.insert({a.x, a.y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}

TEST(CompanionX11Test, TrimFrameMapsTheTrimPanelsAndAcknowledgesTheHandoff) {
  CORVANTA_REQUIRE_DISPLAY();
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);

  corvanta_test::ChildProcess veilpane({corvanta_test::builtProgram("veilpane").string()},
                                       {"NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "OVERLAY_URL="});
  ASSERT_TRUE(veilpane.started());
  // The game rectangle in the protocol's top-left coordinates.
  const int x = 200, y = 150, w = 640, h = 400;
  nlohmann::json rect = {{"x", x}, {"y", y}, {"width", w}, {"height", h}};
  std::string commands = nlohmann::json{{"cmd", "setVisible"}, {"visible", true}}.dump() + "\n" +
                         nlohmann::json{{"cmd", "setGameRect"}, {"rect", rect}}.dump() + "\n" +
                         nlohmann::json{{"cmd", "pushNativeCompanion"},
                                        {"handoffId", 42},
                                        {"frame", {{"v", 1}, {"surface", "trim"}, {"seq", 1}, {"speed", "fast"}}}}
                             .dump() +
                         "\n";
  ASSERT_TRUE(veilpane.writeStdin(commands));

  std::string line;
  ASSERT_TRUE(veilpane.readLine(line, std::chrono::seconds(30)));
  EXPECT_EQ(nlohmann::json::parse(line), (nlohmann::json{{"nativeCompanionApplied", 42}, {"surface", "trim"}}));

  const std::set<Geometry> trim = {
      {x, y, w, 18},           {x, y + h - 18, w, 18},  {x, y, 18, h},           {x + w - 18, y, 18, h},
      {x, y + h - 52, 52, 52}, {x + w - 52, y + h - 52, 52, 52}, {x, y, 52, 52}, {x + w - 52, y, 52, 52},
  };
  std::set<Geometry> seen;
  const bool mapped = corvanta_test::waitFor([&] {
    seen = mappedPanels(dpy);
    return std::includes(seen.begin(), seen.end(), trim.begin(), trim.end());
  });
  EXPECT_TRUE(mapped) << "mapped veilpane panels: " << seen.size();
  // No wisp (112 x 112) and no relocation blob (44 x 44) besides the trim.
  for (const auto& [gx, gy, gw, gh] : seen) {
    EXPECT_FALSE(gw == 112 && gh == 112) << "a wisp panel at " << gx << "," << gy;
    EXPECT_FALSE(gw == 44 && gh == 44) << "a transit panel at " << gx << "," << gy;
  }
  XCloseDisplay(dpy);
}

}  // namespace
