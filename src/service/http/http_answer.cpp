#include "service/http/http_answer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>

namespace corvanta::service {

namespace http_answer_detail {

// Types worth compressing, as the API has always chosen them.
bool compressible(const std::string& contentType) {
  return (contentType.rfind("text/", 0) == 0 && contentType != "text/event-stream") ||
         contentType == "image/svg+xml" || contentType == "application/javascript" ||
         contentType == "application/json" || contentType == "application/xml" ||
         contentType == "application/xhtml+xml";
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Whether any Accept-Encoding field lists gzip (or x-gzip) without q=0.
bool acceptsGzip(const HttpRequest& request) {
  const auto range = request.headers.equal_range(boost::beast::http::field::accept_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    const std::string_view list(it->value().data(), it->value().size());
    size_t at = 0;
    while (at <= list.size()) {
      const size_t comma = std::min(list.find(',', at), list.size());
      const std::string_view element = list.substr(at, comma - at);
      at = comma + 1;
      const size_t semicolon = element.find(';');
      const std::string_view coding = trimmed(element.substr(0, semicolon));
      if (!equalsIgnoringCase(coding, "gzip") && !equalsIgnoringCase(coding, "x-gzip")) continue;
      bool refused = false;
      if (semicolon != std::string_view::npos) {
        const std::string_view parameter = trimmed(element.substr(semicolon + 1));
        if (parameter.size() >= 2 && (parameter[0] == 'q' || parameter[0] == 'Q') && parameter[1] == '=') {
          const std::string_view q = parameter.substr(2);
          refused = !q.empty() && q.find_first_not_of("0.") == std::string_view::npos;
        }
      }
      if (!refused) return true;
    }
  }
  return false;
}

// The body gzip compressed at zlib's default level: the work and the
// memory are those of one pass over an answer the route has already made.
bool gzipped(const std::string& body, std::string& out) {
  z_stream stream{};
  if (::deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(::deflateBound(&stream, static_cast<uLong>(body.size())) + 16);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int ret = ::deflate(&stream, Z_FINISH);
  out.resize(out.size() - stream.avail_out);
  ::deflateEnd(&stream);
  return ret == Z_STREAM_END;
}

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool nameLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lowered(x) < lowered(y); });
}

}  // namespace http_answer_detail

using namespace http_answer_detail;

const char* statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocol";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choice";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "unused";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "Internal Server Error";
  }
}

const std::string& continueAnswer() {
  static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  return kContinue;
}

int completeRequest(HttpRequest& request) {
  std::string_view target = request.target;
  target = target.substr(0, target.find('#'));
  // The path ends at the first '?'; the query is all after it, further
  // '?' included (RFC 3986 3.4). A target without a path is no target.
  const size_t mark = target.find('?');
  const std::string_view path = target.substr(0, mark);
  if (path.empty()) return 400;
  request.path = percentDecoded(path, false);
  request.query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  return 0;
}

AnswerBytes answerRequest(HttpRequest& request, const Router& router, const HeaderList& defaults,
                          const AnswerForm& form) {
  AnswerBytes out;
  answerRequest(request, router, defaults, form, out);
  return out;
}

void answerRequest(HttpRequest& request, const Router& router, const HeaderList& defaults, const AnswerForm& form,
                   AnswerBytes& out) {
  HttpResponse response;
  response.headers = defaults;
  bool routed = false;
  const int refusal = completeRequest(request);
  if (refusal != 0) {
    response.status = refusal;
  } else {
    try {
      routed = router(request, response);
    } catch (const std::exception& e) {
      routed = true;
      response.status = 500;
      response.setHeader("EXCEPTION_WHAT", e.what());
    } catch (...) {
      routed = true;
      response.status = 500;
      response.setHeader("EXCEPTION_WHAT", "UNKNOWN");
    }
  }
  writeAnswer(request, response, routed, form, out);
}

AnswerBytes writeAnswer(const HttpRequest& request, HttpResponse& response, bool routed, const AnswerForm& form) {
  AnswerBytes out;
  writeAnswer(request, response, routed, form, out);
  return out;
}

void writeAnswer(const HttpRequest& request, HttpResponse& response, bool routed, const AnswerForm& form,
                 AnswerBytes& out) {
  if (response.status == -1) response.status = routed ? 200 : 404;
  if (routed && !response.body.empty()) {
    std::string compressed;
    if (compressible(response.header("Content-Type")) && acceptsGzip(request) && gzipped(response.body, compressed)) {
      response.body.swap(compressed);
      response.setHeader("Content-Encoding", "gzip");
    }
    response.setHeader("Content-Length", std::to_string(response.body.size()));
  }

  if (form.close) {
    response.setHeader("Connection", "close");
  } else {
    if (form.keepAliveOfHttp10) response.setHeader("Connection", "keep-alive");
    response.setHeader("Keep-Alive", "timeout=" + std::to_string(form.keepAliveSeconds) +
                                         ", max=" + std::to_string(form.keepAliveMax));
  }
  if (!response.hasHeader("Content-Type") && !response.body.empty()) response.setHeader("Content-Type", "text/plain");
  if (!response.hasHeader("Content-Length") && response.body.empty()) response.setHeader("Content-Length", "0");

  // Fields in the order of their names, as the API has always sent them.
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(response.headers.size());
  for (const auto& field : response.headers) fields.push_back(&field);
  std::stable_sort(fields.begin(), fields.end(), [](const auto* a, const auto* b) { return nameLess(a->first, b->first); });

  char statusLine[64];
  std::snprintf(statusLine, sizeof(statusLine), "HTTP/1.1 %d %s\r\n", response.status, statusText(response.status));
  out.head.assign(statusLine);
  for (const auto* field : fields) out.head.append(field->first).append(": ").append(field->second).append("\r\n");
  out.head += "\r\n";
  // A small body is copied, so that the memory the route made goes back on
  // the thread that made it and `out` keeps its own.
  if (request.method == "HEAD") {
    out.body.clear();
  } else if (response.body.size() <= kCopiedBodyBytes) {
    out.body.assign(response.body);
  } else {
    out.body = std::move(response.body);
  }
}

AnswerBytes refusalAnswer(int status, const HeaderList& defaults) {
  HttpRequest request;
  HttpResponse response;
  response.headers = defaults;
  response.status = status;
  return writeAnswer(request, response, false, AnswerForm{true});
}

}  // namespace corvanta::service
