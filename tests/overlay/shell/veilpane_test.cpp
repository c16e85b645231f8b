// The real veilpane under the test display, driven through its pipes as the
// desktop application drives it. The fixture page echoes whatever reaches
// it back as bridge messages, so stdout shows what the page received.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/child_process.h"
#include "support/compositor_stand_in.h"
#include "support/test_env.h"
#include "support/x11_inject.h"
#include "support/x11_server.h"

// Last: Xlib's macros (None, Status, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include "support/x11_watch.h"

namespace {

using corvanta_test::ChildProcess;
using corvanta_test::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

const std::filesystem::path kFixtures = std::filesystem::path(CORVANTA_SOURCE_DIR) / "tests/overlay/shell/fixtures";

std::string fileUrl(const std::filesystem::path& p) { return "file://" + p.string(); }

// A running veilpane with its own home (WebKit keeps caches there).
class Veilpane {
public:
    // `shellRedirect`, when given, is a redirection of /bin/sh (such as "<&-")
    // the program starts under.
    Veilpane(const std::vector<std::string>& args, std::vector<std::string> env, const std::string& shellRedirect = "")
        : process_(argv(args, shellRedirect), withDefaults(std::move(env), home_)) {}

    ChildProcess& process() { return process_; }
    void send(const json& command) { ASSERT_TRUE(process_.writeStdin(command.dump() + "\n")); }

    // The next stdout line as JSON (null after 20 s without one).
    json next() {
        std::string line;
        if (!process_.readLine(line, 20s)) return json();
        return json::parse(line, nullptr, false);
    }

    bool running() { return process_.wait(300ms) == -1; }
    const TempDir& home() const { return home_; }

private:
    static std::vector<std::string> argv(const std::vector<std::string>& args, const std::string& shellRedirect) {
        std::vector<std::string> v{corvanta_test::builtProgram("veilpane").string()};
        v.insert(v.end(), args.begin(), args.end());
        if (!shellRedirect.empty()) v.insert(v.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" " + shellRedirect});
        return v;
    }
    static std::vector<std::string> withDefaults(std::vector<std::string> env, const TempDir& home) {
        env.push_back("HOME=" + home.str());
        env.push_back("XDG_CACHE_HOME=" + home.str() + "/cache");
        env.push_back("XDG_DATA_HOME=" + home.str() + "/data");
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("WEBKIT_DISABLE_DMABUF_RENDERER=1");
        return env;
    }

    TempDir home_;
    ChildProcess process_;
};

json echo(const std::string& tag, const json& value) {
    return {{"action", "reportOverlayHeight"}, {"args", json::array({{{"echo", tag}, {"value", value}}})}};
}

json started(const std::string& query = "") {
    return echo("started", {{"confirm", false}, {"opened", nullptr}, {"platform", "linux"}, {"force", true},
                            {"query", query}});
}

// The companion's ids of the page's requests run on across page loads.
json dailyRequest(int id) { return {{"action", "getQuests"}, {"args", {"daily"}}, {"requestId", id}}; }
const json kDailyRequest = dailyRequest(1);
json pageLoad(int n) { return {{"pageLoad", n}}; }

// The fixture page's first lines on every start. The caller chooses ASSERT or
// EXPECT: tests with a server thread must go on to stop it.
::testing::AssertionResult startsUp(Veilpane& v) {
    for (const json& expected : {pageLoad(1), started(), kDailyRequest}) {
        const json got = v.next();
        if (got != expected) return ::testing::AssertionFailure() << "expected " << expected << ", got " << got;
    }
    return ::testing::AssertionSuccess();
}

// A file for a program's stderr, as a redirection of /bin/sh and as text.
struct StderrLog {
    TempDir dir;
    std::filesystem::path path = dir / "stderr";
    std::string redirect() const { return "2>" + path.string(); }
    std::string text() const { return corvanta_test::readFile(path); }
};

// The overlay panel as the X server sees it: an override-redirect child of
// the root window, found by its geometry (top-left pixels).
class XView {
public:
    XView() : display_(corvanta_test::openDisplayToWatch()) {}
    ~XView() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    int screenHeight() const { return DisplayHeight(display_, DefaultScreen(display_)); }

