#include "service/http/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>

#include <algorithm>
#include <vector>

namespace corvanta::service {

namespace request_parser_detail {

namespace http = boost::beast::http;
using error_code = boost::beast::error_code;

// Why a body was refused, for the status that answers it.
enum class BodyError { TooLarge = 1, Malformed, OutOfMemory };

class BodyErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "request body"; }
  std::string message(int value) const override {
    switch (static_cast<BodyError>(value)) {
      case BodyError::TooLarge: return "body too large";
      case BodyError::Malformed: return "malformed body coding";
      case BodyError::OutOfMemory: return "no memory left for the body";
    }
    return "body error";
  }
};

const BodyErrorCategory& bodyCategory() {
  static const BodyErrorCategory category;
  return category;
}

error_code errorOf(BodyDecoder::Result result) {
  switch (result) {
    case BodyDecoder::Result::Ok: return {};
    case BodyDecoder::Result::TooLarge: return {static_cast<int>(BodyError::TooLarge), bodyCategory()};
    case BodyDecoder::Result::Malformed: return {static_cast<int>(BodyError::Malformed), bodyCategory()};
    case BodyDecoder::Result::OutOfMemory: return {static_cast<int>(BodyError::OutOfMemory), bodyCategory()};
  }
  return {static_cast<int>(BodyError::Malformed), bodyCategory()};
}

