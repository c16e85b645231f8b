// Where one HTTP/1.1 request ends in the bytes a connection has sent so far,
// read the way the HTTP library will read it: the head ends at the first
// line that is only CR LF after the request line (lines ending in a bare LF
// are skipped); POST, PUT, PATCH and PRI carry a body, and DELETE when it has
// a Content-Length; chunked when Transfer-Encoding is "chunked", else
// Content-Length bytes, else everything up to the client's end of input. The limits are checked on the way, so an
// over-long head or body is refused before it is read whole.
//
// One framer per connection, used by one thread at a time; scan() resumes
// where the previous call stopped, so a head that arrives a byte at a time
// costs no more than one that arrives at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace corvanta::service {

class RequestFramer {
 public:
  struct Limits {
    size_t headBytes = 65536;      // request line, header lines and the blank line
    size_t bodyBytes = 1048576;    // the body as the handler would see it
    size_t chunkFraming = 65536;   // chunk-size lines, their CR LFs and trailers
  };

  enum class Result {
    NeedMore,      // not all of the request has arrived
    Complete,      // the request is the first requestEnd() bytes
    HeadTooLarge,  // the head exceeds Limits::headBytes
    BodyTooLarge,  // the body (or its chunk framing) exceeds its limit
    Malformed,     // a request line or chunk framing the library refuses; it reads up to requestEnd()
  };

  RequestFramer();
  explicit RequestFramer(Limits limits);

  // `bytes` holds the request from its first byte on (and possibly what
  // follows it); each call passes the same bytes, possibly extended. Once
  // the result is Complete, Malformed or a refusal, it stays so.
  Result scan(std::string_view bytes);
  // The request ends with the client's end of input: Complete when the body
  // runs to the end of input (and fits), else NeedMore (cut short).
  Result endOfInput(std::string_view bytes);
  // Forgets everything, for the next request.
  void reset();

  bool headComplete() const { return headEnd_ != 0; }
  size_t headEnd() const { return headEnd_; }
  size_t requestEnd() const { return requestEnd_; }
  // The head asked for "100-continue" and its body has not all arrived.
  bool awaitsContinue() const { return expectContinue_ && bodyKind_ != BodyKind::None; }
  // The content coding the library will undo on the body before it stores
  // it: "gzip" (for "gzip" and "deflate"), "br", or empty for none. The body
  // limit is on what that yields.
  const std::string& bodyCoding() const { return bodyCoding_; }
  // Calls `piece` with each run of body bytes in `bytes`, in order (the
  // chunk data of a chunked body), as far as they have arrived. Only once
  // the head is complete.
  void forEachBodyPiece(std::string_view bytes, const std::function<void(std::string_view)>& piece) const;
  // How many more bytes this request can use: the rest of a body of known
  // length, the room left under the head limit, and so on. At least 1 while
  // the request is incomplete.
  size_t wanted(size_t have) const;

 private:
  enum class BodyKind { None, Length, Chunked, UntilEnd };
  enum class ChunkStep { Size, Data, DataEnd, Trailer };

  Result scanHead(std::string_view bytes);
  Result scanBody(std::string_view bytes);
  Result scanChunks(std::string_view bytes);
  void noteHeader(std::string_view line);

  Limits limits_;
  Result ended_ = Result::Complete;  // the result once requestEnd_ is known or the request refused
  bool refused_ = false;
  size_t lineStart_ = 0;     // first byte of the line being scanned
  bool requestLineSeen_ = false;
  bool bodyMethod_ = false;
  bool deleteMethod_ = false;
  size_t headEnd_ = 0;
  size_t requestEnd_ = 0;
  BodyKind bodyKind_ = BodyKind::None;
  bool expectContinue_ = false;
  bool lengthSeen_ = false;
  bool encodingSeen_ = false;
  bool chunkedSeen_ = false;
  bool expectSeen_ = false;
  bool codingSeen_ = false;
  std::string bodyCoding_;
  unsigned long long contentLength_ = 0;
  ChunkStep chunkStep_ = ChunkStep::Size;
  size_t chunkLeft_ = 0;
  size_t decodedBytes_ = 0;
  size_t framingBytes_ = 0;
};

}  // namespace corvanta::service
