// The two environment switches that relax authentication, each value in a
// process of its own (they are read once per process): what they let
// through, and the WARN line that a relaxed service writes at start-up.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_env.h"

namespace {

struct Expected {
  const char* switches;
  const char* relaxed;
  int secretWrongKey;
  int secretNotSignedIn;
  int noSecretHealth;
  int noSecretNotSignedIn;
  int noSecretSignedIn;
};

const Expected kStrict{"test_mode=0 insecure=0", "relaxed=0 warn_lines=0", 401, 401, 503, 503, 503};
const Expected kTestMode{"test_mode=1 insecure=0", "relaxed=1 warn_lines=1", 200, 200, 200, 200, 200};
const Expected kInsecure{"test_mode=0 insecure=1", "relaxed=1 warn_lines=1", 401, 401, 200, 401, 200};
const Expected kBoth{"test_mode=1 insecure=1", "relaxed=1 warn_lines=2", 200, 200, 200, 200, 200};

std::vector<std::string> expectedLines(const Expected& e) {
  return {
      std::string("switches ") + e.switches,
      e.relaxed,
      "secret health/wrong-key " + std::to_string(e.secretWrongKey),
      "secret hotkeys/key-not-signed-in " + std::to_string(e.secretNotSignedIn),
      "no-secret health " + std::to_string(e.noSecretHealth),
      "no-secret hotkeys/not-signed-in " + std::to_string(e.noSecretNotSignedIn),
      "no-secret hotkeys/signed-in " + std::to_string(e.noSecretSignedIn),
      // The hardware routes refuse to work without a secret whatever the switches say.
      "no-secret hw-snapshot 503",
      "fixed for the process yes",
  };
}

TEST(AuthSwitchesTest, EachSettingInAProcessOfItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {"neither set", {}, kStrict},
      {"test mode 1", {"CORVANTA_E2E_CORE_TEST_MODE=1"}, kTestMode},
      {"insecure 1", {"CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET=1"}, kInsecure},
      {"both 1", {"CORVANTA_E2E_CORE_TEST_MODE=1", "CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET=1"}, kBoth},
      {"only exactly 1 counts",
       {"CORVANTA_E2E_CORE_TEST_MODE=true", "CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET= 1"},
       kStrict},
      {"leading zero and empty",
       {"CORVANTA_E2E_CORE_TEST_MODE=01", "CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET="},
       kStrict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    corvanta_test::TempDir logs;
    corvanta_test::ChildProcess probe({AUTH_SWITCH_PROBE, logs.str()}, c.env);
    ASSERT_TRUE(probe.started());
    std::vector<std::string> lines;
    std::string line;
    while (probe.readLine(line, std::chrono::seconds(30)) && line != "done") lines.push_back(line);
    EXPECT_EQ(probe.wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(lines, expectedLines(c.expected));
  }
}

}  // namespace
