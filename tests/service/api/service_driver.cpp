// corvanta-core's service mode with the uploader on a cloud API named on the
// command line, so that a test can run the whole service against local
// stand-ins of the cloud API and the object store. Otherwise it starts as
// the service mode does: the single-instance lock, and the port from
// CORVANTA_HTTP_PORT (0 or unset: the system's choice, named in the log's
// listening line).
//
// service_driver <api endpoint>

#include <cstdio>
#include <cstdlib>

#include "service/host/http_service.h"
#include "util/logger.h"
#include "util/single_instance_manager.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: service_driver <api endpoint>\n");
    return 2;
  }
  util::Logger& logger = util::Logger::getInstance();
  logger.log(util::LogLevel::INFO, "corvanta-core (Linux) starting", __FILE__, __LINE__);
  if (!util::SingleInstanceManager::getInstance().acquireLock()) return 1;
  const char* port = std::getenv("CORVANTA_HTTP_PORT");
  return corvanta::service::run_http_service(port != nullptr ? std::atoi(port) : 0, argv[1]);
}
