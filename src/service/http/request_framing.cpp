#include "service/http/request_framing.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>

namespace corvanta::service {

namespace request_framing_detail {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hexAt(std::string_view s, size_t at, size_t digits, int& value) {
  if (at + digits > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < digits; ++i) {
    const int v = hexValue(s[at + i]);
    if (v < 0) return false;
    value = value * 16 + v;
  }
  return true;
}

void appendUtf8(std::string& out, int code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0xD800 || (code >= 0xE000 && code < 0x10000)) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The library stores header values percent-decoded ("%XX" and "%uXXXX"),
// so a length written "%31%30" is 10 to it, and must be to us.
std::string percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int value = 0;
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == 'u' && hexAt(s, i + 2, 4, value)) {
      appendUtf8(out, value);
      i += 5;
    } else if (s[i] == '%' && i + 1 < s.size() && s[i + 1] != 'u' && hexAt(s, i + 1, 2, value)) {
      out += static_cast<char>(value);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The library's test of a request line: three words between spaces, a method
// it knows and HTTP/1.1 or HTTP/1.0, ending in CR LF.
bool requestLineAccepted(std::string_view line, std::string_view& method) {
  if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") return false;
  line.remove_suffix(2);
  std::string_view words[3];
  size_t count = 0;
  for (size_t at = 0; at < line.size();) {
    while (at < line.size() && line[at] == ' ') ++at;
    const size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) {
      if (count < 3) words[count] = line.substr(at, end - at);
      ++count;
    }
    at = end;
  }
  static constexpr std::string_view kMethods[] = {"GET",     "HEAD",  "POST",  "PUT", "DELETE",
                                                  "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  if (count != 3 || std::find(std::begin(kMethods), std::end(kMethods), words[0]) == std::end(kMethods)) return false;
  if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") return false;
  method = words[0];
  return true;
}

}  // namespace request_framing_detail

using namespace request_framing_detail;

RequestFramer::RequestFramer() : RequestFramer(Limits{}) {}

RequestFramer::RequestFramer(Limits limits) : limits_(limits) {}

void RequestFramer::reset() { *this = RequestFramer(limits_); }

RequestFramer::Result RequestFramer::scan(std::string_view bytes) {
  if (requestEnd_ != 0 || refused_) return ended_;
  Result result = Result::Complete;
  if (!headComplete()) result = scanHead(bytes);
  if (result == Result::Complete) result = scanBody(bytes);
  // A refusal stands: scanning on from where it stopped would read the rest
  // of an over-long head or body as if it were framing.
  refused_ = result == Result::HeadTooLarge || result == Result::BodyTooLarge;
  if (requestEnd_ != 0 || refused_) ended_ = result;
  return result;
}

RequestFramer::Result RequestFramer::endOfInput(std::string_view bytes) {
  const Result result = scan(bytes);
  if (result != Result::NeedMore || !headComplete() || bodyKind_ != BodyKind::UntilEnd) return result;
  requestEnd_ = bytes.size();
  return Result::Complete;
}

RequestFramer::Result RequestFramer::scanHead(std::string_view bytes) {
  for (;;) {
    const size_t newline = bytes.find('\n', lineStart_);
    if (newline == std::string_view::npos) {
      return bytes.size() > limits_.headBytes ? Result::HeadTooLarge : Result::NeedMore;
    }
    const size_t lineEnd = newline + 1;
    if (lineEnd > limits_.headBytes) return Result::HeadTooLarge;
    const std::string_view line = bytes.substr(lineStart_, lineEnd - lineStart_);
    lineStart_ = lineEnd;
    if (!requestLineSeen_) {
      requestLineSeen_ = true;
      std::string_view method;
      if (!requestLineAccepted(line, method)) {
        // The library answers 400 after this line, reading nothing more.
        requestEnd_ = lineEnd;
        return Result::Malformed;
      }
      // The methods whose body the library reads (DELETE only with a length, below).
      bodyMethod_ = method == "POST" || method == "PUT" || method == "PATCH" || method == "PRI";
      deleteMethod_ = method == "DELETE";
      continue;
    }
    if (line.size() < 2 || line[line.size() - 2] != '\r') continue;  // the library skips bare-LF lines
    if (line.size() == 2) {
      headEnd_ = lineEnd;
      break;
    }
    noteHeader(line.substr(0, line.size() - 2));
  }

  if (deleteMethod_ && lengthSeen_) bodyMethod_ = true;
  if (!bodyMethod_) {
    bodyKind_ = BodyKind::None;
    bodyCoding_.clear();
  } else if (chunkedSeen_) {
    bodyKind_ = BodyKind::Chunked;
    lineStart_ = headEnd_;
  } else if (lengthSeen_) {
    if (contentLength_ > limits_.bodyBytes) return Result::BodyTooLarge;
    bodyKind_ = contentLength_ == 0 ? BodyKind::None : BodyKind::Length;
  } else {
    bodyKind_ = BodyKind::UntilEnd;
  }
  return Result::Complete;
}

void RequestFramer::noteHeader(std::string_view line) {
  while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  size_t valueStart = colon + 1;
  while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
  if (valueStart == line.size()) return;  // an empty value is not stored
  const std::string_view raw = line.substr(valueStart);
  // The first of several equal names is the one the library reads.
  if (!lengthSeen_ && sameName(name, "Content-Length")) {
    lengthSeen_ = true;
    contentLength_ = std::strtoull(percentDecoded(raw).c_str(), nullptr, 10);
  } else if (!encodingSeen_ && sameName(name, "Transfer-Encoding")) {
    encodingSeen_ = true;
    chunkedSeen_ = ::strcasecmp(percentDecoded(raw).c_str(), "chunked") == 0;
  } else if (!expectSeen_ && sameName(name, "Expect")) {
    expectSeen_ = true;
    expectContinue_ = percentDecoded(raw) == "100-continue";
  } else if (!codingSeen_ && sameName(name, "Content-Encoding")) {
    // The library's choice of decoder, word for word.
    codingSeen_ = true;
    const std::string coding = percentDecoded(raw);
    if (coding == "gzip" || coding == "deflate") {
      bodyCoding_ = "gzip";
    } else if (coding.find("br") != std::string::npos) {
      bodyCoding_ = "br";
    }
  }
}

RequestFramer::Result RequestFramer::scanBody(std::string_view bytes) {
  switch (bodyKind_) {
    case BodyKind::None:
      requestEnd_ = headEnd_;
      return Result::Complete;
    case BodyKind::Length:
      if (bytes.size() - headEnd_ < contentLength_) return Result::NeedMore;
      requestEnd_ = headEnd_ + static_cast<size_t>(contentLength_);
      return Result::Complete;
    case BodyKind::UntilEnd:
      return bytes.size() - headEnd_ > limits_.bodyBytes ? Result::BodyTooLarge : Result::NeedMore;
    case BodyKind::Chunked:
      return scanChunks(bytes);
  }
  return Result::NeedMore;
}

RequestFramer::Result RequestFramer::scanChunks(std::string_view bytes) {
  // lineStart_ is the reading position inside the chunked body.
  for (;;) {
    if (chunkStep_ == ChunkStep::Data) {
      const size_t available = bytes.size() - lineStart_;
      if (available < chunkLeft_) {
        lineStart_ += available;
        chunkLeft_ -= available;
        return Result::NeedMore;
      }
      lineStart_ += chunkLeft_;
      chunkLeft_ = 0;
      chunkStep_ = ChunkStep::DataEnd;
      continue;
    }
    const size_t newline = bytes.find('\n', lineStart_);
    if (newline == std::string_view::npos) {
      return framingBytes_ + (bytes.size() - lineStart_) > limits_.chunkFraming ? Result::BodyTooLarge
                                                                                : Result::NeedMore;
    }
    const std::string_view line = bytes.substr(lineStart_, newline + 1 - lineStart_);
    framingBytes_ += line.size();
    if (framingBytes_ > limits_.chunkFraming) return Result::BodyTooLarge;
    lineStart_ = newline + 1;
    switch (chunkStep_) {
      case ChunkStep::Size: {
        const std::string text(line);
        char* end = nullptr;
        const unsigned long size = std::strtoul(text.c_str(), &end, 16);
        if (end == text.c_str() || size == ULONG_MAX) {
          requestEnd_ = lineStart_;
          return Result::Malformed;
        }
        if (size == 0) {
          chunkStep_ = ChunkStep::Trailer;
        } else {
          if (size > limits_.bodyBytes - decodedBytes_) return Result::BodyTooLarge;
          decodedBytes_ += size;
          chunkLeft_ = size;
          chunkStep_ = ChunkStep::Data;
        }
        break;
      }
      case ChunkStep::DataEnd:
        if (line != "\r\n") {
          requestEnd_ = lineStart_;
          return Result::Malformed;
        }
        chunkStep_ = ChunkStep::Size;
        break;
      case ChunkStep::Trailer:
        if (line == "\r\n") {
          requestEnd_ = lineStart_;
          return Result::Complete;
        }
        break;
      case ChunkStep::Data:
        break;
    }
  }
}

void RequestFramer::forEachBodyPiece(std::string_view bytes,
                                     const std::function<void(std::string_view)>& piece) const {
  if (!headComplete() || headEnd_ > bytes.size()) return;
  const std::string_view body = bytes.substr(headEnd_);
  switch (bodyKind_) {
    case BodyKind::None:
      return;
    case BodyKind::Length:
      piece(body.substr(0, static_cast<size_t>(std::min<unsigned long long>(contentLength_, body.size()))));
      return;
    case BodyKind::UntilEnd:
      piece(body);
      return;
    case BodyKind::Chunked:
      break;
  }
  // The chunks as scanChunks has checked them; stops where the bytes end.
  size_t at = 0;
  for (;;) {
    const size_t newline = body.find('\n', at);
    if (newline == std::string_view::npos) return;
    const std::string sizeLine(body.substr(at, newline - at));
    const unsigned long size = std::strtoul(sizeLine.c_str(), nullptr, 16);
    at = newline + 1;
    if (size == 0 || size == ULONG_MAX) return;
    piece(body.substr(at, std::min<size_t>(size, body.size() - at)));
    if (body.size() - at <= size) return;
    at += size;
    const size_t end = body.find('\n', at);
    if (end == std::string_view::npos) return;
    at = end + 1;
  }
}

size_t RequestFramer::wanted(size_t have) const {
  size_t limit = 0;
  if (!headComplete()) {
    limit = limits_.headBytes + 1;
  } else {
    switch (bodyKind_) {
      case BodyKind::None:
        limit = headEnd_;
        break;
      case BodyKind::Length:
        limit = headEnd_ + static_cast<size_t>(contentLength_);
        break;
      case BodyKind::UntilEnd:
        limit = headEnd_ + limits_.bodyBytes + 1;
        break;
      case BodyKind::Chunked:
        limit = lineStart_ + chunkLeft_ + (limits_.chunkFraming - std::min(framingBytes_, limits_.chunkFraming)) + 1;
        break;
    }
  }
  return limit > have ? limit - have : 1;
}

}  // namespace corvanta::service