    struct Panel {
        Window id = 0;
        bool viewable = false;
    };
    Panel find(int x, int y, int w, int h) {
        Panel found;
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return found;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(display_, children[i], &a) || !a.override_redirect) continue;
            if (a.x == x && a.y == y && a.width == w && a.height == h && a.width > 1) {
                found.id = children[i];
                found.viewable = a.map_state == IsViewable;
                if (found.viewable) break;
            }
        }
        if (children) XFree(children);
        return found;
    }
    // Fills the root window (what shows where no window is) with a colour.
    void paintRoot(unsigned long rgb) {
        XSetWindowBackground(display_, DefaultRootWindow(display_), rgb);
        XClearWindow(display_, DefaultRootWindow(display_));
        XSync(display_, False);
    }
    void restoreRoot() {
        XSetWindowBackgroundPixmap(display_, DefaultRootWindow(display_), 0);
        XClearWindow(display_, DefaultRootWindow(display_));
        XSync(display_, False);
    }
    // The colour on screen at a point, as 0xRRGGBB.
    unsigned long pixel(int x, int y) {
        XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
        XDestroyImage(image);
        return p;
    }
    // Mapped override-redirect windows: popups and panels of every program.
    int viewablePopups() {
        int n = 0;
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return -1;
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a;
            if (XGetWindowAttributes(display_, children[i], &a) && a.override_redirect && a.map_state == IsViewable) ++n;
        }
        if (children) XFree(children);
        return n;
    }
    // Rectangles of the window's input shape: none while clicks pass through.
    int inputRectangles(Window w) {
        int count = 0, ordering = 0;
        XRectangle* rects = XShapeGetRectangles(display_, w, ShapeInput, &count, &ordering);
        if (rects) XFree(rects);
        return count;
    }

private:
    Display* display_;
};

// The tests run on a composited desktop unless they say otherwise (the
// panels stay hidden where no compositor runs).
class VeilpaneTest : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        ASSERT_TRUE(x_.ok());
        ASSERT_TRUE(std::filesystem::exists(corvanta_test::builtProgram("veilpane")));
        compositor_ = std::make_unique<corvanta_test::CompositorStandIn>();
        ASSERT_TRUE(compositor_->ready());
    }
    // The rectangle 100 200 400 300 given on the command line, in X pixels.
    int panelY() { return x_.screenHeight() - 500; }
    bool panelViewable(int x, int y, int w, int h) { return x_.find(x, y, w, h).viewable; }

    XView x_;
    std::unique_ptr<corvanta_test::CompositorStandIn> compositor_;
};

TEST_F(VeilpaneTest, PageRequestsGoOutOnStdoutAndResolveComesBack) {
    const int popupsBefore = x_.viewablePopups();
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));

    // Hosted mode: the page runs, but nothing is shown until setVisible.
    EXPECT_EQ(x_.viewablePopups(), popupsBefore);

    v.send({{"cmd", "resolve"}, {"requestId", 1}, {"value", {1, 2}}});
    EXPECT_EQ(v.next(), echo("quests", {1, 2}));
    v.send({{"cmd", "resolve"}, {"requestId", 1}, {"value", "again"}});  // answered already
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"path", "/tmp/a"}, {"n", 2.0}}}});
    EXPECT_EQ(v.next(), echo("coreLiveStatus", {{"path", "/tmp/a"}, {"n", 2}}));
    v.send({{"cmd", "pushHidden"}, {"hidden", true}});
    EXPECT_EQ(v.next(), echo("hidden", true));

    v.send({{"cmd", "setVisible"}, {"visible", true}});
    EXPECT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));
    // A top-left game rectangle moves the panel there.
    v.send({{"cmd", "setGameRect"}, {"rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}}}});
    EXPECT_TRUE(corvanta_test::waitFor([&] { return panelViewable(10, 20, 300, 200); }));
    v.send({{"cmd", "setGameRect"}, {"rect", {{"x", 10}, {"y", 20}, {"width", 0}, {"height", 200}}}});  // ignored
    v.send({{"cmd", "setVisible"}, {"visible", false}});
    EXPECT_TRUE(corvanta_test::waitFor([&] { return !panelViewable(10, 20, 300, 200); }));
    EXPECT_NE(x_.find(10, 20, 300, 200).id, 0u);

    // The expression fallback reloads the page with its query item, and the
    // last expression state follows the reload.
    v.send({{"cmd", "pushExpression"}, {"expression", {{"mood", "calm"}}}});
    EXPECT_EQ(v.next(), echo("expression", {{"mood", "calm"}}));
    v.send({{"cmd", "setExpressionActive"}, {"active", true}});
    EXPECT_EQ(v.next(), pageLoad(2));
    EXPECT_EQ(v.next(), started("?quillfern=1"));
    EXPECT_EQ(v.next(), dailyRequest(2));  // the page numbers it 1 again
    EXPECT_EQ(v.next(), echo("expression", {{"mood", "calm"}}));
}

TEST_F(VeilpaneTest, PanelShowsWhatThePageDrawsAsItChanges) {
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));
    v.send({{"cmd", "setVisible"}, {"visible", true}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));
    const int cx = 300, cy = panelY() + 150;
    for (const auto& [colour, expected] : {std::pair{"rgb(255, 0, 0)", 0xff0000ul}, std::pair{"rgb(0, 0, 255)", 0x0000fful},
                                           std::pair{"rgb(0, 255, 0)", 0x00ff00ul}}) {
        v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"paint", colour}}}});
        EXPECT_EQ(v.next(), echo("painted", colour));
        EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.pixel(cx, cy) == expected; }, 10s))
            << colour << " not on screen; got " << std::hex << x_.pixel(cx, cy);
    }
}

