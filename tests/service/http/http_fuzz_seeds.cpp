// Writes a fuzzer's first inputs into a folder, one file each.
// For the request fuzzer: the framing and limit cases of the HTTP tests,
// bodies in every coding the server undoes (stacked too) and small
// decompression bombs, pipelined requests of every framing, "Expect:
// 100-continue", HTTP/1.0, a request without a length, targets with more
// than one "?", and a request with a body for every route that takes one,
// each with the fuzzer's key. Each comes whole and again split in pieces of
// 7 bytes (the first byte of a file).
// For the transport fuzzer, scripts (transport_script.h): each request
// seed sent by one client, and clients that crowd the server: bodies that
// wait for the budget beside keyed requests, more clients than the cap,
// pipelines, answers left unread, resets and half-closes mid-request.
//   http_fuzz_seeds request|transport <folder> <key>

#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "raw_connection.h"
#include "request_cases.h"
#include "service/api/route_table.h"
#include "support/hostile_http.h"
#include "transport_script.h"

namespace {

// Seeds past this are cut: the fuzzer's inputs are no longer.
constexpr size_t kLongest = 70000;

std::string zlibbed(const std::string& data, int windowBits) {
  return corvanta_test::zlibCompressed(data, windowBits);
}

std::string brotli(const std::string& data) { return corvanta_test::brotliCompressed(data, 5); }

// The request seeds, with the key `secret`.
std::vector<std::string> requestSeeds(const std::string& secret) {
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
  seeds.push_back("POST /auth/token HTTP/1.1\r\nHost: h\r\n" + key + "Content-Length: 17\r\n\r\n{\"token\":\"a.b.c\"}");
  seeds.push_back("POST /api/encoders/select HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + key +
                  "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"id\":[[[]]]}");
  seeds.push_back("POST /api/record/stop HTTP/1.1\r\nHost: h\r\n" + key + "\r\nGET /health HTTP/1.1\r\nHost: h\r\n" +
                  key + "\r\n");
  seeds.push_back("GET /api/settings-enforcement/status?game_store_id=a?b HTTP/1.1\r\nHost: h\r\n" + key +
                  "\r\nGET ?/health HTTP/1.1\r\nHost: h\r\n" + key + "\r\n");

  // Every route that takes a body, with one that sets something and one
  // that reads it back: what a request stores reaches the next's answer.
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"/api/monitor/targets",
       R"({"targets":[{"name":"Game","exe":"game.exe","slug":"game","gameStoreId":"g1","igdbId":7,)"
       R"("cmdlineContainsAny":["-x"]}]})"},
      {"/api/monitor/selection", R"({"selectedGameStoreId":"g1"})"},
      {"/api/monitor/store-roots", R"({"roots":[{"store":"steam","path":"C:\Games\"}]})"},
      {"/api/settings-enforcement/sync-targets",
       R"({"targets":[{"gameStoreId":"g1","igdbId":7,"slug":"game","exeName":"game.exe",)"
       R"("settingsEnforcement":{"rules":[]},"runtimeTokens":{"a":"b"}}]})"},
      {"/api/settings-enforcement/apply", R"({"game_store_id":"g1"})"},
      {"/api/overlay/stats", R"({"enabled":true})"},
      {"/api/overlay/preflight-labels", R"({"labels":{"a":"b"}})"},
      {"/api/recordings/path", R"({"path":"/home/user/Videos"})"},
      {"/api/recordings/delete", R"({"recording_session":"s","session_db_id":"1","files_only":true})"},
      {"/api/settings", R"({"hotkeys":{"mute_mic":"F9"},"warnings":{"idle_recording_reminder_enabled":false}})"},
      {"/api/hotkeys", R"({"mute_mic":"F9"})"},
      {"/api/settings/audio-cues", R"({"audio_cues_enabled":false})"},
      {"/api/uploader/config", R"({"maxBandwidthBps":1000,"maxRetries":2})"},
      {"/api/preprocessor/config", R"({"denoise":true})"},
      {"/api/audio/mic-config", R"({"enabled":true,"muted":false,"deviceId":"default"})"},
      {"/api/ptt", R"({"enabled":true,"key":"F10"})"},
      {"/api/audio/mic-test", R"({"seconds":3})"},
      {"/api/transcribe/run", R"({"sessionId":"s1"})"},
      {"/api/transcribe/file", R"({"path":"/tmp/a.wav","language":"de"})"},
      {"/api/transcribe/download", R"({"modelId":"ggml-base.en"})"},
      {"/api/transcribe/models-path", R"({"path":"/tmp/models","moveExisting":true})"},
      {"/api/uploader/action", R"({"action":"pause"})"},
      {"/api/uploader/release", R"({"sessionId":"s1"})"},
      {"/api/uploader/auto", R"({"enabled":false})"},
      {"/api/auth", R"({"access_token":"a.b.c"})"},
      {"/api/lobby/set", R"({"lobby_id":"l","lobby_code":"c","game_slug":"game","quest_id":"q"})"},
      {"/api/debug/overlay/cycle", R"({"type":2})"},
      {"/api/sound-cues", R"({"event":"start","sound_key":"chime"})"},
  };
  std::string stored;
  for (const auto& route : corvanta::service::routeTable()) {
    const std::string method = route.method;
    if (method != "POST" && method != "PUT") continue;
    std::string body = "{}";
    for (const auto& [path, listed] : bodies) {
      if (path == route.pattern) body = listed;
    }
    stored += method + " " + route.pattern + " HTTP/1.1\r\nHost: h\r\n" + key +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  for (const char* read : {"/api/games", "/api/status", "/api/recorder/status", "/api/settings-enforcement/status?"
                                                                                 "game_store_id=g1",
                           "/api/audio/mic-config", "/api/lobby/status", "/api/uploader/history"}) {
    stored += std::string("GET ") + read + " HTTP/1.1\r\nHost: h\r\n" + key + "\r\n";
  }
  seeds.push_back(stored);
  return seeds;
}

