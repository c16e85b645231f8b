#include "service/http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace corvanta::service {

namespace request_parser_detail {

namespace http = boost::beast::http;

// The methods the API has ever answered; others are refused.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
// A request line longer than this is answered 414.
constexpr size_t kRequestLineLimit = 8192;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace request_parser_detail

using namespace request_parser_detail;

RequestParser::RequestParser(Limits limits) : limits_(limits), decoder_(limits.bodyBytes) {
  header_limit(static_cast<std::uint32_t>(limits_.headBytes));
  body_limit(limits_.bodyBytes);
  eager(false);
}

void RequestParser::refuse(int status, error_code& ec) {
  refusal_ = status;
  ec = http::error::bad_value;
}

int RequestParser::refusalStatus(const error_code& ec) const {
  if (refusal_ != 0) return refusal_;
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view methodText, boost::beast::string_view target,
                                    int version, error_code& ec) {
  const std::string_view method = view(methodText);
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return refuse(400, ec);
  if (method.size() + target.size() + 12 > kRequestLineLimit) return refuse(414, ec);
  request_.method = std::string(method);
  request_.target = std::string(view(target));
  http10_ = version == 10;
  request_.version = http10_ ? "HTTP/1.0" : "HTTP/1.1";
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view valueText, error_code& ec) {
  if (headDone_) return;  // a trailer field of a chunked body: not kept
  const std::string_view value = view(valueText);
  switch (name) {
    case http::field::content_length:
      // One plain length: Beast takes a list of equal values or a repeated
      // field, which a reader in front of us might take differently.
      if (++lengthFields_ > 1 || value.empty() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return refuse(400, ec);
      }
      break;
    case http::field::transfer_encoding: {
      transferEncodingSeen_ = true;
      size_t at = 0;
      while (at <= value.size()) {
        const size_t comma = std::min(value.find(',', at), value.size());
        const std::string_view coding = trimmed(value.substr(at, comma - at));
        at = comma + 1;
        if (!coding.empty()) transferCodings_.push_back(lowerCase(coding));
      }
      break;
    }
    case http::field::expect:
      expectContinue_ = expectContinue_ || lowerCase(value) == "100-continue";
      break;
    case http::field::content_encoding:
      codingsKnown_ = codingsKnown_ && decoder_.addCodings(value);
      break;
    default:
      break;
  }
  request_.headers.emplace(std::string(view(nameText)), std::string(value));
}

void RequestParser::on_header_impl(error_code& ec) {
  headDone_ = true;
  if (transferEncodingSeen_) {
    // Only "chunked", once and last; a coding we do not implement is 501.
    if (transferCodings_.empty() || transferCodings_.back() != "chunked") return refuse(400, ec);
    if (std::count(transferCodings_.begin(), transferCodings_.end(), "chunked") > 1) return refuse(400, ec);
    if (transferCodings_.size() > 1) return refuse(501, ec);
  }
  const std::string& method = request_.method;
  untilEnd_ = !chunked() && !content_length() && (method == "POST" || method == "PUT" || method == "PATCH");
  const bool hasBody = untilEnd_ || chunked() || content_length().value_or(0) > 0;
  if (hasBody && !codingsKnown_) return refuse(415, ec);
}

RequestParser::BodyKind RequestParser::bodyKind() const {
  if (untilEnd_) return BodyKind::UntilEnd;
  if (chunked()) return BodyKind::Chunked;
  if (content_length().value_or(0) > 0) return BodyKind::Length;
  return BodyKind::None;
}

bool RequestParser::keepsOpen() const {
  // An HTTP/1.0 message with a transfer coding is closed after it (RFC 9112 6.1).
  return keep_alive() && !untilEnd_ && !(http10_ && transferEncodingSeen_);
}

bool RequestParser::keepAliveOfHttp10() const { return http10_ && keepsOpen(); }

size_t RequestParser::bodyMemoryBound() const {
  if (bodyKind() == BodyKind::Length && !decoder_.decodes()) return static_cast<size_t>(*content_length());
  return bodyKind() == BodyKind::None ? 0 : limits_.bodyBytes;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  if (length && !decoder_.decodes()) request_.body.reserve(static_cast<size_t>(*length));
}

void RequestParser::take(std::string_view bytes, error_code& ec) {
  bodyBytesSent_ += bytes.size();
  switch (decoder_.feed(bytes, request_.body)) {
    case BodyDecoder::Result::Ok:
      return;
    case BodyDecoder::Result::TooLarge:
      return refuse(413, ec);
    case BodyDecoder::Result::Malformed:
      return refuse(400, ec);
  }
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) {
  take(view(body), ec);
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
  take(view(body), ec);
  return body.size();
}

void RequestParser::on_finish_impl(error_code& ec) {
  if (decoder_.finish() != BodyDecoder::Result::Ok) refuse(400, ec);
}

size_t RequestParser::feed(std::string_view bytes, error_code& ec) {
  const bool inHead = !is_header_done();
  const size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (inHead) {
    headBytes_ += used;
    // Unparsed bytes before the head's end are head bytes too.
    const size_t unparsed = is_header_done() ? 0 : bytes.size() - used;
    if (headBytes_ + unparsed > limits_.headBytes) ec = http::error::header_limit;
  }
  return used;
}

RequestParser::error_code RequestParser::putUntilEnd(std::string_view bytes) {
  error_code ec;
  if (bytes.size() > limits_.bodyBytes - std::min(bodyBytesSent_, limits_.bodyBytes)) {
    refuse(413, ec);
    return ec;
  }
  take(bytes, ec);
  return ec;
}

RequestParser::error_code RequestParser::finishUntilEnd() {
  error_code ec;
  on_finish_impl(ec);
  return ec;
}

}  // namespace corvanta::service
