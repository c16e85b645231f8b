#include "core/command_dispatcher.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace veilpane {
namespace {

std::string text(const Rect& r) {
    std::ostringstream s;
    s << r.x << "," << r.y << "," << r.width << "," << r.height;
    return s.str();
}

// Host and controller write what is done to them, in order, into one log.
struct Recorder {
    std::vector<std::string> calls;
    void add(std::string call) { calls.push_back(std::move(call)); }
};

class FakeHost : public IOverlayHost {
public:
    explicit FakeHost(Recorder& r) : r_(r) {}
    void orderPanelFront() override { r_.add("panel front"); }
    void orderPanelOut() override { r_.add("panel out"); }
    void setPanelFrame(const Rect& f) override { r_.add("panel frame " + text(f)); }
    void setPanelIgnoresMouseEvents(bool i) override { r_.add(std::string("panel ignores mouse ") + (i ? "yes" : "no")); }
    void evaluateScript(const std::string& s) override { r_.add("eval " + s); }
    void loadOverlay(const std::string& url) override { r_.add("load " + url); }
    void writeLine(const std::string& line) override { r_.add("stdout " + line); }
    double primaryScreenHeight() const override { return 900; }
    Rect primaryWorkRect() const override { return {0, 0, 1440, 875}; }
    Rect visibleArea() const override { return {0, 0, 1440, 900}; }

private:
    Recorder& r_;
};

class FakeController : public NoopCompanionController {
public:
    explicit FakeController(Recorder& r) : NoopCompanionController({0, 0, 1, 1}), r_(r) {}
    void setHostVisible(bool v) override { r_.add(std::string("companion hostVisible ") + (v ? "true" : "false")); NoopCompanionController::setHostVisible(v); }
    void setContentHidden(bool h) override { r_.add(std::string("companion contentHidden ") + (h ? "true" : "false")); NoopCompanionController::setContentHidden(h); }
    void setLastSeq(std::int64_t s) override { r_.add("companion lastSeq " + std::to_string(s)); }
    void setSurface(CompanionSurface s) override { r_.add("companion surface " + std::string(rawValue(s))); }
    void apply(const nlohmann::json* f) override { r_.add("companion apply " + (f ? f->dump() : std::string("none"))); }
    void cancelTransition() override { r_.add("companion cancelTransition"); }
    void updateVisibility() override { r_.add("companion updateVisibility"); }
    void setGameRect(const Rect& rect) override { r_.add("companion setGameRect " + text(rect)); }
    void setTarget(const Rect& rect, const OverlayTargetDescriptor& t) override {
        r_.add("companion setTarget " + text(rect) + " " + t.id + "/" + t.kind + "/" + t.change);
    }

private:
    Recorder& r_;
};

struct Fixture {
    Recorder rec;
    FakeHost host{rec};
    FakeController companion{rec};
    PageRequests requests;
    CommandDispatcher commands;

    explicit Fixture(std::optional<std::string> url = "file:///o/index.html", bool expressionActive = false)
        : commands(host, companion, requests, std::move(url), expressionActive) {
        requests.pageCommitted();
        requests.issue("5");  // the page's request number 5 goes out as 1
    }

