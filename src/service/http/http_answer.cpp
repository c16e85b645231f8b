#include "service/http/http_answer.h"

#include <cstdio>
#include <memory>
#include <random>
#include <utility>

namespace corvanta::service {

namespace http_answer_detail {

constexpr char kBoundaryPrefix[] = "--cpp-httplib-multipart-data-";

std::string makeBoundary() {
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::random_device seed;
  std::seed_seq sequence{seed(), seed(), seed(), seed()};
  std::mt19937 engine(sequence);
  std::string boundary = kBoundaryPrefix;
  for (int i = 0; i < 16; ++i) boundary += kChars[engine() % (sizeof(kChars) - 1)];
  return boundary;
}

// Offset and length of range `index` of a body of `size` bytes.
std::pair<size_t, size_t> rangeOffsetAndLength(const httplib::Request& request, size_t size, size_t index) {
  auto range = request.ranges[index];
  if (range.first == -1 && range.second == -1) return {0, size};
  const auto length = static_cast<ssize_t>(size);
  if (range.first == -1) {
    range.first = std::max<ssize_t>(0, length - range.second);
    range.second = length - 1;
  }
  if (range.second == -1) range.second = length - 1;
  return {static_cast<size_t>(range.first), static_cast<size_t>(range.second - range.first) + 1};
}

std::string contentRange(size_t offset, size_t length, size_t size) {
  return "bytes " + std::to_string(offset) + "-" + std::to_string(offset + length - 1) + "/" + std::to_string(size);
}

bool multipartRanges(const httplib::Request& request, const std::string& body, const std::string& boundary,
                     const std::string& contentType, std::string& out) {
  for (size_t i = 0; i < request.ranges.size(); ++i) {
    out += "--" + boundary + "\r\n";
    if (!contentType.empty()) out += "Content-Type: " + contentType + "\r\n";
    const auto [offset, length] = rangeOffsetAndLength(request, body.size(), i);
    out += "Content-Range: " + contentRange(offset, length, body.size()) + "\r\n\r\n";
    if (offset >= body.size()) return false;
    out += body.substr(offset, length) + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return true;
}

// The ranges asked for, then the content coding the client accepts.
void applyRangesAndCoding(const httplib::Request& request, httplib::Response& response) {
  std::string contentType;
  std::string boundary;
  if (request.ranges.size() > 1) {
    boundary = makeBoundary();
    const auto it = response.headers.find("Content-Type");
    if (it != response.headers.end()) {
      contentType = it->second;
      response.headers.erase(it);
    }
    response.headers.emplace("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  const auto coding = httplib::detail::encoding_type(request, response);
  if (response.body.empty()) return;

  if (request.ranges.size() == 1) {
    const auto [offset, length] = rangeOffsetAndLength(request, response.body.size(), 0);
    response.set_header("Content-Range", contentRange(offset, length, response.body.size()));
    if (offset < response.body.size()) {
      response.body = response.body.substr(offset, length);
    } else {
      response.body.clear();
      response.status = 416;
    }
  } else if (request.ranges.size() > 1) {
    std::string data;
    if (multipartRanges(request, response.body, boundary, contentType, data)) {
      response.body.swap(data);
    } else {
      response.body.clear();
      response.status = 416;
    }
  }

  std::unique_ptr<httplib::detail::compressor> compressor;
  std::string contentCoding;
  if (coding == httplib::detail::EncodingType::Gzip) {
    compressor = std::make_unique<httplib::detail::gzip_compressor>();
    contentCoding = "gzip";
  } else if (coding == httplib::detail::EncodingType::Brotli) {
    compressor = std::make_unique<httplib::detail::brotli_compressor>();
    contentCoding = "br";
  }
  if (compressor) {
    std::string compressed;
    if (compressor->compress(response.body.data(), response.body.size(), true, [&](const char* data, size_t n) {
          compressed.append(data, n);
          return true;
        })) {
      response.body.swap(compressed);
      response.set_header("Content-Encoding", contentCoding);
    }
  }
  response.set_header("Content-Length", std::to_string(response.body.size()));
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

int completeRequest(httplib::Request& request, const PeerAddresses& peer) {
  const size_t fragment = request.target.find('#');
  if (fragment != std::string::npos) request.target.erase(fragment);
  size_t parts = 0;
  httplib::detail::split(request.target.data(), request.target.data() + request.target.size(), '?',
                         [&](const char* begin, const char* end) {
                           if (parts == 0) {
                             request.path = httplib::detail::decode_url(std::string(begin, end), false);
                           } else if (parts == 1 && end > begin) {
                             httplib::detail::parse_query_text(std::string(begin, end), request.params);
                           }
                           ++parts;
                         });
  if (parts > 2) return 400;

  request.remote_addr = peer.remoteAddress;
  request.remote_port = peer.remotePort;
  request.local_addr = peer.localAddress;
  request.local_port = peer.localPort;
  request.set_header("REMOTE_ADDR", peer.remoteAddress);
  request.set_header("REMOTE_PORT", std::to_string(peer.remotePort));
  request.set_header("LOCAL_ADDR", peer.localAddress);
  request.set_header("LOCAL_PORT", std::to_string(peer.localPort));

  if (request.has_header("Range") && !httplib::detail::parse_range_header(request.get_header_value("Range"), request.ranges)) {
    return 416;
  }
  const std::string& method = request.method;
  if ((method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") &&
      request.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::detail::parse_query_text(request.body, request.params);
  }
  return 0;
}

AnswerBytes writeAnswer(const httplib::Request& request, httplib::Response& response, bool routed,
                        const AnswerForm& form) {
  if (response.status == -1) response.status = routed ? (request.ranges.empty() ? 200 : 206) : 404;
  if (routed) applyRangesAndCoding(request, response);

  if (form.close) {
    response.set_header("Connection", "close");
  } else {
    if (form.keepAliveOfHttp10) response.set_header("Connection", "keep-alive");
    response.set_header("Keep-Alive", "timeout=" + std::to_string(form.keepAliveSeconds) +
                                          ", max=" + std::to_string(form.keepAliveMax));
  }
  if (!response.has_header("Content-Type") && !response.body.empty()) {
    response.set_header("Content-Type", "text/plain");
  }
  if (!response.has_header("Content-Length") && response.body.empty()) response.set_header("Content-Length", "0");
  if (!response.has_header("Accept-Ranges") && request.method == "HEAD") {
    response.set_header("Accept-Ranges", "bytes");
  }

  char statusLine[64];
  std::snprintf(statusLine, sizeof(statusLine), "HTTP/1.1 %d %s\r\n", response.status, statusText(response.status));
  AnswerBytes out;
  out.head = statusLine;
  for (const auto& [name, value] : response.headers) {
    // Written as C strings, as the library wrote them.
    out.head.append(name.c_str()).append(": ").append(value.c_str()).append("\r\n");
  }
  out.head += "\r\n";
  if (request.method != "HEAD") out.body = std::move(response.body);
  return out;
}

AnswerBytes refusalAnswer(int status, const httplib::Headers& defaultHeaders) {
  httplib::Request request;
  httplib::Response response;
  response.headers = defaultHeaders;
  response.status = status;
  return writeAnswer(request, response, false, AnswerForm{true});
}

}  // namespace corvanta::service
