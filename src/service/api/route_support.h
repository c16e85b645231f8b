// What several route families share beyond the HTTP core's helpers.
//
// Threads: any; stateless.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "service/http/http_server_detail.h"

namespace corvanta::service::api_detail {

// A list of games the application sends (monitor targets, settings
// enforcement targets) holds at most this many.
inline constexpr size_t kMaxTargets = 1000;

// True when the hook is installed; otherwise answers 503 with `text`.
template <class Hook>
bool requireHook(const Hook& hook, HttpResponse& response, const char* text) {
  if (hook) return true;
  http_server_detail::setErrorResponse(response, 503, text);
  return false;
}

// The answer to an update a hook accepted or refused: `answer` with 200, or
// with its "error" and 409 when the hook refused and said why.
void sendUpdateAnswer(HttpResponse& response, nlohmann::json answer, bool ok, const std::string& error);

// A hook's document as it is, indented by two spaces or compact, keeping the
// default status. A text that is not UTF-8 throws and reaches the server's
// handling of handler exceptions.
void sendDocument(HttpResponse& response, const nlohmann::json& document, bool indented);

// Tells a member's type: &nlohmann::json::is_string, is_boolean, ...
using JsonTypeTest = bool (nlohmann::json::*)() const noexcept;

// The first of `names` (aliases, in the order they win) that `object` holds
// with the type `isType` tests; nullptr when none does or `object` is not an
// object. A member of another type counts as absent.
const nlohmann::json* memberOfType(const nlohmann::json& object, std::initializer_list<const char*> names,
                                   JsonTypeTest isType);

// The text of the first of `names` held as a string; no value otherwise.
std::optional<std::string> stringMember(const nlohmann::json& object, std::initializer_list<const char*> names);

// The body's array member `name`, or nullptr after answering 400: "Missing
// <name> array" when the body is not an object or holds no such array,
// "<name> array too large" beyond `maxSize` elements.
const nlohmann::json* requireArrayMember(const nlohmann::json& body, const char* name, size_t maxSize,
                                         HttpResponse& response);

}  // namespace corvanta::service::api_detail