    std::vector<std::string> run(const std::vector<std::string>& lines) {
        rec.calls.clear();
        for (const auto& line : lines) commands.handleCommand(nlohmann::json::parse(line));
        return rec.calls;
    }
};

using Calls = std::vector<std::string>;
const std::string kDispatch = "eval window.__overlayHostDispatch && window.__overlayHostDispatch(";
const std::string kResolve = "eval window.__overlayHostResolve && window.__overlayHostResolve(";

struct CommandCase {
    const char* name;
    std::vector<std::string> lines;
    Calls expected;
};

TEST(CommandDispatcher, EachCommandActsOnHostPageAndController) {
    const CommandCase cases[] = {
        // setVisible
        {"visible true", {R"({"cmd":"setVisible","visible":true})"},
         {"panel front", "companion hostVisible true", "companion cancelTransition", "companion updateVisibility"}},
        {"visible 1", {R"({"cmd":"setVisible","visible":1})"},
         {"panel front", "companion hostVisible true", "companion cancelTransition", "companion updateVisibility"}},
        {"visible string hides; companion unchanged", {R"({"cmd":"setVisible","visible":"yes"})"}, {"panel out"}},
        {"visible absent", {R"({"cmd":"setVisible"})"}, {"panel out"}},
        // setGameRect
        {"game rect converted", {R"({"cmd":"setGameRect","rect":{"x":10,"y":20,"width":300,"height":200}})"},
         {"panel frame 10,680,300,200", "companion setGameRect 10,680,300,200"}},
        {"game rect absent: work area", {R"({"cmd":"setGameRect"})"},
         {"panel frame 0,0,1440,875", "companion setGameRect 0,0,1440,875"}},
        {"game rect not an object: work area", {R"({"cmd":"setGameRect","rect":[1,2,3,4]})"},
         {"panel frame 0,0,1440,875", "companion setGameRect 0,0,1440,875"}},
        {"game rect unusable: nothing", {R"({"cmd":"setGameRect","rect":{"x":0,"y":0,"width":0,"height":10}})"}, {}},
        // Panel and companion get no more than the screens can show (with a 128-point margin).
        {"game rect of 20000 x 20000: bounded", {R"({"cmd":"setGameRect","rect":{"x":0,"y":0,"width":20000,"height":20000}})"},
         {"panel frame 0,-128,1568,1028", "companion setGameRect 0,-128,1568,1028"}},
        {"game rect of every double: bounded", {R"({"cmd":"setGameRect","rect":{"x":-1e308,"y":-1e308,"width":1e308,"height":1e308}})"},
         {"panel frame -128,900,128,128", "companion setGameRect -128,900,128,128"}},
        // setTarget
        {"target with rect", {R"({"cmd":"setTarget","target":{"id":"w","kind":"window"},"rect":{"x":0,"y":0,"width":100,"height":100}})"},
         {"panel frame 0,800,100,100", "companion setTarget 0,800,100,100 w/window/focus"}},
        {"target without rect", {R"({"cmd":"setTarget","target":{"id":"m","kind":"monitor","change":"move"}})"},
         {"panel frame 0,0,1440,875", "companion setTarget 0,0,1440,875 m/monitor/move"}},
        {"target with unusable rect", {R"({"cmd":"setTarget","target":{"id":"m","kind":"monitor"},"rect":{"x":0}})"},
         {"panel frame 0,0,1440,875", "companion setTarget 0,0,1440,875 m/monitor/focus"}},
        {"target with a rect of 5e15: bounded", {R"({"cmd":"setTarget","target":{"id":"w","kind":"window"},"rect":{"x":5e15,"y":0,"width":5e15,"height":100}})"},
         {"panel frame 1567,800,1,100", "companion setTarget 1567,800,1,100 w/window/focus"}},
        {"target kind screen", {R"({"cmd":"setTarget","target":{"id":"m","kind":"screen"},"rect":{"x":0,"y":0,"width":1,"height":1}})"}, {}},
        {"target missing", {R"({"cmd":"setTarget"})"}, {}},
        // setEditMode
        {"edit on", {R"({"cmd":"setEditMode","editing":true})"},
         {"panel ignores mouse no", kDispatch + "'overlayEditMode', true)"}},
        {"edit absent", {R"({"cmd":"setEditMode"})"},
         {"panel ignores mouse yes", kDispatch + "'overlayEditMode', false)"}},
        // pushSnapshot
        {"snapshot", {R"({"cmd":"pushSnapshot","snapshot":{"path":"/tmp/a","n":2.0}})"},
         {kDispatch + R"('coreLiveStatus', {"n":2,"path":"\/tmp\/a"}))"}},
        {"snapshot null", {R"({"cmd":"pushSnapshot","snapshot":null})"}, {kDispatch + "'coreLiveStatus', null)"}},
        {"snapshot absent", {R"({"cmd":"pushSnapshot"})"}, {}},
        // pushMic
        {"mic", {R"({"cmd":"pushMic","mic":{"level":0.5}})"}, {kDispatch + R"('overlayMic', {"level":0.5}))"}},
        {"mic absent", {R"({"cmd":"pushMic"})"}, {kDispatch + "'overlayMic', null)"}},
        // pushHidden
        {"hidden true", {R"({"cmd":"pushHidden","hidden":true})"},
         {"companion contentHidden true", "companion cancelTransition", "companion updateVisibility",
          kDispatch + "'overlayHidden', true)"}},
        {"hidden unchanged still dispatched", {R"({"cmd":"pushHidden","hidden":0})"}, {kDispatch + "'overlayHidden', false)"}},
        // pushExpression
        {"expression", {R"({"cmd":"pushExpression","expression":{"mood":"calm"}})"},
         {kDispatch + R"('expressionState', {"mood":"calm"}))"}},
        {"expression absent", {R"({"cmd":"pushExpression"})"}, {}},
        // resolve
        // resolve: the page's own id of the request answered, once
        {"resolve", {R"({"cmd":"resolve","requestId":1,"value":{"a":1}})"}, {kResolve + R"(5, {"a":1}))"}},
        {"resolve string", {R"({"cmd":"resolve","requestId":1.0,"value":"text"})"}, {kResolve + R"(5, "text"))"}},
        {"resolve without value", {R"({"cmd":"resolve","requestId":1})"}, {kResolve + "5, null)"}},
        {"resolve twice", {R"({"cmd":"resolve","requestId":1,"value":1})", R"({"cmd":"resolve","requestId":1,"value":2})"},
         {kResolve + "5, 1)"}},
        {"resolve a request never made", {R"({"cmd":"resolve","requestId":5,"value":1})"}, {}},
        {"resolve without anything", {R"({"cmd":"resolve"})"}, {}},
        {"resolve with a string id", {R"({"cmd":"resolve","requestId":"1","value":[1,2]})"}, {}},
        // setExpressionActive false
        {"expression inactive", {R"({"cmd":"setExpressionActive","active":false})"},
         {"companion lastSeq -1", "companion surface hidden", "companion cancelTransition", "companion updateVisibility"}},
        {"expression active not a boolean", {R"({"cmd":"setExpressionActive","active":"true"})"},
         {"companion lastSeq -1", "companion surface hidden", "companion cancelTransition", "companion updateVisibility"}},
        // ignored
        {"unknown, missing or mistyped cmd",
         {R"({"cmd":"setvisible","visible":true})", R"({"visible":true})", R"({"cmd":5})", R"({"cmd":null})"}, {}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.run(c.lines), c.expected) << c.name;
    }
}

TEST(CommandDispatcher, VisibilityAndHiddenTouchTheCompanionOnlyOnChange) {
    Fixture f;
    f.run({R"({"cmd":"setVisible","visible":true})"});
    EXPECT_EQ(f.run({R"({"cmd":"setVisible","visible":true})"}), Calls{"panel front"});
    EXPECT_EQ(f.run({R"({"cmd":"setVisible","visible":false})"}),
              (Calls{"panel out", "companion hostVisible false", "companion cancelTransition", "companion updateVisibility"}));
    f.run({R"({"cmd":"pushHidden","hidden":true})"});
    EXPECT_EQ(f.run({R"({"cmd":"pushHidden","hidden":true})"}), Calls{kDispatch + "'overlayHidden', true)"});
}

TEST(CommandDispatcher, CompanionFramesAreAcknowledgedByHandoffId) {
    struct Case {
        const char* line;
        Calls expected;
    };
    const Case cases[] = {
        {R"({"cmd":"pushNativeCompanion","handoffId":7,"frame":{"v":1,"surface":"trim","seq":1}})",
         {R"(companion apply {"seq":1,"surface":"trim","v":1})", R"(stdout {"nativeCompanionApplied":7,"surface":"trim"})"}},
        // Whatever the controller makes of the frame, the ack reports what it asked for.
        {R"({"cmd":"pushNativeCompanion","handoffId":8,"frame":{"v":2,"surface":"wisp/x"}})",
         {R"(companion apply {"surface":"wisp/x","v":2})", R"(stdout {"nativeCompanionApplied":8,"surface":"wisp\/x"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":9,"frame":{"v":1,"surface":5}})",
         {R"(companion apply {"surface":5,"v":1})", R"(stdout {"nativeCompanionApplied":9,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":10})",
         {"companion apply none", R"(stdout {"nativeCompanionApplied":10,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":11,"frame":"trim"})",
         {"companion apply none", R"(stdout {"nativeCompanionApplied":11,"surface":"hidden"})"}},
        // Ids: exact integers, truncated numbers; strings and out-of-range numbers go unacknowledged.
        {R"({"cmd":"pushNativeCompanion","handoffId":12.7})", {"companion apply none", R"(stdout {"nativeCompanionApplied":12,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":-3.9})", {"companion apply none", R"(stdout {"nativeCompanionApplied":-3,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":5.0})", {"companion apply none", R"(stdout {"nativeCompanionApplied":5,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":9223372036854775807})",
         {"companion apply none", R"(stdout {"nativeCompanionApplied":9223372036854775807,"surface":"hidden"})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":"7","frame":{"v":1,"surface":"trim"}})",
         {R"(companion apply {"surface":"trim","v":1})"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":null})", {"companion apply none"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":true})", {"companion apply none"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":9223372036854775808})", {"companion apply none"}},
        {R"({"cmd":"pushNativeCompanion","handoffId":-1e300})", {"companion apply none"}},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.run({c.line}), c.expected) << c.line;
    }
}

