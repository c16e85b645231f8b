#include "core/bridge.h"

#include <gtest/gtest.h>

namespace veilpane {
namespace {

TEST(BridgeExpressions, ExactTexts) {
    EXPECT_EQ(dispatchExpression(kChannelOverlayHidden, "true"),
              "window.__overlayHostDispatch && window.__overlayHostDispatch('overlayHidden', true)");
    EXPECT_EQ(dispatchExpression(kChannelCoreLiveStatus, R"({"a":"x\/y"})"),
              R"(window.__overlayHostDispatch && window.__overlayHostDispatch('coreLiveStatus', {"a":"x\/y"}))");
    EXPECT_EQ(resolveExpression("3", R"({"a":1})"),
              R"(window.__overlayHostResolve && window.__overlayHostResolve(3, {"a":1}))");
    EXPECT_EQ(resolveExpression("null", "null"), "window.__overlayHostResolve && window.__overlayHostResolve(null, null)");
}

TEST(BridgeScript, CarriesThisRunsTokenAsAStringLiteral) {
    std::string script = bridgeScript("0123abcd");
    EXPECT_NE(script.find("var token = \"0123abcd\";"), std::string::npos);
    EXPECT_EQ(script.find("__VEILPANE_BRIDGE_TOKEN__"), std::string::npos);
    EXPECT_NE(script.find("platform: 'linux'"), std::string::npos);

    std::string a = newBridgeToken(), b = newBridgeToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(BridgeHandler, RelaysPageMessagesAsLines) {
    BridgeHandler handler("tok");
    struct Case {
        const char* body;
        std::optional<std::string> line;
        std::optional<std::string> pageId = std::nullopt;  // what the page numbered the request
    };
    const Case cases[] = {
        {R"({"method":"getQuests","args":["daily"],"requestId":1,"token":"tok"})",
         R"({"action":"getQuests","args":["daily"],"requestId":1})", "1"},
        {R"({"method":"overlayDragStart","args":[],"token":"tok"})", R"({"action":"overlayDragStart","args":[]})"},
        {R"({"method":"overlayDragEnd","token":"tok"})", R"({"action":"overlayDragEnd","args":[]})"},
        {R"({"method":"m","args":{"odd":"a/b"},"token":"tok"})", R"({"action":"m","args":{"odd":"a\/b"}})"},
        {R"({"method":"m","args":null,"token":"tok"})", R"({"action":"m","args":null})"},
        // A numeric id goes out as the program's own (the first is 1); anything else is left out.
        {R"({"method":"m","args":[],"requestId":"5","token":"tok"})", R"({"action":"m","args":[]})"},
        {R"({"method":"m","args":[],"requestId":3.0,"token":"tok"})", R"({"action":"m","args":[],"requestId":1})", "3"},
        {R"({"method":"m","args":[],"requestId":2.5,"token":"tok"})", R"({"action":"m","args":[],"requestId":1})", "2.5"},
        {R"({"method":"m","args":[],"requestId":null,"token":"tok"})", R"({"action":"m","args":[]})"},
        // Dropped: not an object, no string method, not from the bridge script.
        {R"(["getQuests"])", std::nullopt},
        {R"({"args":[],"token":"tok"})", std::nullopt},
        {R"({"method":7,"token":"tok"})", std::nullopt},
        {R"({"method":"getQuests","args":[]})", std::nullopt},
        {R"({"method":"getQuests","args":[],"token":"other"})", std::nullopt},
        {R"({"method":"getQuests","args":[],"token":1})", std::nullopt},
    };
    for (const auto& c : cases) {
        PageRequests requests;
        requests.pageCommitted();
        EXPECT_EQ(handler.messageLine(nlohmann::json::parse(c.body), requests), c.line) << c.body;
        // The answer to the id that went out finds the page's own id.
        EXPECT_EQ(requests.take(1), c.pageId) << c.body;
    }
}

}  // namespace
}  // namespace veilpane
