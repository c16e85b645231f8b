#pragma once
// One TCP connection to the loopback server, spoken to byte by byte: for the
// server tests where the exact bytes, their timing or the way the connection
// ends matter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

namespace http_test {

// `body` in chunked transfer coding, `chunk` bytes a chunk, with the last chunk.
inline std::string chunkedBody(const std::string& body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const size_t n = std::min(chunk, body.size() - at);
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", n);
    out += size + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

class RawConnection {
 public:
  // To 127.0.0.1, or with `ipv6` to [::1].
  explicit RawConnection(int port, int timeoutSeconds = 10, bool ipv6 = false) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(static_cast<uint16_t>(port));
      address.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    } else {
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    timeval timeout{timeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  struct Response {
    bool complete = false;
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };

  // One response: the head, then as many body bytes as Content-Length says
  // (none for the answer to a HEAD request).
  Response read(bool withBody = true) {
    Response response;
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return response;
    }
    const std::string head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return response;
    response.status = std::stoi(statusLine.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      response.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    const size_t length =
        withBody && response.headers.count("content-length") ? std::stoul(response.headers["content-length"]) : 0;
    while (buffer_.size() < length) {
      if (!fill()) return response;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    response.complete = true;
    return response;
  }

  // True when the server has closed the connection (and sent nothing more).
  bool closedByServer() { return buffer_.empty() && !fill(); }

  // How the connection ended once everything sent has been read: a clean
  // end of input (not a reset, not a time-out) with nothing left over.
  bool endedCleanly() {
    if (!buffer_.empty()) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    return n == 0;
  }

  // Bytes received and not yet read as a response.
  const std::string& pending() const { return buffer_; }

 private:
  bool fill() {
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

inline std::string requestBytes(const std::string& method, const std::string& path,
                                const std::string& extraHeaders = "", const std::string& body = "") {
  std::string bytes = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
    bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return bytes + "\r\n" + body;
}

// GET /ping on a fresh connection `count` times, 20 ms apart: the slowest
// answer in milliseconds (a 429 of its once-a-second limit counts as an
// answer), or -1 when one did not come.
inline double slowestPing(int port, int count) {
  double slowest = 0;
  for (int i = 0; i < count; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    RawConnection connection(port, 20);
    connection.send("GET /ping HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    const auto answer = connection.read();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
    if (!answer.complete || (answer.status != 200 && answer.status != 429)) return -1;
    slowest = std::max(slowest, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return slowest;
}

inline void expectCorsHeaders(const RawConnection::Response& response) {
  EXPECT_EQ(response.headers.count("access-control-allow-origin") ? response.headers.at("access-control-allow-origin")
                                                                  : "<missing>",
            "*");
  EXPECT_EQ(response.headers.count("access-control-allow-methods") ? response.headers.at("access-control-allow-methods")
                                                                   : "<missing>",
            "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(response.headers.count("access-control-allow-headers") ? response.headers.at("access-control-allow-headers")
                                                                   : "<missing>",
            "Authorization, Content-Type, X-Api-Key");
}

}  // namespace http_test