TEST_F(VeilpaneTest, PanelIsClickThroughUntilEditMode) {
    corvanta_test::X11Injector input;
    ASSERT_TRUE(input.ok());
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));
    v.send({{"cmd", "setVisible"}, {"visible", true}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));
    Window panel = x_.find(100, panelY(), 400, 300).id;
    EXPECT_EQ(x_.inputRectangles(panel), 0);

    const int cx = 300, cy = panelY() + 150;
    input.moveTo(cx, cy);
    input.click(1);
    input.sync();
    std::this_thread::sleep_for(300ms);  // let a wrongly delivered click reach the page before the marker
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", "marker"}});
    EXPECT_EQ(v.next(), echo("coreLiveStatus", "marker")) << "the click reached the page";

    v.send({{"cmd", "setEditMode"}, {"editing", true}});
    EXPECT_EQ(v.next(), echo("editMode", true));
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.inputRectangles(panel) > 0; }));
    input.moveTo(cx, cy);
    input.click(1);
    input.sync();
    EXPECT_EQ(v.next(), echo("click", 1));

    v.send({{"cmd", "setEditMode"}, {"editing", false}});
    EXPECT_EQ(v.next(), echo("editMode", false));
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.inputRectangles(panel) == 0; }));
}

TEST_F(VeilpaneTest, StandaloneShowsAtOnceIgnoresStdinAndAltSwitchesEditMode) {
    corvanta_test::X11Injector input;
    ASSERT_TRUE(input.ok());
    // Three numbers are no rectangle: the default 560 x 420 centred on the primary screen.
    Veilpane v({"100", "200", "800"},
               {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html"), "OVERLAY_STANDALONE=1"});
    ASSERT_TRUE(startsUp(v));
    const int w = 560, h = 420, x = (1920 - w) / 2, y = (x_.screenHeight() - h) / 2;
    ASSERT_TRUE(corvanta_test::waitFor([&] { return panelViewable(x, y, w, h); }));
    v.send({{"cmd", "setVisible"}, {"visible", false}});  // nobody reads stdin here

    input.key(XK_Alt_L, true);
    input.sync();
    EXPECT_EQ(v.next(), echo("editMode", true));
    Window panel = x_.find(x, y, w, h).id;
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.inputRectangles(panel) > 0; }));
    input.key(XK_Alt_L, false);
    input.sync();
    EXPECT_EQ(v.next(), echo("editMode", false));
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.inputRectangles(panel) == 0; }));
    EXPECT_TRUE(panelViewable(x, y, w, h));
}

TEST_F(VeilpaneTest, MainFrameStaysInsideTheOverlayFolderAndFramesCannotSpeakForIt) {
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));
    // The page's frame from ../elsewhere posts too; none of it may come out.
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"navigate", "../elsewhere/escape.html"}}}});
    std::this_thread::sleep_for(1500ms);  // a local page would have loaded by now
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", "still here"}});
    EXPECT_EQ(v.next(), echo("coreLiveStatus", "still here"));
}

