// What the route handlers share: the two ways of writing a JSON answer, the
// reading of a JSON request body, typed member lookup, integer conversion
// that saturates, the lobby validators and the formatters of status texts.
//
// Threads: any; every function is re-entrant. The compiled validator
// patterns are function-local statics, built once and only read afterwards.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"
#include "service/http/http_message.h"

namespace corvanta::service::http_server_detail {

// Bodies nested deeper than this are refused as malformed: later code walks
// and copies values recursively, and a megabyte of brackets would overflow
// a worker's stack.
inline constexpr int kMaxJsonDepth = 128;

// Status, then the compact body with the content type "application/json".
// Both throw nlohmann::json::type_error when a text is not valid UTF-8.
void setErrorResponse(HttpResponse& response, int status, const std::string& message);
void sendJsonResponse(HttpResponse& response, const nlohmann::json& body, int status = 200);

// Parses a whole text as one strict JSON value (no comments, nothing after
// it, at most kMaxJsonDepth levels). On failure `err` says what and where in
// words fit for the log: the error id and byte offset, never the text
// itself, which may hold a token.
bool parseJsonStrict(const std::string& text, nlohmann::json& out, std::string& err);

// The JSON request sequence up to the parse: an empty body becomes
// `emptyBody`; a body that does not parse logs the throttled "http.invalid_json"
// event and answers 400 "invalid json". False when it answered.
bool readJsonBody(const HttpRequest& request, HttpResponse& response, nlohmann::json& out,
                  const nlohmann::json& emptyBody = nlohmann::json::object());

// Logs the throttled "http.handler_exception" event and answers 500
// "internal server error", replacing whatever the response held.
void answerHandlerException(const HttpRequest& request, HttpResponse& response, const std::exception& error);

// A log-safe description of an exception: JSON library errors by their id
// (and byte offset), since their texts can quote the input.
std::string describeException(const std::exception& error);

template <class Handler>
void handleJsonRequest(const HttpRequest& request, HttpResponse& response, Handler&& handler) {
  nlohmann::json body;
  if (!readJsonBody(request, response, body)) return;
  try {
    std::forward<Handler>(handler)(std::as_const(body));
  } catch (const std::exception& e) {
    answerHandlerException(request, response, e);
  }
}

// A JSON number as the integer type T, saturating at T's limits (1e20 gives
// the largest value); fractions are cut toward zero. No value for anything
// that is not a number (booleans included).
template <class T>
std::optional<T> saturatingInteger(const nlohmann::json& value) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  using Limits = std::numeric_limits<T>;
  if (value.is_number_unsigned()) {
    const auto v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(Limits::max())) return Limits::max();
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (v > static_cast<int64_t>(Limits::max())) return Limits::max();
      if (v < static_cast<int64_t>(Limits::min())) return Limits::min();
    } else {
      if (v < 0) return T{0};
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(Limits::max())) return Limits::max();
    }
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    if (std::isnan(d)) return std::nullopt;
    // The limits as doubles round up to a power of two, so ">=" catches every
    // value that would not fit.
    if (d >= static_cast<double>(Limits::max())) return Limits::max();
    if (d <= static_cast<double>(Limits::min())) return Limits::min();
    return static_cast<T>(d);
  }
  return std::nullopt;
}

// The member `name` of an object converted to T, or `fallback` when the
// value is not an object, lacks the member or the member does not convert.
// bool: only true and false. Integers: booleans give 0 or 1, numbers
// saturate (see saturatingInteger). Never throws.
template <class T>
T jsonGet(const nlohmann::json& value, const std::string& name, T fallback) {
  if (!value.is_object()) return fallback;
  const auto it = value.find(name);
  if (it == value.end()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    return it->is_boolean() ? it->template get<bool>() : fallback;
  } else if constexpr (std::is_integral_v<T>) {
    if (it->is_boolean()) return it->template get<bool>() ? T{1} : T{0};
    const auto v = saturatingInteger<T>(*it);
    return v ? *v : fallback;
  } else {
    try {
      return it->template get<T>();
    } catch (const std::exception&) {
      return fallback;
    }
  }
}

bool isValidLobbyId(const std::string& text);
bool isValidLobbyCode(const std::string& text);
bool isValidGameSlug(const std::string& text);

// "HH:MM:SS", hours not capped.
std::string formatDuration(uint64_t milliseconds);
// "1.50 KB": two decimals, 1024-based steps up to TB.
std::string formatBytes(uint64_t bytes);
// Local "%Y-%m-%d %H:%M:%S"; empty for the epoch or when it cannot convert.
std::string formatLocalTimestamp(
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>& time);

// null without a value, else the 25 counters under their own names.
nlohmann::json perfStatsToJson(const std::optional<RecorderPerfStats>& stats);

}  // namespace corvanta::service::http_server_detail
