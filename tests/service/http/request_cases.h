#pragma once
// Request bytes the API's tests send and the fuzzer starts from: requests
// that one reader could frame two ways (each followed by a hidden request
// that must never run), and requests that cross one of the server's limits.

#include <cstdio>
#include <string>
#include <vector>

namespace http_test {

// A PUT /api/monitor/targets with the key: the request a wrong framing would
// let run.
inline std::string hiddenRequest(const std::string& secret) {
  const std::string body = R"({"targets":[]})";
  return "PUT /api/monitor/targets HTTP/1.1\r\nHost: h\r\nX-Api-Key: " + secret +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct FramingCase {
  const char* name;
  std::string bytes;
  std::vector<int> statuses;  // the first answer is one of these
  bool closes;                // else the connection goes on in step
};

// Each case, then the hidden request.
inline std::vector<FramingCase> framingCases(const std::string& secret) {
  const std::string kHidden = hiddenRequest(secret);
  const std::string len = std::to_string(kHidden.size());
  auto post = [](const std::string& headers, const std::string& body) {
    return "POST /x HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
  };
  auto chunk = [](const std::string& data) {
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return size + data + "\r\n";
  };
  return {
      // Content-Length and Transfer-Encoding together.
      {"length, then chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kHidden), {400}, true},
      {"chunked, then length",
       post("Transfer-Encoding: chunked\r\nContent-Length: " + len + "\r\n", "0\r\n\r\n" + kHidden), {400}, true},
      // Lengths that some reader takes otherwise.
      {"two different lengths", post("Content-Length: 5\r\nContent-Length: " + len + "\r\n", "hello" + kHidden),
       {400}, true},
      {"the same length twice", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello" + kHidden), {400}, true},
      {"a list of equal lengths", post("Content-Length: 5, 5\r\n", "hello" + kHidden), {400}, true},
      {"a list of lengths", post("Content-Length: 5, " + len + "\r\n", "hello" + kHidden), {400}, true},
      {"a sign", post("Content-Length: +5\r\n", "hello" + kHidden), {400}, true},
      {"a negative length", post("Content-Length: -5\r\n", "hello" + kHidden), {400}, true},
      {"hexadecimal", post("Content-Length: 0x5\r\n", "hello" + kHidden), {400}, true},
      {"percent-encoded", post("Content-Length: %35\r\n", "hello" + kHidden), {400}, true},
      {"digits and letters", post("Content-Length: 5a\r\n", "hello" + kHidden), {400}, true},
      {"digits apart", post("Content-Length: 5 5\r\n", "hello" + kHidden), {400}, true},
      {"a length that wraps to 5", post("Content-Length: 18446744073709551621\r\n", "hello" + kHidden), {400}, true},
      // Transfer codings other than exactly "chunked".
      {"chunked percent-encoded", post("Transfer-Encoding: %63hunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"chunked, then another", post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"another, then chunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"identity", post("Transfer-Encoding: identity\r\nContent-Length: 5\r\n", "hello" + kHidden), {400, 501}, true},
      {"chunked twice", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + kHidden),
       {400, 501}, true},
      {"a word containing chunked", post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      {"an empty coding", post("Transfer-Encoding:\r\n", "0\r\n\r\n" + kHidden), {400, 501}, true},
      // Malformed chunks.
      {"a chunk size that wraps", post("Transfer-Encoding: chunked\r\n", "10000000000000005\r\nhello\r\n" + kHidden),
       {400, 413}, true},
      {"a signed chunk size", post("Transfer-Encoding: chunked\r\n", "+5\r\nhello\r\n0\r\n\r\n" + kHidden), {400}, true},
      {"chunk data longer than its size", post("Transfer-Encoding: chunked\r\n", "3\r\nhello\r\n0\r\n\r\n" + kHidden),
       {400}, true},
      // Header lines a reader might split or join otherwise.
      {"a blank before the colon", post("Content-Length : 5\r\n", "hello" + kHidden), {400}, true},
      {"a blank before the colon of chunked",
       post("Transfer-Encoding : chunked\r\nContent-Length: 5\r\n", "hello" + kHidden), {400}, true},
      {"a bare CR in a value", post("X-A: a\rContent-Length: 0\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a NUL in a value", post(std::string("X-A: a") + '\0' + "b\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a NUL in a name", post(std::string("X-") + '\0' + "A: b\r\nContent-Length: 5\r\n", "hello" + kHidden), {400},
       true},
      {"a line ending in a bare LF", post("Content-Length: 5\nX-A: b\r\n", "hello" + kHidden), {400}, true},
      {"a request line ending in a bare LF", "GET /api/hotkeys HTTP/1.1\n\r\n" + kHidden, {400}, true},
      {"two blanks in the request line", "GET  /api/hotkeys HTTP/1.1\r\n\r\n" + kHidden, {400}, true},
      {"another version", "GET /api/hotkeys HTTP/1.2\r\n\r\n" + kHidden, {400}, true},
      // Bodies on methods that take none are framed by their length.
      {"a body on GET", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden,
       {401}, false},
      {"a body on HEAD", "HEAD /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden,
       {401}, false},
      {"a body on OPTIONS",
       "OPTIONS /api/hotkeys HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {404}, false},
      {"a body on DELETE",
       "DELETE /api/transcribe/model/m HTTP/1.1\r\nHost: h\r\nContent-Length: " + len + "\r\n\r\n" + kHidden, {401}, false},
      {"a chunked body on GET",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kHidden) + "0\r\n\r\n",
       {401}, false},
      // Connection tokens in any case, in lists and in several fields.
      {"Connection: Close", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: Close\r\n\r\n" + kHidden, {401},
       true},
      {"Connection: CLOSE", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: CLOSE\r\n\r\n" + kHidden, {401},
       true},
      {"Connection: keep-alive, close",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: keep-alive, close\r\n\r\n" + kHidden, {401}, true},
      {"close in a second Connection field",
       "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" + kHidden, {401},
       true},
      // RFC 9112 3.2: one Host, always one in HTTP/1.1.
      {"no Host", "GET /api/hotkeys HTTP/1.1\r\n\r\n" + kHidden, {400}, true},
      {"two Hosts", "GET /api/hotkeys HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n" + kHidden, {400}, true},
      {"a Host with a path", "GET /api/hotkeys HTTP/1.1\r\nHost: h/x\r\n\r\n" + kHidden, {400}, true},
      // HTTP/1.0 closes unless it asked to keep the connection.
      {"HTTP/1.0", "GET /api/hotkeys HTTP/1.0\r\n\r\n" + kHidden, {401}, true},
      {"HTTP/1.0 asking for keep-alive, then close",
       "GET /api/hotkeys HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\nGET /api/hotkeys HTTP/1.0\r\n\r\n" + kHidden, {401},
       false},
      {"HTTP/1.0 with a transfer coding",
       "POST /x HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kHidden, {404},
       true},
      // Header values are not percent-decoded: the key included.
      {"a percent-encoded key", [&] {
         std::string encoded;
         for (const char c : secret) {
           char hex[4];
           std::snprintf(hex, sizeof(hex), "%%%02X", static_cast<unsigned char>(c));
           encoded += hex;
         }
         std::string bytes = kHidden;
         bytes.replace(bytes.find(secret), secret.size(), encoded);
         return bytes;
       }(),
       {401}, false},
  };
}

inline std::string repeated(const std::string& first, const std::string& more, size_t count) {
  std::string out = first;
  for (size_t i = 1; i < count; ++i) out += more;
  return out;
}

// `count` header fields "X-<n>: v".
inline std::string numberedFields(size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += "X-" + std::to_string(i) + ": v\r\n";
  return out;
}

struct LimitCase {
  const char* name;
  std::string bytes;  // cut off where the limit is crossed: the rest never comes
  int status;
};

// Requests past one of the server's limits, each cut off right after it.
inline std::vector<LimitCase> limitCases(const std::string& secret) {
  const std::string put = "PUT /api/settings HTTP/1.1\r\nHost: h\r\nX-Api-Key: " + secret + "\r\n";
  return {
      {"a request line past 8 KiB", "GET /" + std::string(9000, 'a'), 414},
      {"a header line past 8 KiB (Range of 8,000 ranges)",
       "GET /ping HTTP/1.1\r\nHost: h\r\nRange: bytes=" + repeated("0-0", ",0-0", 8000), 431},
      {"a 101st header field", "GET /ping HTTP/1.1\r\nHost: h\r\n" + numberedFields(100), 431},
      {"13,000 tiny header fields", "GET /ping HTTP/1.1\r\nHost: h\r\n" + repeated("a:\r\n", "a:\r\n", 13000), 431},
      {"gzip listed 2,000 times", put + "Content-Encoding: " + repeated("gzip", ", gzip", 2000), 431},
      {"three codings", put + "Content-Encoding: gzip, gzip, gzip\r\nContent-Length: 100000\r\n\r\n", 415},
      {"64 codings of br", put + "Content-Encoding: " + repeated("br", ", br", 64) + "\r\nContent-Length: 2700\r\n\r\n",
       415},
      {"a Content-Encoding field for each coding",
       put + repeated("Content-Encoding: identity\r\n", "Content-Encoding: identity\r\n", 90) +
           "Content-Length: 100000\r\n\r\n",
       415},
      {"a length past 1 MiB", put + "Content-Length: 1048577\r\n\r\n", 413},
      {"a chunk past 1 MiB", put + "Transfer-Encoding: chunked\r\n\r\n100001\r\n", 413},
      {"no Host", "PUT /api/settings HTTP/1.1\r\nX-Api-Key: " + secret + "\r\nContent-Length: 100000\r\n\r\n", 400},
      {"two Hosts", put + "Host: other\r\nContent-Length: 100000\r\n\r\n", 400},
  };
}

}  // namespace http_test