TEST_F(VeilpaneTest, RedirectsAndLinksToAnotherOriginAreRefused) {
    httplib::Server server;
    server.set_mount_point("/page", (kFixtures / "page").string());
    server.Get("/elsewhere/frame.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!DOCTYPE html>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    const std::string escape = "http://localhost:" + std::to_string(port) + "/elsewhere/escape.html";
    server.Get("/redirect", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(escape); });
    server.Get("/elsewhere/escape.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!DOCTYPE html><script>window.corvanta.getQuests('escaped');</script>", "text/html");
    });
    std::thread serving([&] { server.listen_after_bind(); });

    Veilpane v({"100", "200", "400", "300"},
               {"OVERLAY_URL=http://127.0.0.1:" + std::to_string(port) + "/page/index.html"});
    EXPECT_TRUE(startsUp(v));
    for (const std::string& target : {std::string("/redirect"), escape}) {
        v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"navigate", target}}}});
        std::this_thread::sleep_for(1500ms);
        v.send({{"cmd", "pushSnapshot"}, {"snapshot", target}});
        EXPECT_EQ(v.next(), echo("coreLiveStatus", target));
    }
    server.stop();
    serving.join();
}

TEST_F(VeilpaneTest, ClosedStdoutAndEndOfInputLeaveItRunning) {
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));
    v.send({{"cmd", "setVisible"}, {"visible", true}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));

    v.process().closeStdout();
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", 1}});  // the page's echo meets a closed pipe
    v.send({{"cmd", "pushNativeCompanion"}, {"handoffId", 7}});
    EXPECT_TRUE(v.running());
    v.process().closeStdin();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(v.running());
    EXPECT_TRUE(panelViewable(100, panelY(), 400, 300));
}

// What a descriptor of a running process refers to ("/dev/null", "socket:[...]", ...).
std::string openedAs(pid_t pid, int fd) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST_F(VeilpaneTest, ClosedStandardStreamsDoNotBecomeTheDisplayConnection) {
    struct Case {
        const char* what;
        const char* redirect;
        int closedFd;
    } cases[] = {
        {"stdin closed", "<&-", 0},
        {"stdout closed", ">&-", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")}, c.redirect);
        ASSERT_TRUE(v.process().started());
        if (c.closedFd == 0) {
            // Nothing to read commands from; the page still speaks on stdout.
            EXPECT_TRUE(startsUp(v));
            EXPECT_EQ(openedAs(v.process().pid(), 0), "/dev/null");
        } else {
            // Nothing to say anything on; commands still work.
            v.send({{"cmd", "setVisible"}, {"visible", true}});
            EXPECT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));
        }
        for (int fd = 0; fd <= 2; ++fd) {
            EXPECT_EQ(openedAs(v.process().pid(), fd).rfind("socket:", 0), std::string::npos) << "fd " << fd;
        }
        EXPECT_TRUE(v.running());
    }
}

int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The WebKit web processes below a process (directly, or under a sandbox).
std::vector<pid_t> webProcessesUnder(pid_t root) {
    std::vector<pid_t> found, parents{root};
    for (size_t i = 0; i < parents.size(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = corvanta_test::readFile(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            int ppid = 0;
            if (std::sscanf(stat.c_str() + close + 2, "%*c %d", &ppid) != 1 || ppid != parents[i]) continue;
            const pid_t pid = std::stoi(name);
            parents.push_back(pid);
            if (stat.find("(WebKitWebProces") != std::string::npos) found.push_back(pid);
        }
    }
    return found;
}

TEST_F(VeilpaneTest, WithoutACompositorTheGameShowsWhereThePageIsTransparent) {
    compositor_.reset();  // a bare X server: i3, Openbox, Xfce with compositing off
    const unsigned long game = 0x3366cc;
    x_.paintRoot(game);
    StderrLog log;
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")}, log.redirect());
    ASSERT_TRUE(startsUp(v));
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"clear", true}}}});
    ASSERT_EQ(v.next(), echo("cleared", true));
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"paint", "rgb(255, 0, 0)"}}}});  // an opaque card in the middle
    ASSERT_EQ(v.next(), echo("painted", "rgb(255, 0, 0)"));
    const int cardX = 300, cardY = panelY() + 150, clearX = 120, clearY = panelY() + 20;

    for (bool visible : {true, false, true}) v.send({{"cmd", "setVisible"}, {"visible", visible}});
    v.send({{"cmd", "pushNativeCompanion"}, {"handoffId", 1}, {"frame", {{"v", 1}, {"surface", "trim"}, {"seq", 1}}}});
    ASSERT_EQ(v.next(), json({{"nativeCompanionApplied", 1}, {"surface", "trim"}}));
    std::this_thread::sleep_for(1500ms);  // time for a panel to be mapped and drawn
    EXPECT_EQ(x_.pixel(clearX, clearY), game) << std::hex << x_.pixel(clearX, clearY);
    EXPECT_EQ(x_.viewablePopups(), 0);
    EXPECT_EQ(occurrences(log.text(), "no compositing manager"), 1);

    // A compositor starts: what is shown appears; it stops: it goes again.
    auto compositor = std::make_unique<corvanta_test::CompositorStandIn>();
    ASSERT_TRUE(compositor->ready());
    EXPECT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.pixel(cardX, cardY) == 0xff0000ul; }, 10s));
    EXPECT_GT(x_.viewablePopups(), 1) << "the trim stayed hidden";
    compositor.reset();
    EXPECT_TRUE(corvanta_test::waitFor([&] { return x_.viewablePopups() == 0 && x_.pixel(clearX, clearY) == game; }));
    x_.restoreRoot();
}

