#include "platform/thread_name.h"

#include "util/thread_guard.h"

namespace platform {

void name_current_thread(const std::string& name) { util::nameCurrentThread(name); }

}  // namespace platform
