// The recordings folder and deletion routes with the hooks the service host
// installs stood in for by fakes: which folders are refused and why, what
// the update hook receives, and what the delete hook is given.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "route_family_fixture.h"

namespace {

using corvanta_test::Answer;
using corvanta_test::errorBody;

class RecordingsRoutesTest : public corvanta_test::RouteFamilyTest {
 protected:
  void installPathHooks() {
    server.recordingsPathProvider = [this] { return folder; };
    server.recordingsPathUpdateHandler = [this](const std::wstring& path, std::string& error) {
      ++updates;
      error = updateError;
      if (updateResult) folder = path;
      return updateResult;
    };
  }

  std::wstring folder = L"/home/user/Videos/Corvanta";
  std::atomic<int> updates{0};
  bool updateResult = true;
  std::string updateError;
};

std::string rejected(const std::string& code) {
  return nlohmann::json{{"error", code}, {"message", "recordings path rejected: " + code}}.dump();
}

TEST_F(RecordingsRoutesTest, FolderIsServedAsUtf8) {
  folder = L"/home/user/Vid\u00e9os \u2603";
  installPathHooks();
  start();
  const Answer answer = send("GET", "/api/recordings/path");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"path\":\"/home/user/Vid\u00e9os \u2603\"}");
}

TEST_F(RecordingsRoutesTest, FolderValidation) {
  installPathHooks();
  start();
  const std::string missing = errorBody("Missing 'path' field");
  const std::string longest = "/" + std::string(1023, 'a');
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::wstring stored;  // what the update hook received; empty: not called
  };
  const std::vector<Case> cases = {
      {"empty body", "", 400, errorBody("Invalid JSON body"), L""},
      {"not JSON", "{\"path\": ", 400, errorBody("Invalid JSON body"), L""},
      {"empty object", "{}", 400, missing, L""},
      {"numeric path", R"({"path": 5})", 400, missing, L""},
      {"empty path", R"({"path": ""})", 400, missing, L""},
      {"path of 1025 bytes", nlohmann::json{{"path", longest + "b"}}.dump(), 400, missing, L""},
      {"relative", R"({"path": "Videos/Corvanta"})", 400, rejected("NOT_ABSOLUTE"), L""},
      {"dot relative", R"({"path": "./Videos"})", 400, rejected("NOT_ABSOLUTE"), L""},
      {"parent element", R"({"path": "/home/user/../other"})", 400, rejected("PARENT_TRAVERSAL"), L""},
      {"parent element at the end", R"({"path": "/home/user/.."})", 400, rejected("PARENT_TRAVERSAL"), L""},
      {"a NUL would cut the folder short", R"({"path": "/home/user\u0000/etc"})", 400, rejected("INVALID_CHARACTER"),
       L""},
      {"dots inside a name are no traversal", R"({"path": "/home/user/..hidden/a..b"})", 200,
       R"({"path":"/home/user/..hidden/a..b","requires_restart":false})", L"/home/user/..hidden/a..b"},
      {"dot elements and doubled slashes leave the normal form", R"({"path": "/home/./user//Videos"})", 200,
       R"({"path":"/home/user/Videos","requires_restart":false})", L"/home/user/Videos"},
      {"path of 1024 bytes", nlohmann::json{{"path", longest}}.dump(), 200,
       nlohmann::json{{"path", longest}, {"requires_restart", false}}.dump(),
       std::wstring(longest.begin(), longest.end())},
      {"non-ASCII folder", "{\"path\": \"/home/\u00e9l\u00e8ve/Vid\u00e9os\"}", 200,
       "{\"path\":\"/home/\u00e9l\u00e8ve/Vid\u00e9os\",\"requires_restart\":false}",
       L"/home/\u00e9l\u00e8ve/Vid\u00e9os"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    updates = 0;
    folder = L"unchanged";
    const Answer answer = send("POST", "/api/recordings/path", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    EXPECT_EQ(updates.load(), c.stored.empty() ? 0 : 1);
    EXPECT_EQ(folder, c.stored.empty() ? L"unchanged" : c.stored);
  }
}

TEST_F(RecordingsRoutesTest, RefusedUpdate) {
  installPathHooks();
  updateResult = false;
  start();
  const std::string body = R"({"path": "/mnt/recordings"})";
  updateError = "";
  Answer answer = send("POST", "/api/recordings/path", body);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"error":"UPDATE_FAILED","message":"could not apply recordings path"})");
  updateError = "read-only file system";
  answer = send("POST", "/api/recordings/path", body);
  EXPECT_EQ(answer.status, 409);
  EXPECT_EQ(answer.body, R"({"error":"read-only file system","message":"could not apply recordings path"})");
  EXPECT_EQ(folder, L"/home/user/Videos/Corvanta");
}