TEST_F(VeilpaneTest, ShowingAndHidingCostsTheSameAtTheFourThousandthTimeAsAtTheFirst) {
    Veilpane v({}, {"OVERLAY_URL="});
    auto acknowledged = [&](int handoff) {
        std::string line;
        while (v.process().readLine(line, 60s)) {
            if (json::parse(line, nullptr, false).value("nativeCompanionApplied", -1) == handoff) return true;
        }
        return false;
    };
    const json trim = {{"v", 1}, {"surface", "trim"}, {"seq", 1}};
    std::string start = json({{"cmd", "setVisible"}, {"visible", true}}).dump() + "\n" +
                        json({{"cmd", "setGameRect"},
                              {"rect", {{"x", 320}, {"y", 180}, {"width", 1280}, {"height", 720}}}})
                            .dump() +
                        "\n" + json({{"cmd", "pushNativeCompanion"}, {"handoffId", 0}, {"frame", trim}}).dump() + "\n";
    ASSERT_TRUE(v.process().writeStdin(start));
    ASSERT_TRUE(acknowledged(0));
    std::this_thread::sleep_for(1s);  // the trim's transition is over

    // As a companion that hides the overlay whenever the game loses focus,
    // in a hurry: rounds of pairs written as fast as the pipe takes them.
    const int rounds = 8, pairs = 500;
    const std::string pair = json({{"cmd", "setVisible"}, {"visible", false}}).dump() + "\n" +
                             json({{"cmd", "setVisible"}, {"visible", true}}).dump() + "\n";
    std::vector<double> seconds;
    long residentAfterFirst = 0;
    for (int r = 1; r <= rounds; ++r) {
        std::string chunk;
        for (int i = 0; i < pairs; ++i) chunk += pair;
        chunk += json({{"cmd", "pushNativeCompanion"}, {"handoffId", r}, {"frame", trim}}).dump() + "\n";
        const auto began = std::chrono::steady_clock::now();
        ASSERT_TRUE(v.process().writeStdin(chunk));
        ASSERT_TRUE(acknowledged(r)) << "round " << r;
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
        if (r == 2) residentAfterFirst = corvanta_test::residentKiB(v.process().pid());
    }
    // The first round warms up (WebKit, the trim's first frames). Of two
    // rounds at each end the quicker counts: a busy machine slows a round
    // now and then, a cost that grows slows every later one.
    const double early = std::min(seconds[1], seconds[2]), late = std::min(seconds[rounds - 2], seconds[rounds - 1]);
    EXPECT_LE(late, 1.5 * early) << "seconds per round: " << ::testing::PrintToString(seconds);
    if (!corvanta_test::kAddressSanitizer) {
        EXPECT_LE(corvanta_test::residentKiB(v.process().pid()) - residentAfterFirst, 10 * 1024);
    }
}

// The pipe of a child's stdout is full: it holds much, and what the child
// writes no longer gets in.
bool stdoutPipeFull(const ChildProcess& child) {
    const long before = child.unreadStdoutBytes();
    std::this_thread::sleep_for(300ms);
    return before >= 32 * 1024 && child.unreadStdoutBytes() == before;
}