TEST(CommandDispatcher, ExpressionFallbackReloadsOnceAndKeepsTheQueryItem) {
    Fixture f("http://h/o?a=1&quillfern=0");
    EXPECT_EQ(f.run({R"({"cmd":"setExpressionActive","active":true})", R"({"cmd":"setExpressionActive","active":true})"}),
              Calls{"load http://h/o?a=1&quillfern=1"});
    EXPECT_TRUE(f.commands.expressionActive());
    EXPECT_EQ(f.commands.overlayURL(), "http://h/o?a=1&quillfern=1");

    f.run({R"({"cmd":"setExpressionActive","active":false})"});
    EXPECT_FALSE(f.commands.expressionActive());
    EXPECT_EQ(f.commands.overlayURL(), "http://h/o?a=1&quillfern=1");  // not reloaded
    EXPECT_EQ(f.run({R"({"cmd":"setExpressionActive","active":1})"}), Calls{"load http://h/o?a=1&quillfern=1"});

    // Started with the item: nothing to reload.
    Fixture already("http://h/o?quillfern=1", true);
    EXPECT_EQ(already.run({R"({"cmd":"setExpressionActive","active":true})"}), Calls{});
    // No overlay URL (placeholder page): nothing to reload, the flag is still set.
    Fixture placeholder(std::nullopt);
    EXPECT_EQ(placeholder.run({R"({"cmd":"setExpressionActive","active":true})"}), Calls{});
    EXPECT_TRUE(placeholder.commands.expressionActive());
}