// The methods the API has ever answered; others are refused.
constexpr std::string_view kMethods[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                         "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};

std::string_view view(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls `each(element)` for every non-empty element of a comma-separated list.
template <class Each>
void forEachElement(std::string_view list, Each&& each) {
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string_view element = trimmed(list.substr(at, comma - at));
    at = comma + 1;
    if (!element.empty()) each(element);
  }
}

// RFC 9110 uri-host [ ":" port ]: a registered name, an IPv4 address or an
// IP literal in brackets, each out of the characters those allow.
bool isHostValue(std::string_view value) {
  if (value.empty()) return true;  // allowed for a target without authority
  std::string_view host = value;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = host.substr(1, close - 1);
    const bool literalOk = !literal.empty() && std::all_of(literal.begin(), literal.end(), [](char c) {
      return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == ':' || c == '.' ||
             std::string_view("-_~!$&'()*+,;=").find(c) != std::string_view::npos;
    });
    if (!literalOk) return false;
    host.remove_prefix(close + 1);
    if (host.empty()) return true;
    if (host.front() != ':') return false;
    host.remove_prefix(1);
    return std::all_of(host.begin(), host.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  const size_t colon = host.find(':');
  std::string_view port;
  if (colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

}  // namespace request_parser_detail

using namespace request_parser_detail;

error_code RequestBody::value_type::put(std::string_view bytes, size_t& used) {
  used = 0;
  const BodyDecoder::Result result = BodyDecoder::append(bytes, data, limit, dataCharge);
  if (result == BodyDecoder::Result::Ok) used = bytes.size();
  sentBytes += used;
  // A body waits for memory, a piece at a time.
  starved = result == BodyDecoder::Result::OutOfMemory;
  return starved ? error_code() : errorOf(result);
}

RequestParser::RequestParser(ByteAccount& account, const Limits& limits, const KeyTest* keyTest)
    : account_(account), limits_(limits), keyTest_(keyTest != nullptr && *keyTest ? keyTest : nullptr) {
  account_.setFieldCap(limits_.fields);
  account_.setKeyed(false);
  account_.headArriving();
  parser_.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ChargedAllocator<char>(&account_)));
  parser_->header_limit(static_cast<std::uint32_t>(limits_.headBytes));
  parser_->body_limit(limits_.bodyBytes);
  // One step at a time: the head is looked at before any body byte is read.
  parser_->eager(false);
  auto& body = parser_->get().body();
  body.account = &account_;
  body.dataCharge = ByteCharge(&account_);
  body.limit = limits_.bodyBytes;
}

RequestParser::RequestParser(ByteAccount& account) : RequestParser(account, Limits{}) {}

RequestParser::~RequestParser() {
  account_.headDone();
  parser_.reset();
  account_.setFieldCap(static_cast<size_t>(-1));
}

void RequestParser::refuse(int status) {
  account_.headDone();
  state_ = State::Refused;
  refusal_ = status;
  // What the request holds goes back at once.
  parser_.reset();
}

int RequestParser::statusOf(const error_code& ec) const {
  if (ec.category() == bodyCategory()) {
    switch (static_cast<BodyError>(ec.value())) {
      case BodyError::TooLarge: return 413;
      case BodyError::Malformed: return 400;
      case BodyError::OutOfMemory: return 503;
    }
  }
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

// Looks at the head's bytes not yet seen: 0, or the status that refuses
// the head. Stops at the blank line that ends it.
int RequestParser::scanHead(std::string_view bytes) {
  for (size_t i = headSeen_ - headUsed_; i < bytes.size() && !headEndSeen_; ++i) {
    const char c = bytes[i];
    if (lineBytes_ == 0 && afterKeyLine_) {
      // The line after the key's, folded onto it: its value is more than
      // what was read, and the key never counted.
      afterKeyLine_ = false;
      if (isBlank(c)) {
        keyFolded_ = true;
        keyed_ = false;
        account_.setKeyed(false);
      }
    }
    ++headSeen_;
    ++lineBytes_;
    if (headSeen_ > limits_.headBytes) return 431;
    if (c == '\n') {
      if (lineBytes_ == 2 && lastWasCr_) {
        // Whole: its fields are drawn as any request's bytes are.
        headEndSeen_ = true;
        account_.headDone();
      } else if (++lines_ > 1 + limits_.fields) {
        return 431;
      } else if (lines_ == 1) {
        requestLineEnd_ = headSeen_;
      } else if (lines_ > 1 && headSeen_ - lineBytes_ >= headUsed_) {
        // Every byte of the head since Beast last took any is in `bytes`.
        onHeaderLine(bytes.substr(headSeen_ - lineBytes_ - headUsed_, lineBytes_));
      }
      lineBytes_ = 0;
    } else if (lineBytes_ >= limits_.lineBytes) {
      // Even its line end would take it past the limit.
      return lines_ == 0 ? 414 : 431;
    }
    lastWasCr_ = c == '\r';
  }
  return 0;
}

// A header line as it came, its line end included: the first X-Api-Key
// field's value is tested as Beast will store it (blanks around it gone)
// (until the next line folds onto it).
void RequestParser::onHeaderLine(std::string_view line) {
  constexpr std::string_view kName = "x-api-key:";
  if (keyLineSeen_ || line.size() < kName.size() + 2 || line.substr(line.size() - 2) != "\r\n") return;
  if (!equalsIgnoringCase(line.substr(0, kName.size()), kName)) return;
  keyLineSeen_ = true;
  afterKeyLine_ = true;
  if (keyTest_ == nullptr || !(*keyTest_)(trimmed(line.substr(kName.size(), line.size() - kName.size() - 2)))) return;
  keyed_ = true;
  account_.setKeyed(true);
}

size_t RequestParser::feed(std::string_view bytes) {
  if (!bytes.empty()) begun_ = true;
  size_t used = 0;
  while ((state_ == State::Head || state_ == State::Body) && used < bytes.size()) {
    const std::string_view rest = bytes.substr(used);
    std::string_view given = rest;
    if (state_ == State::Head) {
      const int status = scanHead(rest);
      if (status != 0) {
        refuse(status);
        return used;
      }
      // Until the head is whole Beast gets its request line only (what is
      // not HTTP is refused at once), none of its fields: they are parsed,
      // and charged, once it is known whether the request carries the key.
      if (!headEndSeen_) {
        if (requestLineEnd_ <= headUsed_) break;
        given = rest.substr(0, requestLineEnd_ - headUsed_);
      }
    }
    error_code ec;
    size_t n = 0;
    if (state_ == State::Body) parser_->get().body().starved = false;
    try {
      n = parser_->put(boost::asio::const_buffer(given.data(), given.size()), ec);
    } catch (const FieldLimitExceeded&) {
      refuse(431);
      return used;
    } catch (const std::bad_alloc&) {
      refuse(503);
      return used;
    }
    if (account_.overdrawn()) {
      refuse(503);
      return used;
    }
    used += n;
    if (ec && ec != http::error::need_more) {
      refuse(statusOf(ec));
      return used;
    }
    if (state_ == State::Head) {
      headUsed_ += n;
    } else {
      bodyWire_ += n;
      if (bodyWire_ - parser_->get().body().sentBytes > limits_.chunkFramingBytes) {
        refuse(413);
        return used;
      }
    }
    if (ec || starved()) break;  // it needs more bytes, or memory
    if (state_ == State::Head && parser_->is_header_done()) {
      onHead();
      break;  // the head is looked at before any body byte is read
    }
    if (parser_->is_done()) {
      onComplete();
      break;
    }
    if (n == 0) break;
  }
  return used;
}

void RequestParser::onHead() {
  const auto& message = parser_->get();
  const std::string_view method = view(message.method_string());
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods)) return refuse(400);
  if (message.version() != 10 && message.version() != 11) return refuse(400);
  http10_ = message.version() == 10;

  // RFC 9112 3.2: one Host, and in HTTP/1.1 always one.
  const size_t hosts = message.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && !http10_)) return refuse(400);
  if (hosts == 1 && !isHostValue(view(message[http::field::host]))) return refuse(400);

  // One plain length: Beast takes a list of equal values or a repeated
  // field, which a reader in front of us might take differently.
  if (message.count(http::field::content_length) > 1) return refuse(400);
  if (message.count(http::field::content_length) == 1) {
    const std::string_view length = view(message[http::field::content_length]);
    if (length.empty() || !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400);
    }
  }

  // Only "chunked", once and last; a coding we do not implement is 501.
  size_t transferCodings = 0;
  size_t chunkedCount = 0;
  bool lastIsChunked = false;
  const auto transferEncodings = message.equal_range(http::field::transfer_encoding);
  for (auto it = transferEncodings.first; it != transferEncodings.second; ++it) {
    transferEncodingSeen_ = true;
    forEachElement(view(it->value()), [&](std::string_view coding) {
      ++transferCodings;
      lastIsChunked = equalsIgnoringCase(coding, "chunked");
      if (lastIsChunked) ++chunkedCount;
    });
  }
  if (transferEncodingSeen_) {
    if (!lastIsChunked || chunkedCount > 1) return refuse(400);
    if (transferCodings > 1) return refuse(501);
  }

  // The key as authentication will read it (the first field of the name),
  // never from a folded line.
  const auto key = message.find("X-Api-Key");
  keyed_ = !keyFolded_ && keyTest_ != nullptr && key != message.end() && (*keyTest_)(view(key->value()));
  account_.setKeyed(keyed_);

  // Neither length: no body (RFC 9112 6.3), and Beast is done with it.
  const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
  if (hasBody) {
    std::vector<std::string_view> values;
    const auto contentEncodings = message.equal_range(http::field::content_encoding);
    for (auto it = contentEncodings.first; it != contentEncodings.second; ++it) values.push_back(view(it->value()));
    const int status = BodyDecoder::parseCodings(values, codings_);
    if (status != 0) return refuse(status);
    // Its size is known: its memory never grows past it.
    if (parser_->content_length()) parser_->get().body().limit = static_cast<size_t>(*parser_->content_length());
  }

  const auto expects = message.equal_range(http::field::expect);
  for (auto it = expects.first; it != expects.second; ++it) {
    expectContinue_ = expectContinue_ || equalsIgnoringCase(trimmed(view(it->value())), "100-continue");
  }
  // RFC 9110 10.1.1: ignored in HTTP/1.0; and only a body is waited for.
  expectContinue_ = expectContinue_ && !http10_ && hasBody;

  for (const auto& field : message) headFields_.push_back(&field);
  std::sort(headFields_.begin(), headFields_.end());
  state_ = State::Body;
  if (parser_->is_done()) onComplete();
}

