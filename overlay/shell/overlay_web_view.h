#pragma once
// The overlay page's web view: a transparent WebKitGTK view with the page
// bridge injected at document start into the main frame, its script
// message handler "overlayHost", the navigation log, and the page's
// reach kept in check (navigation stays in the page's scope, no new
// windows, no permissions, no downloads, dialogs that never block). A page
// whose web process dies or stops answering is loaded again. Main thread
// only.

#include <functional>
#include <optional>
#include <string>

#include <webkit2/webkit2.h>

#include "core/overlay_url.h"
#include "core/restart_budget.h"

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

    // Called when a new page has replaced the old one, before any of its scripts ran.
    std::function<void()> onCommit;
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
    static void onDownloadStarted(WebKitWebContext*, WebKitDownload*, gpointer);
    static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer);
    static void onResponsiveChanged(GObject*, GParamSpec*, gpointer);
    static gboolean onWatchTick(gpointer);
    static void onProbeAnswered(GObject*, GAsyncResult*, gpointer);
    static gboolean onReloadDue(gpointer);
    void endHungPage(const std::string& why);
    void reloadLater();
    void reload();

    WebKitUserContentManager* content_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::function<void(const std::string&)> onMessage_;
    NavigationScope scope_;
    bool loadFailed_ = false;
    guint requestTimer_ = 0;
    // What was loaded last, to load again after the web process ended.
    std::optional<std::string> lastURL_;
    std::string lastHTML_;
    RestartBudget restarts_;
    guint reloadTimer_ = 0;
    // The page is asked a trivial question every little while: a web process
    // stuck in a script never answers it.
    guint watchTimer_ = 0;
    GCancellable* probe_ = nullptr;  // the question out, if any
    gint64 probeSentAt_ = 0;
    gint64 lastAnswerAt_ = 0;
    gint64 lastTickAt_ = 0;
};

}  // namespace veilpane