TEST_F(VeilpaneTest, APageFloodingAStdoutNobodyReadsHoldsUpNoCommand) {
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_TRUE(startsUp(v));
    v.send({{"cmd", "setVisible"}, {"visible", true}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return panelViewable(100, panelY(), 400, 300); }));

    // The companion stops reading; the page posts on and on. Once its
    // messages fill the pipe a blocking write would hold the program up.
    const int flood = 200000;
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"flood", flood}}}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return stdoutPipeFull(v.process()); }));
    v.send({{"cmd", "setVisible"}, {"visible", false}});
    ASSERT_TRUE(corvanta_test::waitFor([&] { return !panelViewable(100, panelY(), 400, 300); }, 2s))
        << "still shown after 2 s (1 s asked, with room for a loaded machine)";
    v.send({{"cmd", "pushNativeCompanion"}, {"handoffId", 77}});

    // Reading again: the acknowledgement comes behind the page's messages
    // queued before it, which come whole, in order, none missing; the page
    // floods on meanwhile, and its messages still come after it.
    bool acknowledged = false;
    int last = -1, afterAcknowledgement = 0;
    std::string line;
    while (afterAcknowledgement < 1000 && v.process().readLine(line, 30s)) {
        const json j = json::parse(line, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
        if (j.value("nativeCompanionApplied", -1) == 77) {
            acknowledged = true;
        } else if (j.contains("args") && j["args"][0].contains("flood")) {
            const int i = j["args"][0]["flood"];
            ASSERT_EQ(i, last + 1);
            last = i;
            if (acknowledged) ++afterAcknowledgement;
        }
    }
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(afterAcknowledgement, 1000) << "the flood stopped coming at message " << last;
}

TEST_F(VeilpaneTest, NeitherThePageNorAFrameFromElsewhereSavesAFile) {
    httplib::Server server;
    server.Get("/frame.html", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<!DOCTYPE html><script>"
            "var a = document.createElement('a');"
            "a.href = URL.createObjectURL(new Blob(['saved by a frame'])); a.download = 'frame-download.txt';"
            "document.documentElement.appendChild(a); a.click();"
            "setTimeout(function () { location.href = '/attachment'; }, 300);"
            "</script>",
            "text/html");
    });
    server.Get("/attachment", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"frame-attachment.txt\"");
        res.set_content("saved by a frame's navigation", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    StderrLog log;
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")}, log.redirect());
    EXPECT_TRUE(startsUp(v));
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"download", "page-download.txt"}}}});
    EXPECT_EQ(v.next(), echo("downloading", "page-download.txt"));
    const std::string frame = "http://localhost:" + std::to_string(port) + "/frame.html";  // another origin
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"frame", frame}}}});
    EXPECT_EQ(v.next(), echo("framed", frame));

    EXPECT_TRUE(corvanta_test::waitFor([&] { return occurrences(log.text(), "download refused") == 3; }))
        << log.text();
    std::this_thread::sleep_for(1s);  // a download let through would be on disk by now
    std::vector<std::string> saved;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(v.home().path())) {
        const std::string name = entry.path().filename();
        if (name.find("download") != std::string::npos || name.find("attachment") != std::string::npos) {
            saved.push_back(entry.path());
        }
    }
    EXPECT_TRUE(saved.empty()) << saved.front();
    server.stop();
    serving.join();
}

TEST_F(VeilpaneTest, APageWhoseWebProcessDiesOrHangsIsLoadedAgain) {
    struct Case {
        const char* what;
        std::function<void(Veilpane&)> strike;
        const char* logged;
    } cases[] = {
        {"web process killed, as a crash would",
         [](Veilpane& v) {
             const auto web = webProcessesUnder(v.process().pid());
             ASSERT_FALSE(web.empty());
             for (pid_t pid : web) kill(pid, SIGKILL);
         },
         "the page's web process ended: it crashed"},
        {"a script that never ends",
         [](Veilpane& v) { v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"spin", true}}}}); },
         "the page's web process stopped responding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StderrLog log;
        Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")},
                   log.redirect());
        ASSERT_TRUE(startsUp(v));
        c.strike(v);
        // 10 s asked, with room for a loaded machine.
        std::string line;
        if (!v.process().readLine(line, 15s)) {
            ADD_FAILURE() << "the page was not loaded again within 15 s\n" << log.text();
            continue;
        }
        EXPECT_EQ(json::parse(line, nullptr, false), pageLoad(2));
        EXPECT_EQ(v.next(), started());
        EXPECT_EQ(v.next(), dailyRequest(2));
        EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
        // The page brought back works.
        v.send({{"cmd", "resolve"}, {"requestId", 2}, {"value", {5}}});
        EXPECT_EQ(v.next(), echo("quests", {5}));
    }
}

