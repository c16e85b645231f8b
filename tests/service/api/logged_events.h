#pragma once
// The structured events a route test's own process has logged. Call
// routeLogger() before anything logs (first thing in SetUp): from then on
// every line goes to a private file that loggedEvents() reads back.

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
