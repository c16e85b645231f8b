// Writes the request fuzzer's first inputs into a folder, one file each:
// the framing and limit cases of the HTTP tests, bodies in every coding the
// server undoes (stacked too) and small decompression bombs, pipelined
// requests of every framing, "Expect: 100-continue", HTTP/1.0 and a body up
// to the end of input, each with the fuzzer's key. Each comes whole and
// again split in pieces of 7 bytes (the first byte of a file).
//   http_fuzz_seeds <folder> <key>

#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "raw_connection.h"
#include "request_cases.h"
#include "support/hostile_http.h"

namespace {

// Seeds past this are cut: the fuzzer's inputs are no longer.
constexpr size_t kLongest = 70000;

std::string zlibbed(const std::string& data, int windowBits) {
  return corvanta_test::zlibCompressed(data, windowBits);
}

std::string brotli(const std::string& data) { return corvanta_test::brotliCompressed(data, 5); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: http_fuzz_seeds <folder> <key>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  const std::string secret = argv[2];
  std::filesystem::create_directories(folder);
  const std::string key = "X-Api-Key: " + secret + "\r\n";
  std::vector<std::string> seeds;

  for (const auto& c : http_test::framingCases(secret)) seeds.push_back(c.bytes);
  for (const auto& c : http_test::limitCases(secret)) seeds.push_back(c.bytes);

  const std::string json = R"({"hotkeys":{"mute_mic":"F9"},"targets":[]})";
  const std::string gz = zlibbed(json, 31);
  struct Coded {
    const char* codings;
    std::string body;
  };
  const std::vector<Coded> coded = {
      {"gzip", gz},
      {"x-gzip, identity", gz},
      {"deflate", zlibbed(json, 15)},
      {"br", brotli(json)},
      {"gzip, br", brotli(gz)},
      {"br, gzip", zlibbed(brotli(json), 31)},
      {"gzip, gzip", zlibbed(gz, 31)},
      {"gzip", corvanta_test::zlibCompressedZeros(2u << 20, 31)},
      {"deflate", corvanta_test::zlibCompressedZeros(2u << 20, 15)},
      {"br", corvanta_test::brotliCompressedZeros(2u << 20)},
      {"gzip", gz.substr(0, gz.size() / 2)},
      {"gzip", gz + "trailing"},
  };
  for (const Coded& c : coded) {
    const std::string head = "PUT /api/settings HTTP/1.1\r\nHost: h\r\n" + key + "Content-Encoding: " + c.codings + "\r\n";
    seeds.push_back(head + "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    seeds.push_back(head + "Transfer-Encoding: chunked\r\n\r\n" + http_test::chunkedBody(c.body, 100));
  }

  const std::string body = R"({"mute_mic":"F9"})";
  seeds.push_back(
      "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /health HTTP/1.1\r\nHost: h\r\n" + key + "\r\n"
      "PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\n" + key + "Content-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body +
      "PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\n" + key + "Transfer-Encoding: chunked\r\n\r\n" +
      http_test::chunkedBody(body, 4).substr(0, http_test::chunkedBody(body, 4).size() - 2) + "X-Trailer: t\r\n\r\n"
      "GET /api/games/some%20game?x=1&y=%2F HTTP/1.1\r\nHost: h\r\n" + key + "\r\n"
      "DELETE /api/transcribe/model/ggml-base.en HTTP/1.1\r\nHost: h\r\n" + key + "\r\n"
      "OPTIONS /api/status HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /ping HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip\r\n\r\n");
  seeds.push_back("PUT /api/hotkeys HTTP/1.1\r\nHost: h\r\n" + key + "Expect: 100-continue\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  seeds.push_back("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n" + key + "\r\nGET /ping HTTP/1.0\r\n\r\n");
  seeds.push_back("POST /auth/token HTTP/1.1\r\nHost: h\r\n" + key + "\r\n{\"token\":\"a.b.c\"}");
  seeds.push_back("POST /api/encoders/select HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + key +
                  "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"id\":[[[]]]}");

  size_t index = 0;
  for (std::string& seed : seeds) {
    if (seed.size() > kLongest - 1) seed.resize(kLongest - 1);
    for (const char split : {'\0', '\7'}) {
      char name[32];
      std::snprintf(name, sizeof(name), "seed-%03zu-%d", index, split);
      std::ofstream out(folder / name, std::ios::binary);
      out << split << seed;
    }
    ++index;
  }
  std::printf("%zu seeds in %s\n", 2 * seeds.size(), folder.c_str());
  return 0;
}
