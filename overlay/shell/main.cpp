// veilpane: shows the desktop application's overlay page in a transparent,
// click-through panel above every window, relays the page's requests as
// JSON lines on stdout and applies the commands read as JSON lines from
// stdin. Usage: veilpane [x y width height], with OVERLAY_URL and
// OVERLAY_STANDALONE in the environment.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <unistd.h>

#include "core/launch_options.h"
#include "core/line_writer.h"
#include "shell/app_delegate.h"
#include "shell/stdio_channel.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace {

// GDK's own handler ends the program without a word when the X server goes
// away (a session that ended, a server that crashed).
int onDisplayLost(Display* display) {
    veilpane::logLine(std::string("lost the connection to the X display ") + DisplayString(display) + ": exiting");
    _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: a closed stdin or stdout must not
    // become the display connection.
    veilpane::openClosedStandardStreams();
    // Before anything else can print: from here on fd 1 is stderr and the
    // protocol has its own descriptor.
    int protocolFd = veilpane::protectStdout();

    std::vector<std::string> args(argv, argv + argc);
    veilpane::LaunchOptions options = veilpane::parseLaunchOptions(args, [](const char* name) { return std::getenv(name); });

    if (!gtk_init_check(nullptr, nullptr)) {
        veilpane::logLine("cannot open the display");
        return 1;
    }
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(onDisplayLost);
    // Kept for the life of the process, like everything it builds.
    auto* delegate = new veilpane::AppDelegate(std::move(options), protocolFd);
    delegate->applicationDidFinishLaunching();
    gtk_main();
    return 0;
}
