#pragma once
// Stand-ins for every hook of the HTTP server, for the request fuzzer: each
// keeps what a route hands it and gives it back where a route asks (the
// watched games set are the games listed, the microphone patch is the
// configuration read, a path set is the path read), so that whatever a
// request carries goes through the routes' parsing, the hooks and back out
// through the routes' JSON. Nothing reaches a device, a file or the network.
//
// Threads: the hooks may run on several workers at once; one lock guards
// what they keep.

#include "service/http/http_server.h"

namespace http_test {

// Installs the stand-ins on `server` (before it starts or serves) and the
// sign-in test the service host installs (a valid stored token).
void installEchoHooks(corvanta::service::HttpServer& server);
// Forgets what the stand-ins were given (each fuzz input starts afresh).
void resetEchoHooks();

}  // namespace http_test
