#include "shell/companion_factory.h"

#include "shell/render/companion_panel_gtk.h"

namespace veilpane {

std::unique_ptr<ICompanionController> makeCompanionController(const Rect& rect) {
    return std::make_unique<ShellCompanion>(rect);
}

}  // namespace veilpane
