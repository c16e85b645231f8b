// One request of the local API, read once by Boost.Beast's HTTP/1.1 parser
// and kept as the handlers will see it (an httplib::Request: method,
// target, version, the header fields as sent, the decoded body). On top of
// Beast's own checks it refuses what RFC 9112 leaves without one reading: a
// repeated or listed Content-Length, a Transfer-Encoding that is not exactly
// "chunked", an unknown content coding; a POST, PUT or PATCH without either
// length runs to the end of input and closes the connection.
//
// Threads: one parser per request, used by one thread at a time (the
// connection's owner: the event thread, or a worker between answers).
#pragma once

#include <httplib.h>

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/body_decoder.h"

namespace corvanta::service {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  struct Limits {
    size_t headBytes = 65536;    // request line, header fields and the blank line
    size_t bodyBytes = 1048576;  // the body as sent, and as decoded
  };
  enum class BodyKind { None, Length, Chunked, UntilEnd };
  using error_code = boost::beast::error_code;

  explicit RequestParser(Limits limits);

  // Once the head is parsed (is_header_done()).
  BodyKind bodyKind() const;
  bool expectsContinue() const { return expectContinue_; }
  // Another request may follow this one on the connection.
  bool keepsOpen() const;
  // An HTTP/1.0 client that asked to keep the connection.
  bool keepAliveOfHttp10() const;
  // The most memory the body can take: its length when it is sent as is,
  // else the limit.
  size_t bodyMemoryBound() const;

  // The next bytes of the request from where the previous call stopped:
  // how many were used (a partial head uses none of its last line). Beast
  // bounds each call's look at the head; the head as a whole is bounded here.
  size_t feed(std::string_view bytes, error_code& ec);
  // A body that runs to the end of input: its next bytes, then its end.
  error_code putUntilEnd(std::string_view bytes);
  error_code finishUntilEnd();
  // Body bytes as sent (chunk data without its framing) seen so far.
  size_t bodyBytesSent() const { return bodyBytesSent_; }
  // Memory the body holds now.
  size_t bodyCapacity() const { return request_.body.capacity(); }

  // The status that answers a parse that failed with `ec`.
  int refusalStatus(const error_code& ec) const;

  httplib::Request& request() { return request_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version, error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  void take(std::string_view bytes, error_code& ec);
  void refuse(int status, error_code& ec);

  Limits limits_;
  httplib::Request request_;
  BodyDecoder decoder_;
  int refusal_ = 0;
  bool headDone_ = false;
  bool untilEnd_ = false;
  bool expectContinue_ = false;
  bool codingsKnown_ = true;
  bool http10_ = false;
  int lengthFields_ = 0;
  bool transferEncodingSeen_ = false;
  std::vector<std::string> transferCodings_;  // lower case, in order
  size_t bodyBytesSent_ = 0;
  size_t headBytes_ = 0;
};

}  // namespace corvanta::service
