#include "service/api/route_support.h"

namespace corvanta::service::api_detail {

void sendUpdateAnswer(HttpResponse& response, nlohmann::json answer, bool ok, const std::string& error) {
  int status = 200;
  if (!ok && !error.empty()) {
    answer["error"] = error;
    status = 409;
  }
  http_server_detail::sendJsonResponse(response, answer, status);
}

void sendDocument(HttpResponse& response, const nlohmann::json& document, bool indented) {
  response.setContent(indented ? document.dump(2) : document.dump(), "application/json");
}

const nlohmann::json* memberOfType(const nlohmann::json& object, std::initializer_list<const char*> names,
                                   JsonTypeTest isType) {
  if (!object.is_object()) return nullptr;
  for (const char* name : names) {
    const auto it = object.find(name);
    if (it != object.end() && ((*it).*isType)()) return &*it;
  }
  return nullptr;
}

std::optional<std::string> stringMember(const nlohmann::json& object, std::initializer_list<const char*> names) {
  const nlohmann::json* value = memberOfType(object, names, &nlohmann::json::is_string);
  if (value == nullptr) return std::nullopt;
  return value->get<std::string>();
}

const nlohmann::json* requireArrayMember(const nlohmann::json& body, const char* name, size_t maxSize,
                                         HttpResponse& response) {
  const nlohmann::json* list = memberOfType(body, {name}, &nlohmann::json::is_array);
  if (list == nullptr) {
    http_server_detail::setErrorResponse(response, 400, std::string("Missing ") + name + " array");
    return nullptr;
  }
  if (list->size() > maxSize) {
    http_server_detail::setErrorResponse(response, 400, std::string(name) + " array too large");
    return nullptr;
  }
  return list;
}

}  // namespace corvanta::service::api_detail