// Transport scripts, with the key `secret`.
std::vector<std::string> transportSeeds(const std::string& secret) {
  using namespace http_test::transport_script;
  std::vector<std::string> seeds;
  for (const std::string& request : requestSeeds(secret)) {
    seeds.push_back(Writer().send(0, request).read(0).bytes());
  }
  // Bodies that wait for the budget beside requests with the key.
  seeds.push_back(Writer()
                      .request(0, BodyThatWaits).request(1, BodyThatWaits).request(2, BodyThatWaits)
                      .pause(10).request(3, KeyedGet).request(4, KeyedLargeHead).request(5, KeyedLargeBody)
                      .send(5, std::string(20000, ' ')).pause(10).read(3).read(4).read(5)
                      .send(0, std::string(30000, 'b')).read(0).read(1).bytes());
  // More clients than the cap, some with heads they never end, one with
  // the key that comes in pieces.
  Writer crowd;
  crowd.send(11, "GET /a HTTP/1.1\r\nX-Api-Key: " + secret + "\r\n");
  for (size_t c = 0; c < 11; ++c) {
    if (c % 2 == 0) {
      crowd.request(c, Get).read(c);
    } else {
      crowd.send(c, "GET /a HTTP/1.1\r\nHost: h\r\n");
    }
  }
  crowd.pause(5).send(11, "Host: h\r\n\r\n").read(11).request(0, KeyedGet).read(0);
  seeds.push_back(crowd.bytes());
  // A pipeline on a kept-alive connection, and one cut off mid-way.
  seeds.push_back(Writer()
                      .request(0, KeyedGet).request(0, Get).request(0, KeyedSmallBody).request(0, Chunked)
                      .request(0, PostWithoutLength).request(0, Throws).request(0, GetThenClose).read(0)
                      .request(1, Http10KeepAlive).request(1, Get).read(1)
                      .request(2, ChunksToFollow).send(2, "5\r\nhel").reset(2).bytes());
  // "100 Continue", then the body; a decompression bomb without the key
  // and with it; a coded body beside a pipeline.
  seeds.push_back(Writer()
                      .request(0, KeyedExpect).read(0).send(0, "abcd").read(0)
                      .request(1, GzipBomb).read(1).request(2, KeyedGzipBomb).read(2)
                      .request(3, KeyedGzip).request(3, KeyedGet).read(3).bytes());
  // Large answers left unread, then a newcomer with the key.
  Writer unread;
  for (size_t c = 0; c < 4; ++c) unread.request(c, KeyedBigAnswer).request(c, KeyedBigAnswer).request(c, KeyedGet);
  unread.pause(10).request(4, KeyedGet).read(4).read(0).halfClose(1).close(2).reset(3);
  seeds.push_back(unread.bytes());
  // The server stopped while requests are in line, at a worker, half sent
  // and answered but unread.
  seeds.push_back(Writer(true)
                      .request(0, BodyThatWaits).request(1, BodyThatWaits).request(2, BodyThatWaits)
                      .request(3, KeyedBigAnswer).request(3, KeyedBigAnswer).request(4, KeyedHeadCutShort)
                      .request(5, KeyedGet).read(5).request(5, Get).connect(6).bytes());
  seeds.push_back(Writer(true).send(0, "GET /a HTTP/1.1\r\nHost: h\r\n").request(1, ChunksToFollow).bytes());
  // Heads and bodies cut short by a reset or a half-close.
  seeds.push_back(Writer()
                      .request(0, KeyedHeadCutShort).reset(0).request(1, KeyedLargeBody).send(1, "{")
                      .halfClose(1).read(1).request(2, NotHttp).read(2).request(3, BlankLines).request(3, Get)
                      .read(3).bytes());
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc == 4 ? argv[1] : "";
  if (kind != "request" && kind != "transport") {
    std::fprintf(stderr, "usage: http_fuzz_seeds request|transport <folder> <key>\n");
    return 2;
  }
  const std::filesystem::path folder = argv[2];
  const std::string secret = argv[3];
  std::filesystem::create_directories(folder);
  // The request fuzzer takes each whole and in pieces of 7 bytes (its
  // first byte); a script is taken as it is.
  const std::vector<std::string> prefixes =
      kind == "request" ? std::vector<std::string>{std::string(1, '\0'), "\7"} : std::vector<std::string>{""};
  std::vector<std::string> seeds = kind == "request" ? requestSeeds(secret) : transportSeeds(secret);
  size_t written = 0;
  for (size_t index = 0; index < seeds.size(); ++index) {
    for (size_t variant = 0; variant < prefixes.size(); ++variant) {
      std::string seed = prefixes[variant] + seeds[index];
      seed.resize(std::min(seed.size(), kLongest));
      char name[32];
      std::snprintf(name, sizeof(name), "seed-%03zu-%zu", index, variant);
      std::ofstream out(folder / name, std::ios::binary);
      out << seed;
      ++written;
    }
  }
  std::printf("%zu seeds in %s\n", written, folder.c_str());
  return 0;
}
