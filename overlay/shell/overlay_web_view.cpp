#include "shell/overlay_web_view.h"

#include "core/bridge.h"
#include "core/line_writer.h"

namespace veilpane {
namespace overlay_web_view_detail {

// A network page that has not answered within a minute is given up.
constexpr guint kRequestTimeoutSeconds = 60;

// The page is asked a trivial question when it has not answered one for
// two seconds; a page that leaves it unanswered for four is stuck. With a
// reload of a local page, a hung page is back within about seven seconds.
constexpr guint kWatchTickMs = 1000;
constexpr gint64 kProbeEveryUs = 2'000'000;
constexpr gint64 kProbeTimeoutUs = 4'000'000;

// Log lines show this much of a URL (a data: or blob: URL can be megabytes).
std::string shortened(const char* uri) {
    if (!uri) return "(none)";
    std::string s(uri);
    return s.size() > 200 ? s.substr(0, 200) + "..." : s;
}

// The panel is invisible to the user most of the time: a dialog must never
// wait for an answer. alert returns at once, confirm says no, prompt gives
// null, and leaving the page is always allowed.
gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, FALSE); break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: webkit_script_dialog_confirm_set_confirmed(dialog, TRUE); break;
        default: break;
    }
    return TRUE;
}

GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace overlay_web_view_detail

using namespace overlay_web_view_detail;

OverlayWebView::OverlayWebView(const std::string& bridgeScript,
                               std::function<void(const std::string& json)> onMessage)
    : onMessage_(std::move(onMessage)) {
    content_ = webkit_user_content_manager_new();
    const std::string handler(kScriptMessageHandlerName);
    webkit_user_content_manager_register_script_message_handler(content_, handler.c_str());
    g_signal_connect(content_, ("script-message-received::" + handler).c_str(), G_CALLBACK(onScriptMessage), this);
    WebKitUserScript* script =
        webkit_user_script_new(bridgeScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content_));
    g_object_ref_sink(view_);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);

    g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view_, "resource-load-started", G_CALLBACK(onResourceLoadStarted), this);
    g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), nullptr);
    g_signal_connect(view_, "create", G_CALLBACK(onCreate), nullptr);
    g_signal_connect(view_, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(onResponsiveChanged), this);
    // Downloads of the page and of every frame in it start here, whatever started them.
    g_signal_connect(webkit_web_view_get_context(view_), "download-started", G_CALLBACK(onDownloadStarted), this);
    lastAnswerAt_ = lastTickAt_ = g_get_monotonic_time();
    watchTimer_ = g_timeout_add(kWatchTickMs, onWatchTick, this);
}

OverlayWebView::~OverlayWebView() {
    stopRequestTimer();
    if (watchTimer_) g_source_remove(watchTimer_);
    if (reloadTimer_) g_source_remove(reloadTimer_);
    if (probe_) {
        g_cancellable_cancel(probe_);
        g_object_unref(probe_);
    }
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(view_);
    g_object_unref(content_);
}

void OverlayWebView::loadOverlay(const std::string& url) {
    lastURL_ = url;
    scope_ = NavigationScope(url);
    stopRequestTimer();
    if (!isFileUrl(url)) requestTimer_ = g_timeout_add_seconds(kRequestTimeoutSeconds, onRequestTimeout, this);
    webkit_web_view_load_uri(view_, url.c_str());
}

void OverlayWebView::loadPlaceholder(const std::string& html) {
    lastURL_.reset();
    lastHTML_ = html;
    scope_ = NavigationScope();
    webkit_web_view_load_html(view_, html.c_str(), nullptr);
}

void OverlayWebView::evaluateScript(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void OverlayWebView::stopRequestTimer() {
    if (requestTimer_) g_source_remove(requestTimer_);
    requestTimer_ = 0;
}

gboolean OverlayWebView::onRequestTimeout(gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    me->requestTimer_ = 0;
    webkit_web_view_stop_loading(me->view_);
    return G_SOURCE_REMOVE;
}

void OverlayWebView::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    switch (event) {
        case WEBKIT_LOAD_STARTED: me->loadFailed_ = false; break;
        case WEBKIT_LOAD_COMMITTED:
            me->stopRequestTimer();
            if (me->onCommit) me->onCommit();
            break;
        case WEBKIT_LOAD_FINISHED:
            // WebKitGTK ends a failed load with FINISHED as well.
            if (me->loadFailed_) break;
            logLine("page loaded OK");
            if (me->onFinish) me->onFinish();
            break;
        default: break;
    }
}

gboolean OverlayWebView::onLoadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    me->loadFailed_ = true;
    me->stopRequestTimer();
    std::string description = error && error->message ? error->message : "unknown error";
    if (event == WEBKIT_LOAD_COMMITTED) logLine("navigation FAILED: " + description);
    else logLine("provisional navigation FAILED: " + description);
    return TRUE;  // no error page: the panel keeps what it showed
}

