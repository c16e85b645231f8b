// Run by auth_switches_test, once per environment: reports how the two
// switches that relax authentication read in this process and what a server
// with and without a session secret answers under them.
//   auth_switch_probe <log directory>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <httplib.h>

#include "service/api/route_table.h"
#include "service/http/http_auth.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "util/logger.h"

namespace {

using namespace corvanta::service;

int status(int port, const std::string& path, const httplib::Headers& headers) {
  httplib::Client client("127.0.0.1", port);
  auto result = client.Get(path, headers);
  return result ? result->status : -1;
}

void startOrDie(HttpServer& server) {
  server.setRoutes(routeTable());
  server.authenticatedProvider = [] { return TokenStore::instance().hasValidToken(); };
  if (!server.start(0)) {
    std::printf("server did not start\n");
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto& logger = util::Logger::getInstance(util::LocalLogOptions{util::LocalLogProduct::CoreService, argv[1]});

  const bool testMode = http_server_detail::isE2eCoreTestModeEnabled();
  const bool insecure = http_server_detail::allowInsecureWithoutSessionSecret();
  std::printf("switches test_mode=%d insecure=%d\n", testMode, insecure);

  const bool relaxed = logRelaxedAuthSwitches();
  std::ifstream file(logger.getLogFilePath());
  std::string line;
  int warnings = 0;
  while (std::getline(file, line)) {
    if (line.find("[WARN]") != std::string::npos && line.find("\"http.auth_relaxed\"") != std::string::npos) {
      ++warnings;
    }
  }
  std::printf("relaxed=%d warn_lines=%d\n", relaxed, warnings);

  {
    HttpServer server;
    server.sessionSecret = "probe-secret";
    startOrDie(server);
    const int port = server.boundPort();
    std::printf("secret health/wrong-key %d\n", status(port, "/health", {{"X-Api-Key", "wrong-secret"}}));
    std::printf("secret hotkeys/key-not-signed-in %d\n", status(port, "/api/hotkeys", {{"X-Api-Key", "probe-secret"}}));
  }
  {
    HttpServer server;
    startOrDie(server);
    const int port = server.boundPort();
    std::printf("no-secret health %d\n", status(port, "/health", {}));
    std::printf("no-secret hotkeys/not-signed-in %d\n", status(port, "/api/hotkeys", {}));
    TokenStore::instance().setToken("opaque-sign-in-token");
    std::printf("no-secret hotkeys/signed-in %d\n", status(port, "/api/hotkeys", {}));
    std::printf("no-secret hw-snapshot %d\n", status(port, "/api/hw/snapshot", {}));
  }

  // Read once per process: changing the environment now changes nothing.
  ::setenv("CORVANTA_E2E_CORE_TEST_MODE", testMode ? "0" : "1", 1);
  ::setenv("CORVANTA_ALLOW_INSECURE_NO_SESSION_SECRET", insecure ? "0" : "1", 1);
  const bool same = http_server_detail::isE2eCoreTestModeEnabled() == testMode &&
                    http_server_detail::allowInsecureWithoutSessionSecret() == insecure;
  std::printf("fixed for the process %s\n", same ? "yes" : "no");
  std::printf("done\n");  // what the process prints while it exits is not the probe's
  std::fflush(stdout);
  return 0;
}
