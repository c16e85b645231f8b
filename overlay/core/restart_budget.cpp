#include "core/restart_budget.h"

#include <algorithm>

namespace veilpane {

double RestartBudget::take(double now) {
    while (!made_.empty() && made_.front() <= now - window_) made_.pop_front();
    double at = now;
    if (limit_ > 0 && made_.size() >= limit_) at = std::max(now, made_[made_.size() - limit_] + window_);
    made_.push_back(at);
    while (made_.size() > limit_) made_.pop_front();
    return at - now;
}

}  // namespace veilpane
