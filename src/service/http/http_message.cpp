#include "service/http/http_message.h"

#include <algorithm>

namespace corvanta::service {

namespace http_message_detail {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls `each(name, value)` (both still encoded) for every "&"-separated
// parameter of the query until it returns true.
template <class Each>
void forEachParam(std::string_view query, Each&& each) {
  size_t at = 0;
  while (at <= query.size()) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view item = query.substr(at, end - at);
    at = end + 1;
    if (item.empty()) continue;
    const size_t equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1);
    if (each(name, value)) return;
  }
}

}  // namespace http_message_detail

using namespace http_message_detail;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

std::string percentDecoded(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += plusIsBlank && c == '+' ? ' ' : c;
  }
  return out;
}

bool HttpRequest::hasHeader(std::string_view name) const {
  return headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end();
}

std::string HttpRequest::header(std::string_view name) const {
  const auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return {};
  const auto value = it->value();
  return std::string(value.data(), value.size());
}

void HttpRequest::setHeader(std::string_view name, std::string_view value) {
  headers.insert(boost::beast::string_view(name.data(), name.size()),
                 boost::beast::string_view(value.data(), value.size()));
}

bool HttpRequest::hasParam(std::string_view name) const {
  bool found = false;
  forEachParam(query, [&](std::string_view n, std::string_view) {
    found = percentDecoded(n, true) == name;
    return found;
  });
  return found;
}

std::string HttpRequest::param(std::string_view name) const {
  std::string found;
  forEachParam(query, [&](std::string_view n, std::string_view v) {
    if (percentDecoded(n, true) != name) return false;
    found = percentDecoded(v, true);
    return true;
  });
  return found;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  // A line break would end the field early and start another.
  if (name.find_first_of("\r\n") != std::string_view::npos || value.find_first_of("\r\n") != std::string::npos) return;
  auto first = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
  if (first == headers.end()) {
    headers.emplace_back(std::string(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  headers.erase(std::remove_if(first + 1, headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); }),
                headers.end());
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalsIgnoringCase(h.first, name); });
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

void HttpResponse::setContent(std::string content, std::string_view contentType) {
  body = std::move(content);
  setHeader("Content-Type", std::string(contentType));
}

}  // namespace corvanta::service