struct DeleteCall {
  std::string recordingSession;
  std::string sessionDbId;
  bool filesOnly = false;
  std::string gameName;
};

TEST_F(RecordingsRoutesTest, DeleteRequests) {
  std::vector<DeleteCall> calls;
  bool result = true;
  std::string hookError;
  server.localDeleteHandler = [&](const std::string& recordingSession, const std::string& sessionDbId, bool filesOnly,
                                  const std::string& gameName, std::string& error) {
    calls.push_back({recordingSession, sessionDbId, filesOnly, gameName});
    error = hookError;
    return result;
  };
  start();
  const std::string missing = errorBody("Missing 'recording_session' (or legacy 'session_db_id') field");
  const std::string id128(128, 'r');
  struct Case {
    const char* name;
    std::string body;
    bool result;
    std::string error;
    int status;
    std::string answer;
    std::vector<DeleteCall> calls;
  };
  const std::vector<Case> cases = {
      {"empty body", "", true, "", 400, missing, {}},
      {"not JSON", "{", true, "", 400, errorBody("invalid json"), {}},
      {"both ids empty", R"({"recording_session": "", "session_db_id": ""})", true, "", 400, missing, {}},
      {"both ids too long",
       nlohmann::json{{"recording_session", id128 + "x"}, {"session_db_id", id128 + "x"}}.dump(),
       true,
       "",
       400,
       missing,
       {}},
      {"numeric ids", R"({"recording_session": 5, "session_db_id": 6})", true, "", 400, missing, {}},
      {"everything given",
       R"({"recording_session": "rec-1", "session_db_id": "17", "files_only": true, "game_name": "Some Game"})",
       true,
       "",
       200,
       R"({"success":true})",
       {{"rec-1", "17", true, "Some Game"}}},
      {"legacy id only", R"({"session_db_id": "17"})", true, "", 200, R"({"success":true})", {{"", "17", false, ""}}},
      {"id of 128 bytes",
       nlohmann::json{{"recording_session", id128}}.dump(),
       true,
       "",
       200,
       R"({"success":true})",
       {{id128, "", false, ""}}},
      {"files_only only as a boolean",
       R"({"recording_session": "r", "files_only": "true"})",
       true,
       "",
       200,
       R"({"success":true})",
       {{"r", "", false, ""}}},
      {"files_only as a number",
       R"({"recording_session": "r", "files_only": 1})",
       true,
       "",
       200,
       R"({"success":true})",
       {{"r", "", false, ""}}},
      {"game name of 257 bytes dropped",
       nlohmann::json{{"recording_session", "r"}, {"game_name", std::string(257, 'g')}}.dump(),
       true,
       "",
       200,
       R"({"success":true})",
       {{"r", "", false, ""}}},
      {"failure without a text",
       R"({"recording_session": "r"})",
       false,
       "",
       500,
       errorBody("delete failed"),
       {{"r", "", false, ""}}},
      {"failure with a text",
       R"({"recording_session": "r"})",
       false,
       "recording still uploading",
       500,
       errorBody("recording still uploading"),
       {{"r", "", false, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    result = c.result;
    hookError = c.error;
    const Answer answer = send("POST", "/api/recordings/delete", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    ASSERT_EQ(calls.size(), c.calls.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].recordingSession, c.calls[i].recordingSession);
      EXPECT_EQ(calls[i].sessionDbId, c.calls[i].sessionDbId);
      EXPECT_EQ(calls[i].filesOnly, c.calls[i].filesOnly);
      EXPECT_EQ(calls[i].gameName, c.calls[i].gameName);
    }
  }
}

TEST_F(RecordingsRoutesTest, DeleteWithoutHookAnswers503WhateverTheBody) {
  start();
  for (const std::string body : {"", "{", R"({"recording_session": "r"})"}) {
    SCOPED_TRACE(body);
    const Answer answer = send("POST", "/api/recordings/delete", body);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, errorBody("Local delete not available"));
  }
}

}  // namespace