TEST_F(VeilpaneTest, ALateAnswerToTheFormerPageResolvesNothing) {
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")});
    ASSERT_EQ(v.next(), pageLoad(1));
    ASSERT_EQ(v.next(), started());
    const json former = v.next();  // the page asks for the daily quests
    ASSERT_EQ(former.value("action", ""), "getQuests") << former;
    v.send({{"cmd", "setExpressionActive"}, {"active", true}});  // the page is loaded again
    ASSERT_EQ(v.next(), pageLoad(2));
    ASSERT_EQ(v.next(), started("?quillfern=1"));
    const json current = v.next();  // and the new page asks again
    ASSERT_EQ(current.value("action", ""), "getQuests") << current;

    // The companion answers the former page's request, late, as the ids it was given say.
    v.send({{"cmd", "resolve"}, {"requestId", former["requestId"]}, {"value", "for the former page"}});
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", "marker"}});
    EXPECT_EQ(v.next(), echo("coreLiveStatus", "marker")) << "the late answer reached the new page";
    v.send({{"cmd", "resolve"}, {"requestId", current["requestId"]}, {"value", "for this page"}});
    EXPECT_EQ(v.next(), echo("quests", "for this page"));
}

TEST_F(VeilpaneTest, LargeLinesAreCappedAndTheirMemoryGivenBack) {
    StderrLog log;
    Veilpane v({"100", "200", "400", "300"}, {"OVERLAY_URL=" + fileUrl(kFixtures / "page/index.html")}, log.redirect());
    ASSERT_TRUE(startsUp(v));
    std::this_thread::sleep_for(1s);
    const long before = corvanta_test::residentKiB(v.process().pid());

    // A line of 15 MiB goes in and reaches the page; the memory it took is
    // given back, not kept by the allocator for good.
    const std::string big(15u << 20, 'x');
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"measure", big}}}});
    EXPECT_EQ(v.next(), echo("measured", big.size()));
    if (!corvanta_test::kAddressSanitizer) {
        long after = 0;
        EXPECT_TRUE(corvanta_test::waitFor(
            [&] {
                after = corvanta_test::residentKiB(v.process().pid());
                return after - before < 8 * 1024;
            },
            10s))
            << before / 1024 << " MiB before, " << after / 1024 << " MiB after";
    }

    // Output lines: one of 15 MiB comes whole; lines over 16 MiB are dropped
    // and what follows comes: one the output queue would hold, and the 52 MB
    // a page was seen to write.
    v.send({{"cmd", "pushSnapshot"}, {"snapshot", big}});
    EXPECT_TRUE(v.next() == echo("coreLiveStatus", big)) << "the echo of 15 MiB did not come whole";
    for (const int bytes : {20000000, 52000000}) {
        SCOPED_TRACE(bytes);
        v.send({{"cmd", "pushSnapshot"}, {"snapshot", {{"huge", bytes}}}});
        std::string line;
        ASSERT_TRUE(v.process().readLine(line, 20s));
        ASSERT_LT(line.size(), 1000u) << "a line of " << line.size() << " bytes came out";
        EXPECT_EQ(json::parse(line, nullptr, false), echo("huge", bytes));
    }
    EXPECT_EQ(occurrences(log.text(), "bytes was dropped"), 2) << log.text();
}

TEST_F(VeilpaneTest, SaysSoWhenTheXServerGoes) {
    corvanta_test::XServer server;
    ASSERT_TRUE(server.running());
    StderrLog log;
    Veilpane v({"100", "200", "400", "300"}, {"DISPLAY=" + server.display(), "OVERLAY_URL="}, log.redirect());
    ASSERT_EQ(v.next(), pageLoad(1));
    server.kill();
    EXPECT_EQ(v.process().wait(10s), 1);
    EXPECT_NE(log.text().find("lost the connection to the X display " + server.display()), std::string::npos)
        << log.text();
}

}  // namespace
