#pragma once
// The composition root of veilpane: builds the overlay panel and its web
// view, registers the page bridge, creates the companion controller and, in
// hosted mode, the stdin command reader; in standalone mode it shows the
// panel at once and polls the Option (Alt) key for edit mode. It is also
// the display side the commands act on. Everything runs on the GTK main
// thread; nothing is locked.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge.h"
#include "core/command_dispatcher.h"
#include "core/launch_options.h"
#include "core/line_splitter.h"
#include "core/line_writer.h"
#include "core/overlay_host.h"
#include "core/page_requests.h"
#include "shell/overlay_panel.h"
#include "shell/overlay_web_view.h"
#include "shell/stdio_channel.h"

namespace veilpane {

class AppDelegate : public IOverlayHost {
public:
    // `protocolFd` is the private duplicate of stdout.
    AppDelegate(LaunchOptions options, int protocolFd);
    ~AppDelegate() override;

    void applicationDidFinishLaunching();

    // IOverlayHost
    void orderPanelFront() override;
    void orderPanelOut() override;
    void setPanelFrame(const Rect& frame) override;
    void setPanelIgnoresMouseEvents(bool ignores) override;
    void evaluateScript(const std::string& script) override;
    void loadOverlay(const std::string& url) override;
    void writeLine(const std::string& line) override;
    double primaryScreenHeight() const override;
    Rect primaryWorkRect() const override;
    Rect visibleArea() const override;

private:
    static gboolean onEditPoll(gpointer self);
    void startStdinReader();

    LaunchOptions options_;
    ProtocolOutput out_;
    BridgeHandler bridge_;
    PageRequests requests_;
    std::unique_ptr<OverlayPanel> panel_;
    std::unique_ptr<OverlayWebView> webView_;
    std::unique_ptr<ICompanionController> companion_;
    std::unique_ptr<CommandDispatcher> commands_;
    std::unique_ptr<OptionKeyPoll> optionPoll_;
    StdinLineSplitter stdinBuffer_;
    std::unique_ptr<StdinReader> stdinReader_;
    guint editPollTimer_ = 0;
};

}  // namespace veilpane
