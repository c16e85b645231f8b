#pragma once
// The structured events the running route test has logged. Call
// routeLogger() first thing in SetUp: every line goes to a private file, and
// loggedEvents() reads back those written since that call.

#include <string>
#include <vector>

namespace corvanta_test {

void routeLogger();

struct LoggedEvent {
  std::string level;    // "INFO", "WARN", ...
  std::string message;  // the event's one-line JSON text, as written
};

// The events named `event`, oldest first.
std::vector<LoggedEvent> loggedEvents(const std::string& event);

// The whole log text, for searching it.
std::string loggedText();

}  // namespace corvanta_test
