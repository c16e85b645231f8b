#include "platform/thread_name.h"

#include <pthread.h>

#include "util/logger.h"

namespace platform {

void name_current_thread(const std::string& name) {
    util::Logger::getInstance().setThreadName(name);
    // Reverse-domain queue names share their prefix; the tail tells them apart.
    std::string short_name = name;
    const std::string prefix = "com.corvanta.";
    if (short_name.rfind(prefix, 0) == 0) short_name.erase(0, prefix.size());
    if (short_name.size() > 15) short_name.resize(15);
    pthread_setname_np(pthread_self(), short_name.c_str());
}

}  // namespace platform
