// Every answer byte for byte as the API served it when cpp-httplib 0.11 was
// its server: the same request bytes go to our server and, in memory, to
// the library's own request processing with the same route table and hooks
// (its handlers reached through an adapter of the request and response), and
// the two answers must be equal. Status lines, header order and spelling,
// Keep-Alive, Content-Type and Content-Length, HEAD, OPTIONS, 404, 500 with
// EXCEPTION_WHAT, gzip, path decoding, query parameters and captures all
// show here. Where the server now answers otherwise on purpose, the library
// gets the request it now serves: Range is ignored (the whole body, 200),
// an answer is compressed with gzip only (br is not offered), and HEAD does
// not advertise ranges.

#include <gtest/gtest.h>

#include <httplib.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_test_support.h"
#include "raw_connection.h"
#include "service/api/route_table.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

namespace {

using corvanta::service::HttpServer;

// The bytes of one connection, read by the library as it reads a socket.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, bytes_.size() - pos_);
    std::memcpy(ptr, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    written_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return 3; }
  const std::string& written() const { return written_; }

 private:
  std::string bytes_;
  size_t pos_ = 0;
  std::string written_;
};

// What a handler of ours reads of the library's request, and what it wrote
// back into the library's response.
void callWithOurTypes(corvanta::service::RouteHandler fn, HttpServer& hooks, const httplib::Request& in,
                      httplib::Response& out) {
  corvanta::service::HttpRequest request;
  request.method = in.method;
  request.target = in.target;
  request.path = in.path;
  const size_t mark = in.target.find('?');
  if (mark != std::string::npos) request.query = in.target.substr(mark + 1);
  for (const auto& [name, value] : in.headers) request.setHeader(name, value);
  request.body = in.body;
  for (const auto& m : in.matches) request.matches.push_back(m.str());
  corvanta::service::HttpResponse response;
  fn(hooks, request, response);
  if (response.status != -1) out.status = response.status;
  for (const auto& [name, value] : response.headers) {
    if (name == "Content-Type") continue;
    out.set_header(name, value);
  }
  if (response.hasHeader("Content-Type")) {
    out.set_content(response.body, response.header("Content-Type").c_str());
  } else {
    out.body = response.body;
  }
}

