#include "logged_events.h"

#include <sstream>

#include <nlohmann/json.hpp>

#include "util/util_test_helpers.h"

namespace corvanta_test {

namespace {
// Where the running test's lines begin: tests that share a process must not
// see each other's lines.
size_t testStart = 0;
}  // namespace

void routeLogger() {
  testStart = util_test::processLogText().size();
}

std::string loggedText() {
  const std::string text = util_test::processLogText();
  return text.size() >= testStart ? text.substr(testStart) : text;
}

std::vector<LoggedEvent> loggedEvents(const std::string& event) {
  std::vector<LoggedEvent> events;
  std::istringstream lines(loggedText());
  std::string line;
  // "[time][LEVEL][T:id:name][file:line] message"
  while (std::getline(lines, line)) {
    const auto levelStart = line.find("][");
    const auto levelEnd = line.find(']', levelStart + 2);
    const auto messageStart = line.find("] ");
    if (levelStart == std::string::npos || levelEnd == std::string::npos || messageStart == std::string::npos) {
      continue;
    }
    LoggedEvent logged{line.substr(levelStart + 2, levelEnd - levelStart - 2), line.substr(messageStart + 2)};
    const auto parsed = nlohmann::json::parse(logged.message, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == event) events.push_back(std::move(logged));
  }
  return events;
}

}  // namespace corvanta_test
