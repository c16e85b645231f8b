#pragma once
// The page's requests as the companion sees them. Each page load numbers
// its requests from 1 again, so the ids on stdout are the program's own,
// unique for its whole run: an answer meant for a page that has since been
// replaced (reloaded, crashed, navigated) finds no request and is dropped
// instead of resolving the new page's request of the same number.
// Main thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace veilpane {

class PageRequests {
public:
    // Requests left unanswered beyond this many are forgotten, oldest first.
    static constexpr std::size_t kMaxPending = 65536;

    // A new page replaced the old one; returns its number (1 for the first).
    std::int64_t pageCommitted();
    std::int64_t page() const { return page_; }

    // The id the companion sees for a request the current page numbered
    // `pageId` (its JSON text).
    std::int64_t issue(std::string pageId);
    // The page's own id (JSON text) for an answer to `id`, once; nothing for
    // an id that is not a request of the current page waiting for its answer.
    std::optional<std::string> take(const nlohmann::json& id);

    std::size_t pending() const { return pending_.size(); }

private:
    std::int64_t page_ = 0;
    std::int64_t next_ = 1;
    std::map<std::int64_t, std::string> pending_;  // by id, which is issue order
};

}  // namespace veilpane
