// The helpers every route uses: the answer writers, the JSON request
// sequence (parse failures, handler exceptions, nesting), typed member
// lookup with saturating integers, the lobby validators and the formatters.

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/http/http_server_detail.h"
#include "support/test_env.h"

namespace {

using namespace corvanta::service::http_server_detail;
using corvanta::service::RecorderPerfStats;

TEST(AnswerWritersTest, CompactSortedJsonWithContentType) {
  corvanta::service::HttpResponse response;
  setErrorResponse(response, 400, "invalid json");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"error":"invalid json"})");
  EXPECT_EQ(response.header("Content-Type"), "application/json");

  nlohmann::json body;
  body["zeta"] = "\xc3\xa9t\xc3\xa9";  // non-ASCII stays UTF-8
  body["alpha"] = 1;
  sendJsonResponse(response, body, 202);
  EXPECT_EQ(response.status, 202);
  EXPECT_EQ(response.body, "{\"alpha\":1,\"zeta\":\"\xc3\xa9t\xc3\xa9\"}");
  EXPECT_EQ(std::count_if(response.headers.begin(), response.headers.end(),
                          [](const auto& h) { return h.first == "Content-Type"; }),
            1);

  // A client's bytes that are not UTF-8, given back (a percent-decoded
  // query id): the answer stands, with U+FFFD in their place.
  corvanta::service::HttpResponse echoed;
  sendJsonResponse(echoed, nlohmann::json{{"game_store_id", "\x9c?b"}});
  EXPECT_EQ(echoed.status, 200);
  EXPECT_EQ(echoed.body, "{\"game_store_id\":\"\xef\xbf\xbd?b\"}");

  corvanta::service::HttpResponse untouched;
  untouched.status = 200;
  EXPECT_THROW(setErrorResponse(untouched, 400, "bad \xff byte"), nlohmann::json::type_error);
}

struct Outcome {
  bool called = false;
  nlohmann::json seen;
  corvanta::service::HttpResponse response;
};

Outcome runJsonRequest(const std::string& body, bool handlerThrows = false) {
  Outcome outcome;
  corvanta::service::HttpRequest request;
  request.path = "/api/test";
  request.body = body;
  handleJsonRequest(request, outcome.response, [&](const nlohmann::json& value) {
    outcome.called = true;
    outcome.seen = value;
    outcome.response.status = 200;
    outcome.response.setContent(R"({"ok":true})", "application/json");
    if (handlerThrows) throw std::runtime_error("handler failed");
  });
  return outcome;
}

TEST(JsonRequestTest, ParseFailuresAndHandlerExceptions) {
  const std::string invalid = R"({"error":"invalid json"})";
  struct Case {
    const char* name;
    std::string body;
    bool called;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"empty body is an empty object", "", true, 200, R"({"ok":true})"},
      {"object", R"({"a":1})", true, 200, R"({"ok":true})"},
      {"blanks only", "  \n", false, 400, invalid},
      {"truncated", R"({"a":)", false, 400, invalid},
      {"comment", "{} // c", false, 400, invalid},
      {"two values", "{} {}", false, 400, invalid},
      {"number beyond double", "1e400", false, 400, invalid},
      {"invalid UTF-8", "\"\xff\"", false, 400, invalid},
      {"nesting at the limit", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'), true, 200,
       R"({"ok":true})"},
      {"nesting beyond the limit", std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), false,
       400, invalid},
      {"brackets inside strings do not nest", "[\"" + std::string(1000, '[') + "\\\"{\"]", true, 200, R"({"ok":true})"},
      {"a megabyte of brackets", std::string(1048576, '['), false, 400, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = runJsonRequest(c.body);
    EXPECT_EQ(outcome.called, c.called);
    EXPECT_EQ(outcome.response.status, c.status);
    EXPECT_EQ(outcome.response.body, c.answer);
  }
  EXPECT_EQ(runJsonRequest("").seen, nlohmann::json::object());

  const Outcome thrown = runJsonRequest("{}", true);
  EXPECT_EQ(thrown.response.status, 500);
  EXPECT_EQ(thrown.response.body, R"({"error":"internal server error"})");
}

// Parse errors are described by id and position only: the parser's own
// text quotes the input, which may be a token.
TEST(JsonRequestTest, ParseErrorsNameIdAndPositionNotText) {
  nlohmann::json out;
  std::string err;
  ASSERT_FALSE(parseJsonStrict(R"({"token": "SECRET-TOKEN)", out, err));
  EXPECT_EQ(err, "parse_error.101 at byte 24");
  ASSERT_FALSE(parseJsonStrict("1e400", out, err));
  EXPECT_EQ(err, "out_of_range.406");
  ASSERT_FALSE(parseJsonStrict(std::string(200, '{'), out, err));
  EXPECT_EQ(err, "nesting deeper than 128 levels at byte 128");
}

TEST(JsonGetTest, IntegersSaturateAndBooleansAreStrict) {
  const auto body = nlohmann::json::parse(R"({
    "fraction": 2.9, "negativeFraction": -2.9, "yes": true, "no": false, "text": "7", "null": null,
    "array": [1], "big": 1e20, "small": -1e20, "wide": 4294967297, "unsigned": 18446744073709551615,
    "one": 1, "textTrue": "true"
  })");
  const std::vector<std::pair<const char*, int>> ints = {
      {"fraction", 2},   {"negativeFraction", -2},
      {"yes", 1},        {"no", 0},
      {"text", -1},      {"null", -1},
      {"array", -1},     {"missing", -1},
      {"big", INT_MAX},  {"small", INT_MIN},
      {"wide", INT_MAX}, {"unsigned", INT_MAX},
  };
  for (const auto& [name, value] : ints) EXPECT_EQ(jsonGet<int>(body, name, -1), value) << name;
  EXPECT_EQ(jsonGet<int>(nlohmann::json::array({1}), "one", -1), -1);

  EXPECT_TRUE(jsonGet<bool>(body, "yes", false));
  EXPECT_FALSE(jsonGet<bool>(body, "no", true));
  EXPECT_TRUE(jsonGet<bool>(body, "one", true));
  EXPECT_FALSE(jsonGet<bool>(body, "one", false));
  EXPECT_FALSE(jsonGet<bool>(body, "textTrue", false));
  EXPECT_FALSE(jsonGet<bool>(body, "null", false));
}

