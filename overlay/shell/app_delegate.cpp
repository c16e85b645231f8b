#include "shell/app_delegate.h"

#include "core/json_text.h"
#include "core/placeholder_page.h"
#include "core/screen_geometry.h"
#include "shell/companion_factory.h"
#include "shell/screens.h"

namespace veilpane {
namespace app_delegate_detail {

constexpr Rect kNoScreen{0, 0, 1440, 900};
constexpr guint kEditPollMs = 100;

bool optionHeld() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    if (!pointer || !root) return false;
    GdkModifierType mask = static_cast<GdkModifierType>(0);
    gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
    return (mask & GDK_MOD1_MASK) != 0;  // Alt stands in for Option
}

}  // namespace app_delegate_detail

using namespace app_delegate_detail;

AppDelegate::AppDelegate(LaunchOptions options, int protocolFd)
    : options_(std::move(options)), out_(protocolFd), bridge_(newBridgeToken()) {}

AppDelegate::~AppDelegate() {
    if (editPollTimer_) g_source_remove(editPollTimer_);
}

void AppDelegate::applicationDidFinishLaunching() {
    Rect rect = options_.rect ? *options_.rect : defaultOverlayRect(primaryScreenFrame().value_or(kNoScreen));

    webView_ = std::make_unique<OverlayWebView>(bridgeScript(bridge_.token()),
                                                [this](const std::string& json) {
                                                    // Its line would be as long, less the token: over the bound.
                                                    if (json.size() > LineWriter::kMaxLine + 128) {
                                                        logLine("a page message of " + std::to_string(json.size()) +
                                                                " bytes was dropped: lines are kept under " +
                                                                std::to_string(LineWriter::kMaxLine) + " bytes");
                                                        return;
                                                    }
                                                    auto body = parseJsonText(json);
                                                    if (!body) return;
                                                    if (auto line = bridge_.messageLine(*body, requests_)) {
                                                        out_.writeLine(*line, LineWriter::Kind::pageMessage);
                                                    }
                                                });
    if (options_.overlayURL) {
        loadOverlay(*options_.overlayURL);
        logLine("loading overlay URL: " + *options_.overlayURL);
    } else {
        webView_->loadPlaceholder(std::string(kPlaceholderHTML));
    }

    panel_ = std::make_unique<OverlayPanel>(rect);
    panel_->setContent(webView_->widget());
    panel_->setIgnoresMouseEvents(true);

    companion_ = makeCompanionController(rect);
    commands_ = std::make_unique<CommandDispatcher>(*this, *companion_, requests_, options_.overlayURL,
                                                    options_.expressionActive);
    webView_->onCommit = [this] { commands_->pageCommitted(); };
    webView_->onFinish = [this] { commands_->pageLoaded(); };

    if (!options_.standalone) {
        startStdinReader();
        return;
    }
    orderPanelFront();
    if (!companion_->hostVisible()) {
        companion_->setHostVisible(true);
        companion_->cancelTransition();
        companion_->updateVisibility();
    }
    optionPoll_ = std::make_unique<OptionKeyPoll>(*this, *commands_);
    editPollTimer_ = g_timeout_add(kEditPollMs, onEditPoll, this);
}

void AppDelegate::startStdinReader() {
    stdinReader_ = std::make_unique<StdinReader>(
        [this](std::string_view chunk) {
            stdinBuffer_.append(chunk, [this](const nlohmann::json& command) { commands_->handleCommand(command); });
            if (stdinBuffer_.takeLongestLine() >= kLargeLine) releaseFreedMemory();
        },
        // GDK hands on one display event per main-loop pass, and every show
        // or hide queues some: a companion writing faster than that would
        // pile them up without end (and each show searches the pile). The
        // next commands wait until the display has caught up.
        [] { return gdk_events_pending() != FALSE; });
}

gboolean AppDelegate::onEditPoll(gpointer self) {
    auto* me = static_cast<AppDelegate*>(self);
    me->optionPoll_->poll(optionHeld());
    return G_SOURCE_CONTINUE;
}

void AppDelegate::orderPanelFront() { panel_->orderFront(); }
void AppDelegate::orderPanelOut() { panel_->orderOut(); }
void AppDelegate::setPanelFrame(const Rect& frame) { panel_->setFrame(frame); }
void AppDelegate::setPanelIgnoresMouseEvents(bool ignores) { panel_->setIgnoresMouseEvents(ignores); }
void AppDelegate::evaluateScript(const std::string& script) { webView_->evaluateScript(script); }
void AppDelegate::loadOverlay(const std::string& url) { webView_->loadOverlay(url); }
void AppDelegate::writeLine(const std::string& line) { out_.writeLine(line, LineWriter::Kind::reply); }

double AppDelegate::primaryScreenHeight() const {
    auto frame = primaryScreenFrame();
    return frame ? frame->height : 0;
}

Rect AppDelegate::primaryWorkRect() const { return primaryScreenWorkArea().value_or(kNoScreen); }

Rect AppDelegate::visibleArea() const { return allScreensFrame().value_or(kNoScreen); }

}  // namespace veilpane
