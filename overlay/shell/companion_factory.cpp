#include "shell/companion_factory.h"

namespace veilpane {

std::unique_ptr<ICompanionController> makeCompanionController(const Rect& rect) {
    return std::make_unique<NoopCompanionController>(rect);
}

}  // namespace veilpane