TEST(SaturatingIntegerTest, EveryNumberFitsItsTarget) {
  using nlohmann::json;
  EXPECT_EQ(saturatingInteger<uint64_t>(json(-1)), 0u);
  EXPECT_EQ(saturatingInteger<uint64_t>(json(1e20)), UINT64_MAX);
  EXPECT_EQ(saturatingInteger<uint64_t>(json(-0.5)), 0u);
  EXPECT_EQ(saturatingInteger<int64_t>(json(UINT64_MAX)), INT64_MAX);
  EXPECT_EQ(saturatingInteger<int64_t>(json(9.2233720368547758e18)), INT64_MAX);  // 2^63 as a double
  EXPECT_EQ(saturatingInteger<int64_t>(json(-9.2233720368547758e18)), INT64_MIN);
  EXPECT_EQ(saturatingInteger<int32_t>(json(-3000000000LL)), INT32_MIN);
  EXPECT_EQ(saturatingInteger<uint32_t>(json(5000000000ULL)), UINT32_MAX);
  EXPECT_EQ(saturatingInteger<int32_t>(json(123)), 123);
  EXPECT_FALSE(saturatingInteger<int32_t>(json(true)).has_value());
  EXPECT_FALSE(saturatingInteger<int32_t>(json("5")).has_value());
  EXPECT_FALSE(saturatingInteger<int32_t>(json(nullptr)).has_value());
}

TEST(ValidatorsTest, LobbyValues) {
  struct Case {
    bool (*check)(const std::string&);
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {isValidLobbyId, "123e4567-e89b-12d3-a456-426614174000", true},
      {isValidLobbyId, "123E4567-E89B-12D3-A456-426614174ABC", true},
      {isValidLobbyId, "123e4567e89b12d3a456426614174000", false},
      {isValidLobbyId, "{123e4567-e89b-12d3-a456-426614174000}", false},
      {isValidLobbyId, "123e4567-e89b-12d3-a456-426614174000\n", false},
      {isValidLobbyId, "123g4567-e89b-12d3-a456-426614174000", false},
      {isValidLobbyId, "123e4567-e89b-12d3-a4564-26614174000", false},
      {isValidLobbyCode, "AB12CD", true},
      {isValidLobbyCode, "ab12cd", false},
      {isValidLobbyCode, "AB12C", false},
      {isValidLobbyCode, "AB12CDE", false},
      {isValidGameSlug, "counter-strike-2", true},
      {isValidGameSlug, "a", true},
      {isValidGameSlug, "", false},
      {isValidGameSlug, "-lead", false},
      {isValidGameSlug, "trail-", false},
      {isValidGameSlug, "double--hyphen", false},
      {isValidGameSlug, "Upper", false},
      {isValidGameSlug, std::string(128, 'a'), true},
      {isValidGameSlug, std::string(129, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(c.text), c.valid) << "\"" << c.text << "\"";
}

TEST(FormattersTest, DurationsAndByteCounts) {
  const std::vector<std::pair<uint64_t, std::string>> durations = {
      {0, "00:00:00"}, {999, "00:00:00"}, {3599999, "00:59:59"}, {3600000, "01:00:00"}, {360000000, "100:00:00"}};
  for (const auto& [ms, text] : durations) EXPECT_EQ(formatDuration(ms), text) << ms;
  const std::vector<std::pair<uint64_t, std::string>> sizes = {
      {0, "0.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {1099511627776ULL, "1.00 TB"},
      {1125899906842624ULL, "1024.00 TB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(formatBytes(bytes), text) << bytes;
}

TEST(FormattersTest, LocalTimestamp) {
  using Micros = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  EXPECT_EQ(formatLocalTimestamp(Micros{}), "");
  {
    corvanta_test::ScopedEnv tz("TZ", "UTC");
    tzset();
    // The fraction of the second is dropped, not rounded.
    EXPECT_EQ(formatLocalTimestamp(Micros{std::chrono::microseconds(1710252309999999LL)}), "2024-03-12 14:05:09");
  }
  tzset();
}

TEST(PerfStatsTest, NullOrAllTwentyFiveCounters) {
  EXPECT_TRUE(perfStatsToJson(std::nullopt).is_null());
  RecorderPerfStats stats;
  stats.framesSeen = UINT64_MAX;
  stats.poolAvailableCount = -1;
  stats.severity = "warn";
  const auto json = perfStatsToJson(stats);
  EXPECT_EQ(json.size(), 25u);
  EXPECT_EQ(json["framesSeen"], UINT64_MAX);
  EXPECT_EQ(json["poolAvailableCount"], -1);
  EXPECT_EQ(json["severity"], "warn");
  EXPECT_EQ(json["gpuUtilValid"], false);
  EXPECT_TRUE(json["activeSeconds"].is_number_float());
  EXPECT_TRUE(json["nvencUtilPctCorvanta"].is_number_unsigned());
}

}  // namespace
