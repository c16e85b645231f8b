#pragma once
// The script the transport fuzzer reads (each input one), and what writes
// its first inputs. Its first byte says how it ends (kStopsMidway: the
// server is stopped while the clients are still connected; else the clients
// end their input). Then one byte per step, its low three bits the step,
// its next four the client (of kClients), then the step's own bytes:
//   Connect
//   Send         the next 1 + n bytes of the script (n: the next byte, times
//                64 when the step's top bit is set)
//   Pause        the next byte % 16 ms (at most kMaxPauseMs an input)
//   Reset        closes with a reset
//   HalfClose    ends the client's input
//   Read         reads what has come
//   Close
//   SendRequest  the request of the table the next byte picks
// A client that sends before it connects connects first.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/hostile_http.h"

namespace http_test {

namespace transport_script {

enum Step : uint8_t { Connect, Send, Pause, Reset, HalfClose, Read, Close, SendRequest };
constexpr size_t kClients = 12;
constexpr int kMaxPauseMs = 100;
constexpr uint8_t kTimes64 = 0x80;
constexpr uint8_t kStopsMidway = 0x01;

inline Step stepOf(uint8_t byte) { return static_cast<Step>(byte & 7); }
inline size_t clientOf(uint8_t byte) { return ((byte >> 3) & 0xf) % kClients; }

// Requests a script picks by number: with and without the key, small and
// crowding, framed every way the server reads.
enum Request : uint8_t {
  KeyedGet,
  Get,
  BodyThatWaits,    // 1 MiB announced, none sent: waits for the budget
  KeyedLargeBody,   // 300,000 bytes announced, none sent
  KeyedSmallBody,
  Chunked,
  ChunksToFollow,
  GzipBomb,         // 2 MiB of zeros, gzip, without the key: never decoded
  KeyedExpect,      // "Expect: 100-continue", its 4 bytes to follow
  PostWithoutLength,
  KeyedBigAnswer,   // 200,000 bytes back
  Throws,
  Http10KeepAlive,
  GetThenClose,
  KeyedLargeHead,   // 8 KB of other fields first
  KeyedHeadCutShort,
  NotHttp,
  BlankLines,
  KeyedGzipBomb,    // the same with the key: decoded, off the event threads
  KeyedGzip,        // 5 bytes in gzip
  kRequests
};

inline std::vector<std::string> requestTable(const std::string& key) {
  const std::string keyLine = "X-Api-Key: " + key + "\r\n";
  const std::string gz = corvanta_test::zlibCompressedZeros(2u << 20, 31);
  const std::string hello = corvanta_test::zlibCompressed("hello", 31);
  return {
      "GET /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 1048576\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "Content-Length: 300000\r\n\r\n",
      "PUT /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "Content-Length: 5\r\n\r\nhello",
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gz.size()) +
          "\r\n\r\n" + gz,
      "PUT /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /big HTTP/1.1\r\nHost: h\r\n" + keyLine + "\r\n",
      "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n",
      "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(8000, 'p') + "\r\n" + keyLine + "\r\n",
      "GET /a HTTP/1.1\r\nHost: h\r\n" + keyLine,
      std::string(4000, 'x'),
      "\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "Content-Encoding: gzip\r\nContent-Length: " +
          std::to_string(gz.size()) + "\r\n\r\n" + gz,
      "PUT /a HTTP/1.1\r\nHost: h\r\n" + keyLine + "Content-Encoding: gzip\r\nContent-Length: " +
          std::to_string(hello.size()) + "\r\n\r\n" + hello,
  };
}

// Writes a script.
class Writer {
 public:
  explicit Writer(bool stopsMidway = false) : bytes_(1, static_cast<char>(stopsMidway ? kStopsMidway : 0)) {}
  Writer& connect(size_t client) { return step(Connect, client); }
  Writer& send(size_t client, std::string_view data) {
    while (!data.empty()) {
      const size_t blocks = std::min<size_t>(data.size() / 64, 256);
      const size_t n = blocks > 0 ? blocks * 64 : data.size();
      step(Send, client, blocks > 0 ? kTimes64 : 0);
      bytes_ += static_cast<char>((blocks > 0 ? blocks : n) - 1);
      bytes_.append(data.substr(0, n));
      data.remove_prefix(n);
    }
    return *this;
  }
  Writer& pause(int ms) {
    step(Pause, 0);
    bytes_ += static_cast<char>(ms);
    return *this;
  }
  Writer& reset(size_t client) { return step(Reset, client); }
  Writer& halfClose(size_t client) { return step(HalfClose, client); }
  Writer& read(size_t client) { return step(Read, client); }
  Writer& close(size_t client) { return step(Close, client); }
  Writer& request(size_t client, Request which) {
    step(SendRequest, client);
    bytes_ += static_cast<char>(which);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  Writer& step(Step what, size_t client, uint8_t flags = 0) {
    bytes_ += static_cast<char>(flags | (client << 3) | what);
    return *this;
  }
  std::string bytes_;
};

}  // namespace transport_script

}  // namespace http_test