TEST(CommandDispatcher, PageLoadResendsTheLastExpressionOnly) {
    Fixture f;
    f.rec.calls.clear();
    f.commands.pageLoaded();
    EXPECT_EQ(f.rec.calls, Calls{});
    f.run({R"({"cmd":"pushExpression","expression":{"n":1}})", R"({"cmd":"pushExpression","expression":[2]})",
           R"({"cmd":"pushExpression"})"});
    f.rec.calls.clear();
    f.commands.pageLoaded();
    EXPECT_EQ(f.rec.calls, Calls{kDispatch + "'expressionState', [2])"});
}

TEST(CommandDispatcher, ALoadIsToldAndVoidsTheFormerPagesRequests) {
    Fixture f;  // the first page's request 5 went out as 1
    f.rec.calls.clear();
    f.commands.pageCommitted();
    const auto id = f.requests.issue("1");  // the new page numbers from 1 again
    EXPECT_EQ(id, 2);
    EXPECT_EQ(f.rec.calls, Calls{R"(stdout {"pageLoad":2})"});
    EXPECT_EQ(f.run({R"({"cmd":"resolve","requestId":1,"value":"late"})",
                     R"({"cmd":"resolve","requestId":2,"value":"mine"})"}),
              Calls{kResolve + R"(1, "mine"))"});
}

TEST(OptionKeyPoll, DispatchesOnlyOnChange) {
    Fixture f;
    OptionKeyPoll poll(f.host, f.commands);
    f.rec.calls.clear();
    for (bool held : {false, true, true, true, false, false}) poll.poll(held);
    EXPECT_EQ(f.rec.calls, (Calls{"panel ignores mouse no", kDispatch + "'overlayEditMode', true)",
                                  "panel ignores mouse yes", kDispatch + "'overlayEditMode', false)"}));
}

}  // namespace
}  // namespace veilpane
