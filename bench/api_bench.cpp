// The API server under load, beside a bare cpp-httplib server: starts our
// HttpServer (a session secret, signed in, one hook: an upload history of
// 1 MB for the clients that never read) and a bare server whose /ping and
// /health answer the same status and bytes as ours, each on a free loopback
// port, prints "ours <port>" and "bare <port>", and serves until stdin
// closes. bench/api drives both with wrk and api_stress.

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <httplib.h>

#include "service/api/route_table.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"

int main() {
  const std::string secret = "bench-secret";
  corvanta::service::HttpServer ours;
  ours.setRoutes(corvanta::service::routeTable());
  ours.sessionSecret = secret;
  ours.authenticatedProvider = [] { return corvanta::service::TokenStore::instance().hasValidToken(); };
  // A sign-in that lasts until 2100 (the signature is never checked).
  corvanta::service::TokenStore::instance().setToken(
      "eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.eyJzdWIiOiJiZW5jaCIsImV4cCI6NDEwMjQ0NDgwMH0.c2ln");
  const nlohmann::json history = {{"history", std::string(1000000, 'h')}};
  ours.uploaderHistoryProvider = [&history] { return history; };
  if (!ours.start(0)) {
    std::fprintf(stderr, "api_bench: our server did not start\n");
    return 1;
  }

  // What ours answers: /health as it is now, /ping as it is under load (all
  // but one request a second are refused by its rate limit).
  httplib::Client client("127.0.0.1", ours.boundPort());
  auto health = client.Get("/health", {{"X-Api-Key", secret}});
  client.Get("/ping");
  auto ping = client.Get("/ping");
  if (!health || !ping) {
    std::fprintf(stderr, "api_bench: our server did not answer\n");
    return 1;
  }
  const int healthStatus = health->status;
  const std::string healthBody = health->body;
  const int pingStatus = ping->status;
  const std::string pingBody = ping->body;

  // The same transport settings and headers as ours: only the route table,
  // the authentication and the handlers differ.
  httplib::Server bare;
  bare.set_keep_alive_max_count(100);
  bare.set_tcp_nodelay(true);
  bare.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                            {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
                            {"Access-Control-Allow-Headers", "Authorization, Content-Type, X-Api-Key"}});
  bare.Get("/ping", [&](const httplib::Request&, httplib::Response& res) {
    res.status = pingStatus;
    res.set_content(pingBody, "application/json");
  });
  bare.Get("/health", [&](const httplib::Request&, httplib::Response& res) {
    res.status = healthStatus;
    res.set_content(healthBody, "application/json");
  });
  const int barePort = bare.bind_to_any_port("127.0.0.1");
  if (barePort <= 0) {
    std::fprintf(stderr, "api_bench: the bare server did not start\n");
    return 1;
  }
  std::thread bareThread([&] { bare.listen_after_bind(); });
  while (!bare.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::printf("ours %d\nbare %d\nping %d %s\nhealth %d %s\n", ours.boundPort(), barePort, pingStatus, pingBody.c_str(),
              healthStatus, healthBody.c_str());
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
  }
  bare.stop();
  bareThread.join();
  ours.stop();
  return 0;
}
