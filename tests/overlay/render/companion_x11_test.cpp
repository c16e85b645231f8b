// veilpane under the test display: a trim frame with a handoff id maps the
// eight trim panels around the game rectangle at their X11 geometry, keeps
// the wisp's panel unmapped, and acknowledges the handoff on stdout. The
// panels end where their last frame says whatever the order of the commands
// and however late the main loop runs; no rectangle makes a panel larger
// than the screens.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/child_process.h"
#include "support/compositor_stand_in.h"
#include "support/test_env.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11_watch.h"

namespace {

using Geometry = std::tuple<int, int, int, int>;  // x, y, width, height in root pixels, top-left origin

// Override-redirect windows named "veilpane" (the program's panels): the
// mapped ones, or all of them.
std::set<Geometry> panels(Display* dpy, bool mappedOnly) {
  std::set<Geometry> out;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy, children[i], &a) || !a.override_redirect) continue;
    if (mappedOnly && a.map_state != IsViewable) continue;
    char* name = nullptr;
    if (!XFetchName(dpy, children[i], &name) || !name) continue;
    const bool ours = std::string(name) == "veilpane";
    XFree(name);
    if (ours) out.insert({a.x, a.y, a.width, a.height});
  }
  if (children) XFree(children);
  return out;
}
std::set<Geometry> mappedPanels(Display* dpy) { return panels(dpy, true); }

// The same, read while no other client can change anything.
std::set<Geometry> mappedPanelsAtOnce(Display* dpy) {
  XGrabServer(dpy);
  std::set<Geometry> out = mappedPanels(dpy);
  XUngrabServer(dpy);
  XFlush(dpy);
  return out;
}

using nlohmann::json;

// A game rectangle in the protocol's top-left coordinates (the test
// display's primary screen is at the origin, so they are X's too).
struct Box {
  int x, y, w, h;
  json rect() const { return {{"x", x}, {"y", y}, {"width", w}, {"height", h}}; }
  Geometry page() const { return {x, y, w, h}; }
  Geometry wisp() const { return {x + w - 114, y + h - 114, 112, 112}; }
  std::set<Geometry> trim() const {
    return {{x, y, w, 18},           {x, y + h - 18, w, 18},           {x, y, 18, h},           {x + w - 18, y, 18, h},
            {x, y + h - 52, 52, 52}, {x + w - 52, y + h - 52, 52, 52}, {x, y, 52, 52}, {x + w - 52, y, 52, 52}};
  }
};

json show(bool visible) { return {{"cmd", "setVisible"}, {"visible", visible}}; }
json gameRect(const Box& b) { return {{"cmd", "setGameRect"}, {"rect", b.rect()}}; }
json companion(const char* surface, int handoff) {
  return {{"cmd", "pushNativeCompanion"},
          {"handoffId", handoff},
          {"frame", {{"v", 1}, {"surface", surface}, {"seq", 1}, {"speed", "fast"}}}};
}

// Commands as one chunk on stdin, as a fast writer delivers them.
bool send(corvanta_test::ChildProcess& p, const std::vector<json>& commands) {
  std::string chunk;
  for (const auto& c : commands) chunk += c.dump() + "\n";
  return p.writeStdin(chunk);
}

// The acknowledgement of a companion frame, past the lines before it (a
// page load, say); null when it does not come.
json acknowledgement(corvanta_test::ChildProcess& p, int handoff) {
  std::string line;
  while (p.readLine(line, std::chrono::seconds(30))) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("nativeCompanionApplied", -1) == handoff) return j;
  }
  return json();
}

std::vector<std::string> veilpaneEnv() {
  return {"NO_AT_BRIDGE=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1", "OVERLAY_URL="};
}

// Waits until the mapped panels are exactly `expected`, then makes sure they stay so.
::testing::AssertionResult settlesAt(Display* dpy, const std::set<Geometry>& expected) {
  std::set<Geometry> seen;
  const bool reached = corvanta_test::waitFor([&] { return (seen = mappedPanels(dpy)) == expected; });
  if (reached) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    seen = mappedPanels(dpy);
    if (seen == expected) return ::testing::AssertionSuccess();
  }
  std::string text;
  for (const auto& [x, y, w, h] : seen) {
    text += " (" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) + ")";
  }
  return ::testing::AssertionFailure() << (reached ? "moved again:" : "mapped:") << text;
}

