#pragma once
// The service mode: builds every long-lived component, wires them into the
// HTTP server's hooks, serves the local API on 127.0.0.1 and waits until a
// shutdown is asked for (POST /shutdown, SIGTERM or SIGINT), then stops the
// components in a fixed order.
//
// Threads: run_http_service runs on the main thread and blocks there; the
// hooks it installs run on the server's workers, the shutdown on its own
// thread. The helpers below are stateless apart from the uuid counter.

#include <filesystem>
#include <string>

namespace corvanta::service {

// 0 after an orderly shutdown; 1 when the server cannot listen on
// 127.0.0.1:port (0 lets the system choose a free port).
int run_http_service(int port);
// The same with the uploader on another cloud API than the build's (tests
// run the whole service against a local stand-in).
int run_http_service(int port, const std::string& apiEndpoint);

namespace http_service_detail {

// <home>/Movies/CorvantaCaptures, the home being HOME or, without it, the
// password database's (util::userHomeDirectory); empty when there is none.
std::filesystem::path default_recordings_dir();
// <home>/Library/Application Support/Corvanta (same rule); the state database lives there.
std::filesystem::path app_support_dir();
// A version-4-shaped uuid from the steady clock and a process-wide counter:
// two calls in the same nanosecond still differ.
std::string make_session_uuid();
// "corvanta-YYYYMMDD-HHMMSS.mp4" in local time.
std::string timestamp_name();
std::wstring to_wide(const std::string& utf8);
std::string from_wide(const std::wstring& wide);

}  // namespace http_service_detail

}  // namespace corvanta::service
