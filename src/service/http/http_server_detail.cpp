#include "service/http/http_server_detail.h"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "util/logger.h"

namespace corvanta::service::http_server_detail {

namespace {

constexpr unsigned long long kRequestEventIntervalMs = 10000;

// The offset of the first bracket nested deeper than the limit, or -1. Only
// counts brackets outside strings; the parser checks everything else.
long long excessiveNestingAt(const std::string& text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return static_cast<long long>(i);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return -1;
}

// "parse_error.101" out of "[json.exception.parse_error.101] ...".
std::string jsonErrorId(const nlohmann::json::exception& error) {
  const std::string what = error.what();
  const std::string prefix = "[json.exception.";
  const auto end = what.find(']');
  if (what.rfind(prefix, 0) == 0 && end != std::string::npos) return what.substr(prefix.size(), end - prefix.size());
  return "json_error." + std::to_string(error.id);
}

}  // namespace

void setErrorResponse(HttpResponse& response, int status, const std::string& message) {
  response.status = status;
  response.setContent(nlohmann::json{{"error", message}}.dump(), "application/json");
}

void sendJsonResponse(HttpResponse& response, const nlohmann::json& body, int status) {
  response.status = status;
  // Answers carry back strings a client sent (a query's id, a stored name):
  // bytes that are not UTF-8 go out as U+FFFD rather than failing the route.
  response.setContent(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

std::string describeException(const std::exception& error) {
  if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error)) {
    return jsonErrorId(*parse) + " at byte " + std::to_string(parse->byte);
  }
  if (const auto* json = dynamic_cast<const nlohmann::json::exception*>(&error)) return jsonErrorId(*json);
  return error.what();
}

bool parseJsonStrict(const std::string& text, nlohmann::json& out, std::string& err) {
  const long long deepAt = excessiveNestingAt(text);
  if (deepAt >= 0) {
    err = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels at byte " + std::to_string(deepAt);
    return false;
  }
  try {
    out = nlohmann::json::parse(text);
    return true;
  } catch (const std::exception& e) {
    err = describeException(e);
    return false;
  }
}

bool readJsonBody(const HttpRequest& request, HttpResponse& response, nlohmann::json& out,
                  const nlohmann::json& emptyBody) {
  if (request.body.empty()) {
    out = emptyBody;
    return true;
  }
  std::string err;
  if (parseJsonStrict(request.body, out, err)) return true;
  LOG_EVENT_THROTTLED(util::LogLevel::WARN, "http.invalid_json", "http.invalid_json:" + request.path,
                      kRequestEventIntervalMs, {{"path", request.path}, {"error", err}});
  setErrorResponse(response, 400, "invalid json");
  return false;
}

void answerHandlerException(const HttpRequest& request, HttpResponse& response, const std::exception& error) {
  LOG_EVENT_THROTTLED(util::LogLevel::ERROR, "http.handler_exception", "http.handler_exception:" + request.path,
                      kRequestEventIntervalMs, {{"error", describeException(error)}, {"path", request.path}});
  setErrorResponse(response, 500, "internal server error");
}

// Checked character by character: these run on what a request sends.
bool isValidLobbyId(const std::string& text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

bool isValidLobbyCode(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool isValidGameSlug(const std::string& text) {
  // Words of a-z and 0-9 joined by single dashes.
  if (text.empty() || text.size() > 128 || text.front() == '-' || text.back() == '-') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '-') {
      if (text[i - 1] == '-') return false;
    } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return false;
    }
  }
  return true;
}

std::string formatDuration(uint64_t milliseconds) {
  const uint64_t seconds = milliseconds / 1000;
  std::ostringstream out;
  out << std::setfill('0') << std::setw(2) << milliseconds / 3600000 << ':' << std::setw(2) << (seconds % 3600) / 60
      << ':' << std::setw(2) << seconds % 60;
  return out.str();
}

std::string formatBytes(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  std::ostringstream out;
  out << std::fixed << std::setprecision(2) << value << ' ' << kUnits[unit];
  return out.str();
}

std::string formatLocalTimestamp(
    const std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>& time) {
  if (time.time_since_epoch().count() == 0) return {};
  const std::time_t seconds =
      static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return {};
  char text[32];
  if (std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local) == 0) return {};
  return text;
}

nlohmann::json perfStatsToJson(const std::optional<RecorderPerfStats>& stats) {
  if (!stats) return nullptr;
  const RecorderPerfStats& s = *stats;
  return nlohmann::json{
      {"activeSeconds", s.activeSeconds},
      {"framesSeen", s.framesSeen},
      {"framesEncoded", s.framesEncoded},
      {"framesMuxed", s.framesMuxed},
      {"framesDropped", s.framesDropped},
      {"dropNoPoolSlot", s.dropNoPoolSlot},
      {"dropQueueFull", s.dropQueueFull},
      {"avgEncodeMs", s.avgEncodeMs},
      {"p95EncodeMs", s.p95EncodeMs},
      {"nvencLockWaitMs", s.nvencLockWaitMs},
      {"packetQueueDepthCurrent", s.packetQueueDepthCurrent},
      {"packetQueueDepthMax", s.packetQueueDepthMax},
      {"packetEnqueueBlockedCount", s.packetEnqueueBlockedCount},
      {"muxDiskIoAvgMs", s.muxDiskIoAvgMs},
      {"muxDiskIoMaxMs", s.muxDiskIoMaxMs},
      {"poolSlotCount", s.poolSlotCount},
      {"poolAvailableCount", s.poolAvailableCount},
      {"severity", s.severity},
      {"reason", s.reason},
      {"gpuUtilValid", s.gpuUtilValid},
      {"gpuUtilPct", s.gpuUtilPct},
      {"nvencUtilPct", s.nvencUtilPct},
      {"gpuShareValid", s.gpuShareValid},
      {"gpuUtilPctCorvanta", s.gpuUtilPctCorvanta},
      {"nvencUtilPctCorvanta", s.nvencUtilPctCorvanta},
  };
}

}  // namespace corvanta::service::http_server_detail
