// The local API server: the routes it is given, served on 127.0.0.1 (and
// [::1] at the same port, where the machine has an IPv6 loopback) by
// HttpTransport (each request read once by Boost.Beast's parser and handed
// to the handlers as our own HttpRequest and HttpResponse), and the hook
// members through which the handlers reach the rest of the service.
//
// Threads: the constructor, start, stop and the destructor run on the service
// host's thread; handlers (and through them every hook) run on the server's
// worker pool, several at once; the authentication of a request whose client
// waits for "100 Continue" runs on the transport's event threads. Hooks and
// sessionSecret are written only before start() and only read afterwards,
// so they need no lock; every installed hook must itself be safe to call
// from several threads at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/http/hook_records.h"
#include "service/http/http_answer.h"
#include "service/http/http_auth.h"
#include "service/http/http_message.h"
#include "service/http/route.h"
#include "service/http/route_pattern.h"
#include "service/recording/recorder_error.h"

namespace corvanta::service {

namespace api {
struct LifecycleRoutes;
}  // namespace api

class HttpTransport;

class HttpServer {
 public:
  struct OverlayGameSnapshot {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint64_t windowId = 0;
    bool focused = false;
    bool overlaysEnabled = true;
  };

  // A result with ok false makes the route reject the update with `status`.
  struct MicConfigSetResult {
    bool ok = true;
    std::string reason;
    std::string message;
    int32_t status = 200;
  };

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The routes to serve, in registration order (the API's route table).
  // Read by the first start; a server without routes answers 404.
  void setRoutes(std::span<const Route> table);
  // Binds 127.0.0.1:port and [::1] at the same port, then starts the listen
  // thread; false when already running or when either address cannot be
  // bound (a port the system chooses is one free on both). A machine
  // without an IPv6 loopback is served on 127.0.0.1 alone. Returns once it
  // listens.
  bool start(int port);
  // After start: whether [::1] is served too; else, or after a failed
  // start, one line that says why.
  bool servesIpv6() const { return ipv6Served; }
  const std::string& listenNote() const { return listenWhy; }
  // Stops accepting, answers the requests already accepted (503 for those it
  // can no longer serve in time), closes the rest, joins. Never call from a
  // handler of this server.
  void stop();
  void setConfigUpdateCallback(std::function<void()> callback);

  IHttpAuthPolicy& authPolicy();
  bool requireHttpAuth(HttpAuthRequirement requirement, const HttpRequest& request, HttpResponse& response);
  bool requireSessionSecret(const HttpRequest& request, HttpResponse& response);
  bool requireAuth(const HttpRequest& request, HttpResponse& response);

  // The port actually bound (useful when start was given 0). 0 when not serving.
  int boundPort() const;

  // One request through the routes, as a worker runs it (the fuzzer runs
  // requests this way, without sockets): true when a route handled it. The
  // routes are compiled at the first start or call. Not while another
  // thread starts the server.
  bool serve(HttpRequest& request, HttpResponse& response);
  // The headers every answer carries.
  static const HeaderList& answerHeaders();
  // Whether an X-Api-Key value is the session secret, compared in constant
  // time (a request that carries it draws on the byte budget's reserve, and
  // its connection is spared at the connection cap).
  bool isSessionSecret(std::string_view key) const;
  // Before a body with a content coding is read: whether the request has
  // passed authentication (the session secret, as the switches that relax
  // it allow), else its answer. Nobody else's body is decoded.
  bool mayDecode(HttpRequest& head, HttpResponse& refusal);

 private:
  struct CompiledRoute {
    RoutePattern pattern;
    HttpAuthRequirement requirement;
    RouteHandler handler;
  };

  void setupRoutes();
  void serverThread();
  // The routes of the request's method, in registration order (HEAD runs
  // GET's); true when one matched the whole path and handled it.
  bool route(HttpRequest& request, HttpResponse& response);
  const std::vector<CompiledRoute>* routesOf(const std::string& method) const;
  const CompiledRoute* routeFor(HttpRequest& request) const;
  // Before a body its client waits to send: whether the request's route
  // lets it in (the route's own authentication), else its answer.
  bool mayContinue(HttpRequest& head, HttpResponse& refusal);

  std::unique_ptr<HttpTransport> server;
  std::span<const Route> routes;
  std::vector<CompiledRoute> getRoutes, postRoutes, putRoutes, deleteRoutes;
  std::unique_ptr<std::thread> listenThread;
  std::atomic<bool> running{false};
  int port = 8080;
  bool ipv6Served = false;
  std::string listenWhy;

 public:
  std::function<void()> configUpdateCallback;                         // 1
  std::function<bool()> authenticatedProvider;                        // 2

 private:
  std::shared_ptr<IHttpAuthPolicy> cachedAuthPolicy;

 public:
  std::function<bool(const std::string& token)> authUpdateHandler;    // 3
  std::function<bool()> gamesRefreshCallback;                         // 4
  std::function<void()> monitorRescanCallback;                        // 5
  std::function<bool(const std::vector<MonitoredGame>& targets, std::string& error)> monitorTargetUpdateHandler;  // 6
  std::function<bool(const std::string& gameStoreId, std::string& error)> monitorSelectionUpdateHandler;          // 7
  std::function<bool(const std::vector<StoreInstallRoot>& roots, std::string& error)> storeRootsUpdateHandler;    // 8
  std::function<bool()> overlayToggleCallback;                        // 9
  std::function<bool(bool enabled)> statsOverlayCallback;             // 10
  std::function<void(std::map<std::string, std::wstring> labels)> preflightLabelsSink;  // 11
  std::function<DebugToastResult()> debugToastCallback;               // 12
  std::function<std::string(int type)> debugOverlayCycleCallback;     // 13
  std::function<std::optional<RecorderError>()> recordStartHandler;  // 14
  std::function<bool(std::string& reason)> recordStopHandler;         // 15
  std::function<bool(std::string& reason)> recordPauseHandler;        // 16
  std::function<bool(std::string& reason)> recordResumeHandler;       // 17
  std::function<bool(const std::string& lobbyId, const std::string& lobbyCode, const std::string& gameSlug,
                     const std::string& questId)>
      lobbySetHandler;                                                // 18
  std::function<void()> lobbyClearHandler;                            // 19
  std::function<nlohmann::json()> lobbyStatusProvider;                // 20

  std::string sessionSecret;  // empty: not configured

 private:
  std::atomic<bool> shutdownRequested{false};
  std::chrono::steady_clock::time_point startTime;
  std::atomic<std::chrono::steady_clock::time_point> lastLivenessTime;

 public:
  std::function<std::vector<MonitoredGame>()> gamesProvider;          // 21
  std::function<std::vector<MonitoredGame>()> monitorTargetProvider;  // 22
  std::function<RecorderStatus()> recorderStatusProvider;             // 23
  std::function<PingSnapshot()> pingSnapshotProvider;                 // 24
  std::function<MicStateSnapshot()> micStateProvider;                 // 25
  std::function<OverlayGameSnapshot()> overlayGameSnapshotProvider;   // 26
  std::function<UploaderStatus()> uploaderStatusProvider;             // 27
  std::function<nlohmann::json()> uploaderHistoryProvider;            // 28
  // `outcome`: members the answer carries besides its own (the scan's count).
  std::function<bool(const std::string& action, std::string& error, nlohmann::json& outcome)>
      uploaderActionHandler;                                          // 29
  std::function<bool(const std::string& sessionId, int& count, std::string& error)> uploaderReleaseHandler;  // 30
  std::function<bool(const std::string& sessionId, int& count, std::string& error)> pauseSessionHandler;     // 31
  std::function<bool(const std::string& sessionId, int& count, std::string& error)> resumeSessionHandler;    // 32
  std::function<bool()> autoUploadProvider;                           // 33
  std::function<bool(bool enabled, std::string& error)> autoUploadUpdateHandler;  // 34
  std::function<UploaderConfig()> uploaderConfigProvider;             // 35
  std::function<void(const UploaderConfig& config)> uploaderConfigUpdateHandler;  // 36
  std::function<HotkeySettings()> hotkeySettingsProvider;             // 37
  std::function<bool(const HotkeySettings& settings, std::string& error)> hotkeySettingsUpdateHandler;  // 38
  std::function<RecorderWarningSettings()> warningSettingsProvider;   // 39
  std::function<bool(const RecorderWarningSettings& settings, std::string& error)> warningSettingsUpdateHandler;  // 40
  std::function<bool(const std::vector<SettingsEnforcementTarget>& targets, std::string& message)>
      settingsEnforcementSyncHandler;                                 // 41
  std::function<bool(const std::string& gameStoreId, std::string& error)> settingsEnforcementApplyHandler;    // 42
  std::function<bool(const std::string& gameStoreId, std::string& error)> settingsEnforcementRestoreHandler;  // 43
  std::function<nlohmann::json(const std::string& gameStoreId)> settingsEnforcementStatusProvider;           // 44
  std::function<nlohmann::json()> preprocessorConfigProvider;         // 45
  std::function<void(const nlohmann::json& config)> preprocessorConfigUpdateHandler;  // 46
  std::function<nlohmann::json()> audioDevicesProvider;               // 47
  std::function<nlohmann::json()> micConfigProvider;                  // 48
  std::function<MicConfigSetResult(const nlohmann::json& patch)> micConfigUpdateHandler;  // 49
  std::function<nlohmann::json()> pttConfigProvider;                  // 50
  std::function<nlohmann::json(const nlohmann::json& config)> pttConfigUpdateHandler;  // 51
  std::function<nlohmann::json()> micMeterProvider;                   // 52
  std::function<bool(int seconds, std::string& path, std::string& error)> micTestHandler;  // 53
  std::function<void()> micTestStopCallback;                          // 54
  std::function<nlohmann::json()> transcribePlannerProvider;          // 55
  std::function<nlohmann::json()> transcribeModelsProvider;           // 56
  std::function<bool(const std::string& modelId, std::string& enqueueResult, std::string& error)>
      transcribeDownloadHandler;                                      // 57
  std::function<bool(const std::string& modelId, std::string& error)> transcribeDeleteHandler;  // 58
  std::function<nlohmann::json()> transcribeModelsPathProvider;       // 59
  std::function<bool(const std::string& path, bool moveExisting, nlohmann::json& outcome, std::string& error)>
      transcribeModelsPathUpdateHandler;                              // 60
  std::function<nlohmann::json()> privacyGateProvider;                // 61
  std::function<nlohmann::json()> transcriptionJobsProvider;          // 62
  std::function<bool(const std::string& sessionId, std::string& jobId, std::string& error, std::string& code,
                     std::string& modelId)>
      onDemandTranscriptionHandler;                                   // 63
  std::function<bool(const std::string& path, const std::string& language, nlohmann::json& transcript,
                     std::string& code, std::string& error)>
      fileTranscriptionHandler;                                       // 64
  std::function<std::string()> transcriptionLanguageProvider;         // 65
  std::function<bool(const std::string& language, std::string& error)> transcriptionLanguageUpdateHandler;  // 66
  std::function<std::wstring()> recordingsPathProvider;               // 67
  std::function<bool(const std::wstring& path, std::string& error)> recordingsPathUpdateHandler;  // 68
  std::function<bool(const std::string& recordingSession, const std::string& sessionDbId, bool filesOnly,
                     const std::string& gameName, std::string& error)>
      localDeleteHandler;                                             // 69
  std::function<ConnectionHealthSnapshot()> connectionHealthProvider; // 70
  std::function<void()> shutdownCallback;                             // 71
  std::function<EnvReport()> environmentCheckProvider;                // 72
  std::function<std::optional<HealthProblem>()> healthProblemProvider;  // 73

 private:
  // The lifecycle routes read and stamp the server's own clocks and flags.
  friend struct api::LifecycleRoutes;

  std::atomic<int64_t> lastPingMs{0};     // steady-clock ms of the last answered GET /ping
  std::atomic<int> boundPortNumber{0};
  bool routesRegistered = false;          // start after stop keeps the first table
};

}  // namespace corvanta::service
