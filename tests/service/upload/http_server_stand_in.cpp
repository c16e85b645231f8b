// The hook tests need an HttpServer only for its hook members. Until the
// server's implementation is part of the tree, its constructor and destructor
// come from here (tests/service/upload/CMakeLists.txt adds this file only
// while the HTTP unit is header-only).
#include <httplib.h>

#include "service/http/http_server.h"

namespace corvanta::service {

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() = default;

}  // namespace corvanta::service
