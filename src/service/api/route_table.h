// The 82 routes of the local API in registration order, one handler each
// from the route family files beside this one. The service host hands the
// table to its HttpServer (setRoutes) before starting it.
//
// Threads: the table is a constant; read from any thread.
#pragma once

#include <span>

#include "service/http/route.h"

namespace corvanta::service {

std::span<const Route> routeTable();

}  // namespace corvanta::service