TEST(CompanionX11Test, TrimFrameMapsTheTrimPanelsAndAcknowledgesTheHandoff) {
  CORVANTA_REQUIRE_DISPLAY();
  // A composited desktop: without one the panels stay hidden.
  corvanta_test::CompositorStandIn compositor;
  ASSERT_TRUE(compositor.ready());
  Display* dpy = corvanta_test::openDisplayToWatch();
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

  EXPECT_EQ(acknowledgement(veilpane, 42), (nlohmann::json{{"nativeCompanionApplied", 42}, {"surface", "trim"}}));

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

TEST(CompanionX11Test, PanelsAppearWhereTheirLastFrameSaysWhateverTheOrderOfCommands) {
  CORVANTA_REQUIRE_DISPLAY();
  // A composited desktop: without one the panels stay hidden.
  corvanta_test::CompositorStandIn compositor;
  ASSERT_TRUE(compositor.ready());
  Display* dpy = corvanta_test::openDisplayToWatch();
  ASSERT_NE(dpy, nullptr);
  const Box A{100, 100, 640, 400}, B{1300, 650, 500, 350}, C{600, 300, 700, 450};
  struct Case {
    const char* what;
    std::vector<std::vector<json>> chunks;  // 1.5 s apart
    const char* surface;
    Box last;
  } cases[] = {
      {"shown, given the wisp, hidden and moved in one pass; shown later",
       {{show(true), companion("wisp", 1), show(false), gameRect(B)}, {show(true)}}, "wisp", B},
      {"the same with the trim", {{show(true), companion("trim", 1), show(false), gameRect(B)}, {show(true)}}, "trim", B},
      {"all in one pass", {{show(true), companion("wisp", 1), show(false), gameRect(B), show(true)}}, "wisp", B},
      {"moved while shown, then hidden and shown in one pass",
       {{gameRect(A), show(true), companion("wisp", 1)}, {gameRect(B), show(false), show(true)}}, "wisp", B},
      {"moved twice while hidden, shown between",
       {{gameRect(A), show(true), companion("trim", 1)}, {show(false), gameRect(B), show(true), show(false), gameRect(C)},
        {show(true)}},
       "trim", C},
      {"framed and moved before it was ever shown", {{companion("wisp", 1), gameRect(B)}, {show(true)}}, "wisp", B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvanta_test::ChildProcess veilpane({corvanta_test::builtProgram("veilpane").string(), "100", "200", "400", "300"},
                                         veilpaneEnv());
    ASSERT_TRUE(veilpane.started());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      ASSERT_TRUE(send(veilpane, c.chunks[i]));
    }
    std::set<Geometry> expected{c.last.page()};
    if (std::string(c.surface) == "wisp") expected.insert(c.last.wisp());
    else for (const auto& g : c.last.trim()) expected.insert(g);
    EXPECT_TRUE(settlesAt(dpy, expected));
  }
  XCloseDisplay(dpy);
}

TEST(CompanionX11Test, RelocationRevealsTheTrimAroundTheNewRectangleEvenWhenTheMainLoopRunsLate) {
  CORVANTA_REQUIRE_DISPLAY();
  // A composited desktop: without one the panels stay hidden.
  corvanta_test::CompositorStandIn compositor;
  ASSERT_TRUE(compositor.ready());
  Display* dpy = corvanta_test::openDisplayToWatch();
  ASSERT_NE(dpy, nullptr);
  const Box A{100, 100, 640, 400}, B{1150, 600, 640, 400};
  struct Case {
    const char* what;
    std::chrono::milliseconds heldUp;  // the program stopped this long right after the move
  } cases[] = {
      {"on time", std::chrono::milliseconds(0)},
      // Longer than the whole travel: the switch-over and the reveal are both overdue.
      {"main loop held up", std::chrono::milliseconds(2500)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    corvanta_test::ChildProcess veilpane({corvanta_test::builtProgram("veilpane").string()}, veilpaneEnv());
    ASSERT_TRUE(veilpane.started());
    ASSERT_TRUE(send(veilpane, {show(true), gameRect(A), companion("trim", 1)}));
    ASSERT_FALSE(acknowledgement(veilpane, 1).is_null());
    ASSERT_TRUE(corvanta_test::waitFor([&] {
      auto seen = mappedPanels(dpy);
      const auto trim = A.trim();
      return std::includes(seen.begin(), seen.end(), trim.begin(), trim.end());
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the trim's own transition is over

    ASSERT_TRUE(send(veilpane, {gameRect(B), companion("trim", 2)}));
    ASSERT_FALSE(acknowledgement(veilpane, 2).is_null());  // the move has begun
    if (c.heldUp.count() > 0) {
      kill(veilpane.pid(), SIGSTOP);
      std::this_thread::sleep_for(c.heldUp);
      kill(veilpane.pid(), SIGCONT);
    }
    // The travelling blobs go 0.86 s after the reveal began and the trim is
    // steady 0.66 s later: when they are gone, the trim must already be
    // mapped around the new rectangle, growing there.
    std::set<Geometry> seen;
    const bool blobsGone = corvanta_test::waitFor([&] {
      seen = mappedPanelsAtOnce(dpy);
      return std::none_of(seen.begin(), seen.end(), [](const Geometry& g) { return std::get<2>(g) == 44; });
    });
    ASSERT_TRUE(blobsGone);
    const auto trimB = B.trim();
    EXPECT_TRUE(std::includes(seen.begin(), seen.end(), trimB.begin(), trimB.end()))
        << "the trim was not around the new rectangle when the blobs went (" << seen.size() << " panels mapped)";
    std::set<Geometry> expected = trimB;
    expected.insert(B.page());
    EXPECT_TRUE(settlesAt(dpy, expected));
  }
  XCloseDisplay(dpy);
}

TEST(CompanionX11Test, AbsurdRectanglesAreBoundedByTheScreensAndLeaveThePromptAcknowledged) {
  CORVANTA_REQUIRE_DISPLAY();
  // A composited desktop: without one the panels stay hidden.
  corvanta_test::CompositorStandIn compositor;
  ASSERT_TRUE(compositor.ready());
  Display* dpy = corvanta_test::openDisplayToWatch();
  ASSERT_NE(dpy, nullptr);
  const int screenW = DisplayWidth(dpy, DefaultScreen(dpy)), screenH = DisplayHeight(dpy, DefaultScreen(dpy));
  const int margin = 128;
  struct Case {
    const char* what;
    std::string rect;  // JSON text, as sent
  } cases[] = {
      {"20000 x 20000", R"({"x":0,"y":0,"width":20000,"height":20000})"},
      {"5e15", R"({"x":-5e15,"y":-5e15,"width":5e15,"height":5e15})"},
      {"every double", R"({"x":-1e308,"y":-1e308,"width":1e308,"height":1e308})"},
      {"beyond every double (infinite)", R"({"x":0,"y":0,"width":1e400,"height":100})"},
  };
  corvanta_test::ChildProcess veilpane({corvanta_test::builtProgram("veilpane").string()}, veilpaneEnv());
  ASSERT_TRUE(veilpane.started());
  ASSERT_TRUE(send(veilpane, {show(true), companion("trim", 1)}));
  ASSERT_FALSE(acknowledgement(veilpane, 1).is_null());
  int handoff = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A rectangle the program takes, then the absurd one, then a frame to acknowledge.
    const std::string chunk = gameRect({200, 150, 640, 400}).dump() + "\n" + R"({"cmd":"setGameRect","rect":)" + c.rect +
                              "}\n" + companion("trim", handoff).dump() + "\n";
    ASSERT_TRUE(veilpane.writeStdin(chunk));
    EXPECT_FALSE(acknowledgement(veilpane, handoff).is_null()) << "handoff " << handoff;
    ++handoff;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const auto& [x, y, w, h] : panels(dpy, false)) {
      EXPECT_GE(x, -margin - 1);
      EXPECT_GE(y, -margin - 1);
      EXPECT_LE(x + w, screenW + margin + 1) << w << "x" << h << " at " << x << "," << y;
      EXPECT_LE(y + h, screenH + margin + 1) << w << "x" << h << " at " << x << "," << y;
    }
  }
  XCloseDisplay(dpy);
}

}  // namespace
