#pragma once
// The overlay page's web view: a transparent WebKitGTK view with the page
// bridge injected at document start into the main frame, its script
// message handler "overlayHost", the navigation log, and the page's
// reach kept in check (navigation stays in the page's scope, no new
// windows, no permissions, dialogs that never block). Main thread only.

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/overlay_url.h"

namespace veilpane {

class OverlayWebView {
public:
    // `onMessage` gets the JSON text of each message posted to "overlayHost"
    // while the page is inside its navigation scope.
    // The view fills its panel, which sets its size.
    OverlayWebView(const std::string& bridgeScript,
                   std::function<void(const std::string& json)> onMessage);
    ~OverlayWebView();
    OverlayWebView(const OverlayWebView&) = delete;
    OverlayWebView& operator=(const OverlayWebView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }

    // Loads the overlay URL; the page's scope follows its folder or origin.
    void loadOverlay(const std::string& url);
    void loadPlaceholder(const std::string& html);
    void evaluateScript(const std::string& script);

    // Called after each successful page load (NavLogger's onFinish).
    std::function<void()> onFinish;

private:
    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer);
    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
    static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static gboolean onRequestTimeout(gpointer);
    void stopRequestTimer();
    static void onResourceLoadStarted(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer);
    static void onMainResourceSentRequest(WebKitWebResource*, WebKitURIRequest*, WebKitURIResponse*, gpointer);
    bool keepInScope(WebKitURIRequest* request);

    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::function<void(const std::string&)> onMessage_;
    NavigationScope scope_;
    bool loadFailed_ = false;
    guint requestTimer_ = 0;
};

}  // namespace veilpane
