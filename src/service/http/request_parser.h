// One request of the local API, read once by Boost.Beast's request_parser
// (header_limit and body_limit set), with what RFC 9112 and this server's
// limits add on top, each refused as soon as it is crossed:
// - before Beast sees the head, a look at its bytes as they come bounds the
//   request line and every header line (8 KiB each, line end included), the
//   number of header fields (100) and the whole head (64 KiB); Beast gets
//   the request line as soon as it is whole and the fields once the head
//   is; the header fields Beast stores are charged to the connection and
//   capped at the same count, trailer fields included;
// - once the head is whole: a method the API never answered, a version
//   other than 1.0 and 1.1, no Host in HTTP/1.1 or more than one Host, a
//   Host that is not a host, a repeated or listed Content-Length, a
//   Transfer-Encoding that is not exactly "chunked", and more than two or an
//   unknown content coding are refused;
// - the body (1 MiB as sent, at most 64 KiB of chunk framing) is read as it
//   was sent, its memory charged as it grows; its content codings, if any,
//   are undone only once it is whole, by whoever takes the request
//   (decodeBody: 1 MiB again for what it decodes to), so that reading a
//   body costs the reader only the bytes it was sent; trailer fields are
//   read and dropped. A request without either length has no body (RFC
//   9112 6.3).
// The API key is read as soon as its field's line has come (the first
// X-Api-Key field, the one authentication reads; one that the next line
// folds onto no longer counts from that line on) and again once the head is
// whole: a request that carries it charges the rest of its head and its body
// to the budget's reserve (ByteAccount::setKeyed).
//
// Threads: one parser per request, used by one thread at a time (the
// transport's event thread, or the fuzzer's).
#pragma once

#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/body_decoder.h"
#include "service/http/http_message.h"

namespace corvanta::service {

namespace request_parser_detail {

// The body as Boost.Beast's parser hands it over, as it was sent.
struct RequestBody {
  struct value_type {
    std::string data;
    ByteCharge dataCharge;  // the capacity of `data`, charged to the account
    ByteAccount* account = nullptr;
    size_t limit = 0;
    size_t sentBytes = 0;  // as sent (chunk data without its framing)
    bool starved = false;  // stopped: the account cannot cover the body's growth

    // The next bytes of the body as sent: how many it took (fewer when
    // starved), or an error that refuses the request.
    boost::beast::error_code put(std::string_view bytes, size_t& used);
    boost::beast::error_code finish() { return {}; }
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t used = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        const boost::asio::const_buffer piece = *it;
        size_t taken = 0;
        ec = body_.put(std::string_view(static_cast<const char*>(piece.data()), piece.size()), taken);
        used += taken;
        if (ec || taken < piece.size()) return used;
      }
      return used;
    }
    void finish(boost::beast::error_code& ec) { ec = body_.finish(); }

   private:
    value_type& body_;
  };
};

}  // namespace request_parser_detail

class RequestParser {
 public:
  struct Limits {
    size_t headBytes = 65536;    // request line, header fields and the blank line
    size_t lineBytes = 8192;     // each line of the head, its line end included
    size_t fields = 100;         // header fields, trailer fields included
    size_t bodyBytes = 1048576;  // the body as sent, and as each coding yields it
    size_t chunkFramingBytes = 65536;  // chunk-size lines, their line ends and trailers
  };
  enum class State { Head, Body, Done, Refused };
  // Whether an X-Api-Key value is the API key.
  using KeyTest = std::function<bool(std::string_view key)>;

  // The parser's memory (fields, body, decoder) is charged to `account`;
  // `keyTest` (none: no request carries the key) must outlive it.
  RequestParser(ByteAccount& account, const Limits& limits, const KeyTest* keyTest = nullptr);
  explicit RequestParser(ByteAccount& account);
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // The next bytes of the connection from where the previous call stopped:
  // how many belong to this request (the rest are the next request's).
  // state() then says whether the request is whole, refused, or wants more.
  size_t feed(std::string_view bytes);
  // The client's input has ended (a request without a length ends there).
  void endOfInput();

  State state() const { return state_; }
  bool headDone() const { return state_ == State::Body || state_ == State::Done; }
  // A byte of this request has come.
  bool begun() const { return begun_; }
  // When refused: the status of the answer.
  int refusal() const { return refusal_; }

  // Once the head is done:
  const HttpRequestFields& fields() const;
  // A copy of the head (method, target, version, header fields; no body),
  // its memory not charged: for a look before the body is read.
  HttpRequest head() const;
  // The client waits for "100 Continue" before it sends its body (a
  // request with a body, HTTP/1.1).
  bool expectsContinue() const { return expectContinue_; }
  // The content codings of its body, in the order they were applied (none:
  // the body is as sent); take() leaves them to be undone (decodeBody).
  const std::vector<BodyDecoder::Coding>& codings() const { return codings_; }
  // Another request may follow this one on the connection.
  bool keepsOpen() const;
  // An HTTP/1.0 client that asked to keep the connection.
  bool keepAliveOfHttp10() const;
  // The request has shown the API key (from its key's line on, whole or not;
  // no longer once a line folds onto that line).
  bool keyed() const { return keyed_; }
  // It stopped in the body because the connection's account cannot cover
  // the body's growth: feed it the rest once bytes have been given back.
  bool starved() const;
  // While reading the body: the memory a body with a length will take at
  // most (0 for any other), and what its memory takes now.
  size_t lengthToHold() const;
  size_t bodyCharged() const;

  // Once Done: the request (the parser is spent), its body as sent.
  HttpRequest take();

 private:
  using Parser = boost::beast::http::request_parser<request_parser_detail::RequestBody, ChargedAllocator<char>>;

  int scanHead(std::string_view bytes);
  void onHeaderLine(std::string_view line);
  void onHead();
  void onComplete();
  void refuse(int status);
  int statusOf(const boost::beast::error_code& ec) const;

  ByteAccount& account_;
  Limits limits_;
  const KeyTest* keyTest_;
  bool keyLineSeen_ = false;   // the first X-Api-Key line has come
  bool afterKeyLine_ = false;  // and the next line has not begun
  bool keyFolded_ = false;     // the next line was folded onto it
  bool keyed_ = false;
  std::optional<Parser> parser_;
  State state_ = State::Head;
  int refusal_ = 0;
  bool begun_ = false;

  // The head as its bytes come: bytes seen, the line being read, lines done.
  size_t headSeen_ = 0;
  size_t headUsed_ = 0;  // head bytes Beast has taken
  size_t lineBytes_ = 0;
  size_t lines_ = 0;
  size_t requestLineEnd_ = 0;  // its place in the head once whole
  bool lastWasCr_ = false;
  bool headEndSeen_ = false;

  std::vector<const void*> headFields_;  // the head's fields, by address
  size_t bodyWire_ = 0;  // body bytes as framed on the wire
  bool expectContinue_ = false;
  bool http10_ = false;
  bool transferEncodingSeen_ = false;
  std::vector<BodyDecoder::Coding> codings_;
};

// A whole body sent with `codings`, undone into `decoded` (at most `limit`
// bytes, its memory charged to `decodedCharge`; the decoders' own memory to
// `account`): 0, or the status that refuses the request (413 past the
// limit, 400 for a malformed coding, 503 when the account cannot cover it).
int decodeBody(const std::vector<BodyDecoder::Coding>& codings, std::string_view body, size_t limit,
               ByteAccount& account, std::string& decoded, ByteCharge& decodedCharge);

}  // namespace corvanta::service
