#pragma once
// Switches that make a backend fail on purpose, so that callers' error paths
// can be exercised without a broken machine. One process-wide set per
// backend; a fault stays until cleared.
//
// Threads: any; one mutex guards the set.

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace platform {

template <typename Fault>
class FaultSwitch {
public:
    void set(Fault fault, int32_t status) {
        std::lock_guard<std::mutex> lock(mutex_);
        active_[static_cast<int>(fault)] = status;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        active_.clear();
    }
    // True when the fault is on; its status goes to `status` when given.
    bool active(Fault fault, int32_t* status = nullptr) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = active_.find(static_cast<int>(fault));
        if (it == active_.end()) return false;
        if (status) *status = it->second;
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<int, int32_t> active_;
};

}  // namespace platform
