#include "service/api/encoder_routes.h"

#include <string>
#include <vector>

#include "app/encode/capability_probe.h"
#include "app/encode/encoder_registry.h"
#include "service/encoder/encoder_selection.h"
#include "service/http/http_server.h"
#include "service/http/http_server_detail.h"
#include "util/json_capped.h"
#include "util/logger.h"

namespace corvanta::service {

namespace http_server_detail {

nlohmann::json encoderDescriptorToJson(const app::encode::VideoEncoderDescriptor& descriptor) {
  bool available = true;
  nlohmann::json reason = nullptr;
  if (descriptor.id.rfind("nvenc_", 0) == 0) {
    available = app::encode::has_nvidia_gpu();
    if (!available) reason = "no NVIDIA GPU / CUDA runtime detected";
  } else if (descriptor.id.rfind("amf_", 0) == 0) {
    available = false;
    reason = "disabled by policy (NVENC required)";
  }
  const app::encode::VideoEncoderCaps& caps = descriptor.caps;
  return nlohmann::json{{"available", available},
                        {"caps",
                         {{"accepts_d3d11_texture", caps.accepts_d3d11_texture},
                          {"supported_codecs", caps.supported_codecs},
                          {"supports_dynamic_bitrate", caps.supports_dynamic_bitrate},
                          {"supports_hdr", caps.supports_hdr},
                          {"supports_roi", caps.supports_roi}}},
                        {"id", descriptor.id},
                        {"reason", reason}};
}

}  // namespace http_server_detail

namespace api {

namespace {

// The only encoder the selection accepts; it needs an NVIDIA GPU.
constexpr char kSelectableEncoderId[] = "nvenc_h264_tex";

void logSelect(util::LogLevel level, const char* status, const char* idField, const std::string& id) {
  LOG_EVENT(level, "http.request",
            {{"method", "POST"}, {"path", "/api/encoders/select"}, {"status", status}, {idField, id}});
}

}  // namespace

void handleEncodersList(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  app::encode::register_builtin_video_encoders();
  nlohmann::json encoders = nlohmann::json::array();
  for (const auto& descriptor : app::encode::list_video_encoders()) {
    encoders.push_back(http_server_detail::encoderDescriptorToJson(descriptor));
  }
  http_server_detail::sendJsonResponse(
      response, nlohmann::json{{"encoders", std::move(encoders)}, {"selected_encoder_id", encoder_selection::get()}});
}

void handleEncoderSelect(HttpServer& server, const HttpRequest& request, HttpResponse& response) {
  if (!server.requireHttpAuth(HttpAuthRequirement::FullAuth, request, response)) return;
  nlohmann::json body;
  std::string parseError;
  if (!http_server_detail::parseJsonStrict(request.body, body, parseError)) {
    http_server_detail::setErrorResponse(response, 400, "Invalid JSON body");
    return;
  }
  const std::string requested = util::jsonGetStringCapped(body, "encoder_id", 128, "");
  app::encode::register_builtin_video_encoders();
  const std::vector<app::encode::VideoEncoderDescriptor> descriptors = app::encode::list_video_encoders();

  // An empty id clears the selection.
  if (!requested.empty()) {
    bool registered = false;
    nlohmann::json registeredIds = nlohmann::json::array();
    for (const auto& descriptor : descriptors) {
      registeredIds.push_back(descriptor.id);
      registered = registered || descriptor.id == requested;
    }
    if (!registered) {
      http_server_detail::sendJsonResponse(response,
                                           nlohmann::json{{"error", "UNKNOWN_ENCODER"},
                                                          {"message", "encoder_id not registered"},
                                                          {"registered_ids", std::move(registeredIds)},
                                                          {"requested_id", requested}},
                                           400);
      logSelect(util::LogLevel::WARN, "unknown_encoder", "requested_id", requested);
      return;
    }
    if (requested != kSelectableEncoderId) {
      http_server_detail::sendJsonResponse(
          response,
          nlohmann::json{{"error", "ENCODER_UNAVAILABLE"},
                         {"message", "encoder disabled by policy (NVENC required)"},
                         {"requested_id", requested},
                         {"suggested_alternatives", nlohmann::json::array({kSelectableEncoderId})}},
          409);
      logSelect(util::LogLevel::WARN, "encoder_policy_blocked", "requested_id", requested);
      return;
    }
    if (!app::encode::has_nvidia_gpu()) {
      nlohmann::json alternatives = nlohmann::json::array();
      const std::string fallback = app::encode::select_default_encoder_id();
      if (!fallback.empty() && fallback != requested) alternatives.push_back(fallback);
      http_server_detail::sendJsonResponse(response,
                                           nlohmann::json{{"error", "ENCODER_UNAVAILABLE"},
                                                          {"message", "no NVIDIA GPU / CUDA runtime detected"},
                                                          {"requested_id", requested},
                                                          {"suggested_alternatives", std::move(alternatives)}},
                                           409);
      logSelect(util::LogLevel::WARN, "encoder_unavailable", "requested_id", requested);
      return;
    }
  }
  encoder_selection::set(requested);
  http_server_detail::sendJsonResponse(response, nlohmann::json{{"selected_encoder_id", requested}});
  logSelect(util::LogLevel::INFO, "ok", "selected_id", requested);
}

}  // namespace api

}  // namespace corvanta::service
