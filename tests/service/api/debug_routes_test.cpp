// POST /api/debug/toast and POST /api/debug/overlay/cycle with their hooks
// installed (nothing in the service installs them): bodies, the toast
// result, the overlay type chosen and the automatic cycle shared by all
// requests, also when they arrive at once.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "route_family_fixture.h"

namespace {

using corvanta::service::DebugToastResult;
using corvanta_test::Answer;
using corvanta_test::errorBody;

class DebugRoutesTest : public corvanta_test::RouteFamilyTest {};

TEST_F(DebugRoutesTest, ToastBodyAndResult) {
  std::atomic<int> calls{0};
  DebugToastResult result{true, "toast-1", "info", "Title \u00e9", "Message", "image.png"};
  server.debugToastCallback = [&] {
    ++calls;
    return result;
  };
  start();
  struct Case {
    const char* name;
    std::string body;
    bool shown;
    int status;
    std::string answer;
    int calls;
  };
  const std::string shownAnswer =
      R"({"category":"info","id":"toast-1","message":"Message","success":true,"title":"Title é","toastImage":"image.png"})";
  const std::string notShownAnswer =
      R"({"category":"info","id":"toast-1","message":"Message","success":false,"title":"Title é","toastImage":"image.png"})";
  const std::vector<Case> cases = {
      {"empty body", "", true, 200, shownAnswer, 1},
      {"any JSON value", "[1, 2]", true, 200, shownAnswer, 1},
      {"not JSON", "{toast", true, 400, errorBody("invalid json"), 0},
      {"toast not shown is no error", "{}", false, 200, notShownAnswer, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    result.ok = c.shown;
    const Answer answer = send("POST", "/api/debug/toast", c.body, corvanta_test::Credentials::Secret);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST_F(DebugRoutesTest, HookExceptionsAnswer500) {
  server.debugToastCallback = []() -> DebugToastResult { throw std::runtime_error("no overlay"); };
  server.debugOverlayCycleCallback = [](int) -> std::string { throw std::runtime_error("no overlay"); };
  start();
  for (const char* path : {"/api/debug/toast", "/api/debug/overlay/cycle"}) {
    SCOPED_TRACE(path);
    const Answer answer = send("POST", path, "{}");
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, errorBody("internal server error"));
  }
}

std::string typeName(int type) { return "type-" + std::to_string(type); }

TEST_F(DebugRoutesTest, CycleTakesTheGivenTypeOrTheNextAutomaticOne) {
  std::vector<int> received;
  std::mutex receivedMutex;
  server.debugOverlayCycleCallback = [&](int type) {
    std::lock_guard<std::mutex> lock(receivedMutex);
    received.push_back(type);
    return typeName(type);
  };
  start();
  // The automatic cycle counts from process start; take its place from the first answer.
  const Answer first = send("POST", "/api/debug/overlay/cycle", "", corvanta_test::Credentials::Secret);
  ASSERT_EQ(first.status, 200);
  int next = (corvanta_test::parsed(first).at("type").get<int>() + 1) % 4;
  auto automatic = [&next] {
    const int type = next;
    next = (next + 1) % 4;
    return type;
  };

  struct Case {
    const char* name;
    std::string body;
    bool isAutomatic;  // else `type` as given
    int type;
  };
  const std::vector<Case> cases = {
      {"type 2 as given", R"({"type": 2})", false, 2},
      {"no type", "{}", true, 0},
      {"type 0 as given", R"({"type": 0})", false, 0},
      {"type 7 out of range", R"({"type": 7})", true, 0},
      {"negative type", R"({"type": -1})", true, 0},
      {"fraction cut toward zero", R"({"type": 2.9})", false, 2},
      {"true counts as 1", R"({"type": true})", false, 1},
      {"string type", R"({"type": "1"})", true, 0},
      {"null type", R"({"type": null})", true, 0},
      {"huge type saturates, out of range", R"({"type": 1e20})", true, 0},
      {"huge negative type", R"({"type": -1e300})", true, 0},
      {"body not an object", "[3]", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int expected = c.isAutomatic ? automatic() : c.type;
    const Answer answer = send("POST", "/api/debug/overlay/cycle", c.body);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              nlohmann::json({{"success", true}, {"type", expected}, {"typeName", typeName(expected)}}).dump());
  }
  const Answer bad = send("POST", "/api/debug/overlay/cycle", "{\"type\": ");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, errorBody("invalid json"));
  EXPECT_EQ(received.size(), cases.size() + 1);
}

// Automatic requests from many clients at once each take their own step: no
// two share one and none is skipped, so every type comes up equally often.
TEST_F(DebugRoutesTest, ConcurrentAutomaticCyclesTakeDistinctSteps) {
  std::array<std::atomic<int>, 4> counts{};
  server.debugOverlayCycleCallback = [&](int type) {
    ++counts.at(static_cast<size_t>(type));
    return typeName(type);
  };
  start();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  const auto headers = corvanta_test::prepareCredentials(corvanta_test::Credentials::Secret);
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&] {
      httplib::Client client("127.0.0.1", server.boundPort());
      for (int i = 0; i < kPerThread; ++i) {
        const auto result = client.Post("/api/debug/overlay/cycle", headers, "{}", "application/json");
        if (!result || result->status != 200) ++failures;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures.load(), 0);
  for (size_t type = 0; type < counts.size(); ++type) {
    EXPECT_EQ(counts[type].load(), kThreads * kPerThread / 4) << "type " << type;
  }
}

}  // namespace
