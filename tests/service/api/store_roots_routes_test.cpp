// PUT /api/monitor/store-roots with a hook installed: what reaches the hook
// (the canonical folders in request order), what is only counted as
// rejected, the size limit and the answers for each hook outcome.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "route_family_fixture.h"

namespace {

using corvanta::service::StoreInstallRoot;
using corvanta_test::Answer;
using corvanta_test::errorBody;

nlohmann::json root(const std::string& store, const std::string& path) {
  return nlohmann::json{{"store", store}, {"path", path}};
}

nlohmann::json manyRoots(size_t count) {
  nlohmann::json roots = nlohmann::json::array();
  for (size_t i = 0; i < count; ++i) roots.push_back(root("steam", "D:/Library" + std::to_string(i)));
  return nlohmann::json{{"roots", roots}};
}

class StoreRootsRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void SetUp() override {
    server.storeRootsUpdateHandler = [this](const std::vector<StoreInstallRoot>& roots, std::string& error) {
      ++calls;
      received = roots;
      error = hookError;
      return hookResult;
    };
    start();
  }

  Answer put(const std::string& body) {
    calls = 0;
    received.clear();
    return send("PUT", "/api/monitor/store-roots", body, corvanta_test::Credentials::Secret);
  }

  std::atomic<int> calls{0};
  std::vector<StoreInstallRoot> received;
  bool hookResult = true;
  std::string hookError;
};

TEST_F(StoreRootsRoutesTest, RequestShapesAndLimits) {
  const std::string missing = errorBody("Missing roots array");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    int calls;
  };
  const std::vector<Case> cases = {
      {"empty body counts as an empty object", "", 400, missing, 0},
      {"blanks are not JSON", "  ", 400, errorBody("invalid json"), 0},
      {"top-level array", R"([{"store": "steam", "path": "D:/Games"}])", 400, missing, 0},
      {"top-level null", "null", 400, missing, 0},
      {"roots as an object", R"({"roots": {"store": "steam"}})", 400, missing, 0},
      {"empty roots reach the hook", R"({"roots": []})", 200, R"({"ok":true,"rejected":0,"rootCount":0})", 1},
      {"64 roots", manyRoots(64).dump(), 200, R"({"ok":true,"rejected":0,"rootCount":64})", 1},
      {"65 roots", manyRoots(65).dump(), 400, errorBody("roots array too large"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = put(c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(calls.load(), c.calls);
  }
}

TEST_F(StoreRootsRoutesTest, ElementsAreNormalisedOrCountedAsRejected) {
  struct Case {
    const char* name;
    nlohmann::json element;
    std::wstring canonical;  // empty: rejected
  };
  const std::vector<Case> cases = {
      {"forward slashes and case folded", root("steam", "D:/GameLibrary"), L"d:\\gamelibrary\\"},
      {"backslashes and a trailing one", root("epic", "E:\\Epic Games\\"), L"e:\\epic games\\"},
      {"store of 32 bytes", root(std::string(32, 's'), "F:/Games"), L"f:\\games\\"},
      {"store of 33 bytes", root(std::string(33, 's'), "F:/Games"), L""},
      {"empty store", root("", "F:/Games"), L""},
      {"numeric store", nlohmann::json{{"store", 5}, {"path", "F:/Games"}}, L""},
      {"numeric path", nlohmann::json{{"store", "steam"}, {"path", 5}}, L""},
      {"empty path", root("steam", ""), L""},
      {"no path", nlohmann::json{{"store", "steam"}}, L""},
      {"a plain string", "D:/Games", L""},
      {"a drive root", root("steam", "C:/"), L""},
      {"the users folder", root("steam", "C:/Users"), L""},
      {"a home folder", root("steam", "C:/Users/someone"), L""},
      {"the Windows folder", root("steam", "C:/Windows/Games"), L""},
      {"the top-level Program Files", root("steam", "C:/Program Files"), L""},
      {"not drive-rooted", root("steam", "/home/user/Games"), L""},
  };
  nlohmann::json roots = nlohmann::json::array();
  std::vector<StoreInstallRoot> expected;
  size_t rejected = 0;
  for (const auto& c : cases) {
    roots.push_back(c.element);
    if (c.canonical.empty()) {
      ++rejected;
    } else {
      expected.push_back({c.element.at("store"), c.canonical});
    }
  }
  // The same folder twice stays twice.
  roots.push_back(root("steam", "D:/GameLibrary"));
  expected.push_back({"steam", L"d:\\gamelibrary\\"});

  const Answer answer = put(nlohmann::json{{"roots", roots}}.dump());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, nlohmann::json({{"ok", true}, {"rejected", rejected}, {"rootCount", expected.size()}}).dump());
  ASSERT_EQ(received.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].store, expected[i].store);
    EXPECT_EQ(received[i].path, expected[i].path);
  }
}

TEST_F(StoreRootsRoutesTest, HookOutcomes) {
  const std::string body = R"({"roots": [{"store": "steam", "path": "D:/Games"}, 3]})";
  struct Case {
    const char* name;
    bool result;
    std::string error;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"accepted", true, "", 200, R"({"ok":true,"rejected":1,"rootCount":1})"},
      {"accepted with a text is still plain ok", true, "noted", 200, R"({"ok":true,"rejected":1,"rootCount":1})"},
      {"refused with a reason", false, "store roots locked", 409,
       R"({"error":"store roots locked","ok":false,"rejected":1,"rootCount":1})"},
      {"refused without a reason", false, "", 200, R"({"ok":false,"rejected":1,"rootCount":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hookResult = c.result;
    hookError = c.error;
    const Answer answer = put(body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

TEST_F(StoreRootsRoutesTest, AuthenticationComesFirst) {
  const Answer answer = send("PUT", "/api/monitor/store-roots", "{", corvanta_test::Credentials::None);
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