gboolean OverlayWebView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                        gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// The page's own links, redirects and scripts may not take the main frame,
// where the bridge lives, out of the page's folder or origin. Frames inside
// the page go where they like: the bridge does not listen to them. The main
// frame's main resource is checked when its load starts and on every
// redirect, before anything of the new page is committed.
void OverlayWebView::onResourceLoadStarted(WebKitWebView* view, WebKitWebResource* resource, WebKitURIRequest* request,
                                           gpointer self) {
    if (resource != webkit_web_view_get_main_resource(view)) return;
    auto* me = static_cast<OverlayWebView*>(self);
    if (!me->keepInScope(request)) return;
    g_signal_connect(resource, "sent-request", G_CALLBACK(onMainResourceSentRequest), self);
}

void OverlayWebView::onMainResourceSentRequest(WebKitWebResource*, WebKitURIRequest* request, WebKitURIResponse*,
                                               gpointer self) {
    static_cast<OverlayWebView*>(self)->keepInScope(request);
}

bool OverlayWebView::keepInScope(WebKitURIRequest* request) {
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri && scope_.allows(uri)) return true;
    logLine(std::string("navigation refused, outside the overlay page: ") + (uri ? uri : "(none)"));
    webkit_web_view_stop_loading(view_);
    return false;
}

void OverlayWebView::onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    const char* current = webkit_web_view_get_uri(me->view_);
    if (!current || !me->scope_.allows(current)) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* json = value ? jsc_value_to_json(value, 0) : nullptr;
    if (!json) return;
    std::string text(json);
    g_free(json);
    if (me->onMessage_) me->onMessage_(text);
    if (text.size() >= kLargeLine) {
        text = std::string();
        releaseFreedMemory();
    }
}

// A page saves nothing on the user's disk: every download is refused
// before it has a file.
void OverlayWebView::onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitURIRequest* request = webkit_download_get_request(download);
    webkit_download_cancel(download);
    logLine("download refused: " + shortened(request ? webkit_uri_request_get_uri(request) : nullptr));
}

void OverlayWebView::onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                  ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                            : "it was ended for not responding";
    logLine(std::string("the page's web process ended: ") + why);
    if (me->probe_) {
        g_cancellable_cancel(me->probe_);
        g_clear_object(&me->probe_);
    }
    me->reloadLater();
}

void OverlayWebView::onResponsiveChanged(GObject*, GParamSpec*, gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    if (webkit_web_view_get_is_web_process_responsive(me->view_)) return;
    // WebKit's word alone could be this side's own delay: the page is asked
    // at once, and ended when it leaves the question unanswered.
    logLine("WebKit finds the page's web process unresponsive");
    if (me->probe_ || me->reloadTimer_) return;
    me->lastAnswerAt_ = 0;
    onWatchTick(me);
}

gboolean OverlayWebView::onWatchTick(gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    const gint64 now = g_get_monotonic_time();
    // A late tick means this main loop was busy: an answer may be waiting
    // unread. Only time the loop was free to read it counts against the page.
    const gint64 late = now - me->lastTickAt_ - static_cast<gint64>(kWatchTickMs) * 1000;
    me->lastTickAt_ = now;
    if (late > 500'000) me->probeSentAt_ += late;
    if (me->probe_) {
        if (now - me->probeSentAt_ >= kProbeTimeoutUs) me->endHungPage("it left a script unanswered for 4 s");
        return G_SOURCE_CONTINUE;
    }
    if (me->reloadTimer_ || now - me->lastAnswerAt_ < kProbeEveryUs) return G_SOURCE_CONTINUE;
    me->probe_ = g_cancellable_new();
    me->probeSentAt_ = now;
    webkit_web_view_evaluate_javascript(me->view_, "0", -1, nullptr, nullptr, me->probe_, onProbeAnswered, me);
    return G_SOURCE_CONTINUE;
}

void OverlayWebView::onProbeAnswered(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
        g_object_unref(value);
    }
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    // Given up: the page was ended, or the view is gone.
    if (cancelled) return;
    auto* me = static_cast<OverlayWebView*>(self);
    g_clear_object(&me->probe_);
    me->lastAnswerAt_ = g_get_monotonic_time();
}

void OverlayWebView::endHungPage(const std::string& why) {
    if (reloadTimer_) return;  // ended already, and coming back
    logLine("the page's web process stopped responding (" + why + "): ending it");
    if (probe_) {
        g_cancellable_cancel(probe_);
        g_clear_object(&probe_);
    }
    // Reported back through web-process-terminated, which loads the page again.
    webkit_web_view_terminate_web_process(view_);
}

void OverlayWebView::reloadLater() {
    if (reloadTimer_) return;
    const double wait = restarts_.take(static_cast<double>(g_get_monotonic_time()) / 1e6);
    if (wait > 0) {
        logLine("the page ended too often within a minute: loading it again in " +
                std::to_string(static_cast<int>(wait + 0.5)) + " s");
    }
    reloadTimer_ = g_timeout_add(static_cast<guint>(wait * 1000), onReloadDue, this);
}

gboolean OverlayWebView::onReloadDue(gpointer self) {
    auto* me = static_cast<OverlayWebView*>(self);
    me->reloadTimer_ = 0;
    me->reload();
    return G_SOURCE_REMOVE;
}

void OverlayWebView::reload() {
    lastAnswerAt_ = g_get_monotonic_time();
    logLine("loading the page again");
    if (lastURL_) {
        const std::string url = *lastURL_;
        loadOverlay(url);
    } else {
        const std::string html = lastHTML_;
        loadPlaceholder(html);
    }
}

}  // namespace veilpane
