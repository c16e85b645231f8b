#include "core/page_requests.h"

#include "core/json_fields.h"

namespace veilpane {

std::int64_t PageRequests::pageCommitted() {
    pending_.clear();
    return ++page_;
}

std::int64_t PageRequests::issue(std::string pageId) {
    const std::int64_t id = next_++;
    pending_.emplace_hint(pending_.end(), id, std::move(pageId));
    if (pending_.size() > kMaxPending) pending_.erase(pending_.begin());
    return id;
}

std::optional<std::string> PageRequests::take(const nlohmann::json& id) {
    auto exact = integerValue(id);
    if (!exact) return std::nullopt;
    auto it = pending_.find(*exact);
    if (it == pending_.end()) return std::nullopt;
    std::string pageId = std::move(it->second);
    pending_.erase(it);
    return pageId;
}

}  // namespace veilpane