void RequestParser::onComplete() {
  // Trailer fields are read and dropped: the head alone says what the
  // request is.
  // (Beast files a trailer field beside the head's fields of its name.)
  auto& message = parser_->get();
  for (auto it = message.begin(); it != message.end();) {
    if (std::binary_search(headFields_.begin(), headFields_.end(), &*it)) {
      ++it;
    } else {
      it = message.erase(it);
    }
  }
  state_ = State::Done;
}

void RequestParser::endOfInput() {
  if (state_ == State::Done || state_ == State::Refused) return;
  refuse(400);  // cut short
}

const HttpRequestFields& RequestParser::fields() const { return parser_->get(); }

HttpRequest RequestParser::head() const {
  const auto& message = parser_->get();
  HttpRequest request;
  request.method = std::string(view(message.method_string()));
  request.target = std::string(view(message.target()));
  request.version = http10_ ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : message) request.headers.insert(field.name_string(), field.value());
  return request;
}

bool RequestParser::starved() const { return state_ == State::Body && parser_ && parser_->get().body().starved; }

size_t RequestParser::lengthToHold() const {
  if (state_ != State::Body || !parser_ || !parser_->content_length()) return 0;
  return static_cast<size_t>(*parser_->content_length());
}

size_t RequestParser::bodyCharged() const {
  return state_ == State::Body && parser_ ? parser_->get().body().dataCharge.bytes() : 0;
}

bool RequestParser::keepsOpen() const {
  // An HTTP/1.0 message with a transfer coding is closed after it (RFC 9112 6.1).
  // Every Connection field counts (the message alone reads the first).
  return parser_ && parser_->keep_alive() && !(http10_ && transferEncodingSeen_);
}

bool RequestParser::keepAliveOfHttp10() const { return http10_ && keepsOpen(); }

HttpRequest RequestParser::take() {
  auto message = parser_->release();
  HttpRequest request;
  request.method = std::string(view(message.method_string()));
  request.target = std::string(view(message.target()));
  request.version = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  request.body = std::move(message.body().data);
  request.bodyCharge = std::move(message.body().dataCharge);
  request.headers = std::move(static_cast<HttpRequestFields&>(message));
  parser_.reset();
  return request;
}

int decodeBody(const std::vector<BodyDecoder::Coding>& codings, std::string_view body, size_t limit,
               ByteAccount& account, std::string& decoded, ByteCharge& decodedCharge) {
  BodyDecoder decoder(codings, limit, account);
  size_t used = 0;
  BodyDecoder::Result result = decoder.feed(body, used, decoded, decodedCharge);
  if (result == BodyDecoder::Result::Ok) result = decoder.finish();
  if (result == BodyDecoder::Result::Ok) return 0;
  switch (result) {
    case BodyDecoder::Result::TooLarge: return 413;
    case BodyDecoder::Result::OutOfMemory: return 503;
    default: return 400;
  }
}

}  // namespace corvanta::service