// The library's request processing with the API's route table, its
// handlers bound to `hooks` (a server that is never started).
class LibraryServer : public httplib::Server {
 public:
  explicit LibraryServer(HttpServer& hooks) {
    set_keep_alive_max_count(100);
    set_payload_max_length(1048576);
    set_default_headers({{"Access-Control-Allow-Origin", "*"},
                         {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Api-Key"}});
    for (const auto& route : corvanta::service::routeTable()) {
      Handler handler = [&hooks, fn = route.handler](const httplib::Request& request, httplib::Response& response) {
        callWithOurTypes(fn, hooks, request, response);
      };
      const std::string method = route.method;
      if (method == "GET") Get(route.pattern, handler);
      if (method == "POST") Post(route.pattern, handler);
      if (method == "PUT") Put(route.pattern, handler);
      if (method == "DELETE") Delete(route.pattern, handler);
    }
  }
  std::string answer(const std::string& bytes) {
    MemoryStream stream(bytes);
    bool closed = false;
    process_request(stream, false, closed, {});
    return stream.written();
  }
};

// One answer as it came over the socket: an interim "100 Continue", then
// the head and as many body bytes as Content-Length says (none after HEAD).
std::string readAnswer(int fd, bool head) {
  std::string in;
  auto fill = [&] {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    in.append(chunk, static_cast<size_t>(n));
    return true;
  };
  size_t start = 0;
  for (;;) {
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n", start)) == std::string::npos) {
      if (!fill()) return in;
    }
    if (in.compare(start, 12, "HTTP/1.1 100") == 0) {
      start = headEnd + 4;
      continue;
    }
    std::smatch m;
    const std::string headText = in.substr(start, headEnd - start);
    size_t length = 0;
    if (!head && std::regex_search(headText, m, std::regex("\r\nContent-Length: ([0-9]+)", std::regex::icase))) {
      length = std::stoul(m[1]);
    }
    while (in.size() < headEnd + 4 + length) {
      if (!fill()) return in;
    }
    return in;
  }
}

// The request the library must get to answer as our server now does:
// without Range, offering br no more, and with a "?" after the first in
// the target percent-encoded (the library refused it; it belongs to the
// query).
std::string withoutLine(std::string text, const std::string& start) {
  const size_t at = text.find("\r\n" + start);
  if (at == std::string::npos) return text;
  return text.erase(at + 2, text.find("\r\n", at + 2) + 2 - (at + 2));
}
std::string withOneQuestionMark(std::string bytes) {
  const size_t start = bytes.find(' ') + 1;
  const size_t end = bytes.find(' ', start);
  std::string target = bytes.substr(start, end - start);
  const size_t first = target.find('?');
  if (first == std::string::npos) return bytes;
  for (size_t at = target.find('?', first + 1); at != std::string::npos; at = target.find('?', at + 3)) {
    target.replace(at, 1, "%3F");
  }
  return bytes.replace(start, end - start, target);
}
std::string asNowServed(const std::string& bytes) {
  return withOneQuestionMark(withoutLine(withoutLine(bytes, "Range: "), "Accept-Encoding: br\r\n"));
}

// HEAD answers no longer say "Accept-Ranges: bytes".
std::string withoutAcceptRanges(const std::string& answer) { return withoutLine(answer, "Accept-Ranges: bytes\r\n"); }

TEST(HttpAnswer, EveryAnswerIsTheLibrarysByteForByte) {
  HttpServer server;
  server.settingsEnforcementStatusProvider = [](const std::string& id) { return nlohmann::json{{"id", id}}; };
  server.recorderStatusProvider = []() -> corvanta::service::RecorderStatus {
    throw std::runtime_error("first line\r\nsecond line");
  };
  corvanta_test::startServer(server);
  corvanta_test::prepareCredentials(corvanta_test::Credentials::SignedIn);
  LibraryServer library(server);

  const std::string key = std::string("X-Api-Key: ") + corvanta_test::kSessionSecret + "\r\n";
  auto request = [&](const std::string& line, const std::string& headers = "", const std::string& body = "") {
    std::string bytes = line + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + key + headers;
    if (!body.empty()) bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return bytes + "\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"JSON", request("GET /api/hotkeys")},
      {"JSON, gzip accepted", request("GET /api/hotkeys", "Accept-Encoding: gzip, deflate\r\n")},
      {"JSON, br accepted", request("GET /api/hotkeys", "Accept-Encoding: br\r\n")},
      {"HTML, gzip accepted", request("GET /api/docs", "Accept-Encoding: gzip\r\n")},
      {"indented JSON", request("GET /api/status")},
      {"HEAD", request("HEAD /api/hotkeys")},
      {"HEAD, gzip accepted", request("HEAD /api/hotkeys", "Accept-Encoding: gzip\r\n")},
      {"a range", request("GET /api/hotkeys", "Range: bytes=0-3\r\n")},
      {"a suffix range", request("GET /api/hotkeys", "Range: bytes=-4\r\n")},
      {"an open range", request("GET /api/hotkeys", "Range: bytes=10-\r\n")},
      {"a range past the end", request("GET /api/hotkeys", "Range: bytes=100000-100001\r\n")},
      {"a range, gzip accepted", request("GET /api/hotkeys", "Range: bytes=0-1\r\nAccept-Encoding: gzip\r\n")},
      {"two ranges", request("GET /api/hotkeys", "Range: bytes=0-1,4-5\r\n")},
      {"an unreadable range", request("GET /api/hotkeys", "Range: pages=1\r\n")},
      {"1,900 ranges", request("GET /api/hotkeys", "Range: bytes=" + [] {
         std::string ranges = "0-0";
         for (int i = 1; i < 1900; ++i) ranges += ",0-0";
         return ranges;
       }() + "\r\n")},
      {"no route", request("GET /nothing/here")},
      {"OPTIONS", request("OPTIONS /api/status")},
      {"PATCH", request("PATCH /api/settings", "Content-Length: 0\r\n")},
      {"TRACE", request("TRACE /api/status")},
      {"a decoded path and a capture", request("GET /api/games/Some%20Game")},
      {"query parameters", request("GET /api/settings-enforcement/status?game_store_id=a%20b%2Bc&x=1")},
      {"a fragment", request("GET /api/settings-enforcement/status?game_store_id=f#frag")},
      {"two question marks", request("GET /api/hotkeys?a?b")},
      {"a capture with a pattern", request("DELETE /api/transcribe/model/ggml-base.en")},
      {"a body", request("PUT /api/hotkeys", "Content-Type: application/json\r\n", R"({"mute_mic":"F9"})")},
      {"a body that is not JSON", request("POST /api/encoders/select", "", "not json")},
      {"a handler that throws", request("GET /api/recorder/status")},
      {"no key", "GET /api/hotkeys HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"Connection: close", request("GET /api/hotkeys", "Connection: close\r\n")},
      {"Expect: 100-continue", request("PUT /api/hotkeys", "Expect: 100-continue\r\n", R"({"mute_mic":"F8"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_test::RawConnection connection(server.boundPort());
    ASSERT_TRUE(connection.send(c.bytes));
    const bool head = c.bytes.rfind("HEAD", 0) == 0;
    EXPECT_EQ(readAnswer(connection.fd(), head), withoutAcceptRanges(library.answer(asNowServed(c.bytes))));
  }
  corvanta::service::TokenStore::instance().clear();
}

}  // namespace
