#include "service/host/http_service.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/encode/encoder_registry.h"
#include "platform/system_audio_primer.h"
#include "platform/termination_signals.h"
#include "service/api/route_table.h"
#include "service/build_config.h"
#include "service/host/env_report.h"
#include "service/host/game_monitor.h"
#include "service/host/recording_hooks.h"
#include "service/host/settings_hooks.h"
#include "service/host/state_store_opener.h"
#include "service/http/http_auth.h"
#include "service/http/http_server.h"
#include "service/http/token_store.h"
#include "service/recording/ptt_monitor.h"
#include "service/recording/recording_session.h"
#include "service/store/sqlite_state.h"
#include "service/upload/corvanta_uploader.h"
#include "service/upload/uploader_http_callbacks.h"
#include "util/fd_io.h"
#include "util/logger.h"
#include "util/thread_guard.h"

namespace corvanta::service {

namespace http_service_detail {

void applyOtelOwnerCredentialsFromTokenStore() {
    const TokenStore& tokens = TokenStore::instance();
    const std::string uid = tokens.userId();
    if (uid.empty()) return;
    const std::string name = tokens.steamUsername();
    util::Logger::getInstance().setOwnerCredentials(name.empty() ? uid : name, uid);
}

namespace {

constexpr const char* kServiceName = "tessarine";
constexpr const char* kServiceVersion = "5.1.0";

std::string installerVersion() {
    const char* value = std::getenv("CORVANTA_INSTALLER_VERSION");
    return value != nullptr && *value != '\0' ? value : kServiceVersion;
}

bool storedTokenValid() { return TokenStore::instance().hasValidToken(); }

// Released once by the first shutdown request, whichever way it comes.
struct MainWait {
    std::mutex mutex;
    std::condition_variable condition;
    bool stopRequested = false;

    void release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopRequested = true;
        }
        condition.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex);
        condition.wait(lock, [this] { return stopRequested; });
    }
};

}  // namespace

}  // namespace http_service_detail

int run_http_service(int port) { return run_http_service(port, build_config::kApiEndpoint); }

int run_http_service(int port, const std::string& apiEndpoint) {
    using namespace http_service_detail;
    util::Logger& logger = util::Logger::getInstance();

    HttpServer server;
    server.setRoutes(routeTable());

    // Log export. The endpoints are build settings (CMake cache), so there
    // is nothing to hide in the binary beyond what the build was given.
    logger.setOtelAuthorization(
        [] { return storedTokenValid() ? TokenStore::instance().getToken() : std::string(); },
        build_config::kTelemetryEndpoint);
    logger.setOtelEndpoint(build_config::kTelemetryEndpoint);
    logger.setServiceInfo(kServiceName, kServiceVersion);
    logger.setReleaseMetadata("test", installerVersion());

    const char* secret = std::getenv("CORVANTA_SESSION_SECRET");
    if (secret != nullptr && *secret != '\0') {
        server.sessionSecret = secret;
    } else {
        CORVANTA_LOG(util::LogLevel::ERROR,
                "mac-service: CORVANTA_SESSION_SECRET not set \u2014 session-secret endpoints will reject. UI "
                "normally injects it.");
    }
    const bool relaxed = logRelaxedAuthSwitches();
    if (server.sessionSecret.empty() && !relaxed) {
        // A user at a terminal (a mistyped argument to scripts/run.sh, which
        // makes a secret only without arguments) would otherwise see only
        // the listening line, and then a refusal for every call.
        std::fprintf(stderr,
                     "corvanta-core: CORVANTA_SESSION_SECRET is not set, so every request but GET /ping will be "
                     "refused (503 SESSION_SECRET_NOT_CONFIGURED); set it to the key callers send in X-Api-Key "
                     "(export CORVANTA_SESSION_SECRET=...) and start again, or start scripts/run.sh without "
                     "arguments, which makes one\n");
    }

    auto session = std::make_shared<RecordingSession>();
    auto monitor = std::make_shared<GameMonitor>();
    // While a watched game runs, its output renders in small blocks, so a
    // recording hears it from the first frame.
    auto primer = std::make_shared<platform::SystemAudioPrimer>();
    monitor->setRunningListener([primer](bool running) {
        if (running)
            primer->prime();
        else
            primer->release();
    });
    // Detection runs on the monitor's own thread: no request waits on the X server for it.
    monitor->watch();
    auto settings = std::make_shared<SharedSettings>();
    settings->recordingsDir = default_recordings_dir().string();

    auto state = std::make_shared<corvanta::SQLiteState>();
    // Declared after the store, so that on every way out of this function
    // the uploader stops before the store goes; the hooks hold it weakly.
    auto uploader = std::make_shared<CorvantaUploader>(tokenStoreCredentials());
    const std::weak_ptr<CorvantaUploader> weakUploader = uploader;
    // The store's folder holds what this user recorded: theirs alone. A
    // failure here shows as the store's own.
    const std::filesystem::path supportDir = app_support_dir();
    std::string error;
    if (!supportDir.empty()) util::createDirectories(supportDir, error);
    error.clear();
    // A store that does not open now (another program holds it locked, its
    // disk is full) is tried again in the background; the environment check
    // and /health say so meanwhile. Declared after the uploader: its tries
    // end before the uploader or the store goes.
    const auto opener = supportDir.empty()
                            ? std::make_shared<StateStoreOpener>(state, std::filesystem::path(),
                                                                 "cannot find this user's home folder")
                            : std::make_shared<StateStoreOpener>(state, supportDir / "upload_state.db");
    auto startUploader = [uploader, state, apiEndpoint] {
        std::string err;
        const S3Config s3{apiEndpoint};
        if (s3.apiEndpoint.empty() || !uploader->initialize(s3, *state, err)) {
            CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: uploader init failed: " + err);
        } else if (!uploader->start(err)) {
            CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: uploader start failed: " + err);
        }
    };
    if (opener->openNow()) startUploader();

    PttMonitor::Hooks pttHooks;
    pttHooks.onPressedChanged = [session](bool pressed) { session->ptt_pressed.store(pressed); };
    pttHooks.onEnabledChanged = [session](bool enabled) { session->ptt_enabled.store(enabled); };
    pttHooks.gate = [session] { return session->is_recording(); };
    auto ptt = std::make_shared<PttMonitor>(std::move(pttHooks));
    ptt->start();
    const StoredPttConfig storedPtt = storedPttConfig(state.get());
    ptt->setConfig(storedPtt.enabled, storedPtt.key);
    // Whether the API set push-to-talk before a late store opened: then that
    // choice stands (and is stored), not the one the last run stored.
    struct PttChoice {
        std::mutex mutex;
        bool madeThisRun = false;
    };
    auto pttChoice = std::make_shared<PttChoice>();

    // Shared: the thread that POST /shutdown starts holds its own copy of the hook.
    auto mainWait = std::make_shared<MainWait>();

    server.authenticatedProvider = storedTokenValid;
    server.authUpdateHandler = [weakUploader](const std::string& token) {
        TokenStore::instance().setToken(token);
        applyOtelOwnerCredentialsFromTokenStore();
        // A look refused while nobody was signed in waits long: the
        // recordings it held back go now, as after a stop.
        if (auto u = weakUploader.lock()) u->wakeUp();
        return true;
    };
    applyOtelOwnerCredentialsFromTokenStore();

    RecordingHooks::Deps recordingDeps;
    recordingDeps.session = session;
    recordingDeps.monitor = monitor;
    recordingDeps.state = state;
    recordingDeps.settings = settings;
    recordingDeps.ownerId = [] { return TokenStore::instance().userId(); };
    recordingDeps.windows = systemWindowQueries();
    recordingDeps.availableSpace = systemEnvProbes().availableSpace;
    recordingDeps.wakeUploader = [weakUploader] {
        if (auto u = weakUploader.lock()) u->wakeUp();
    };
    // The uploader holds back while a recording runs (its pauseWhileRecording setting).
    recordingDeps.recordingActive = [weakUploader](bool active) {
        if (auto u = weakUploader.lock()) u->setRecordingActive(active);
    };
    // Where recordings went is remembered beside the store: a folder set
    // through the API, or one a recording's folder was renamed to, is looked
    // in at the next start too.
    if (!supportDir.empty()) recordingDeps.foldersFile = supportDir / "recording_folders.json";
    auto recording = std::make_shared<RecordingHooks>(std::move(recordingDeps));
    installRecordingHooks(server, recording);
    registerUploaderHttpCallbacks(server, *state, storedTokenValid,
                                  [weakUploader] { return weakUploader.lock().get(); });
    // The uploader's scan also finds recordings that were never registered
    // (a kill before the stop, a store that refused them) and follows those
    // the user moved, on a thread of its own: the answer comes at once,
    // whatever the folders hold, and the uploader's status tells what the
    // look did once it is done.
    server.uploaderActionHandler = [action = server.uploaderActionHandler, recording, settings](
                                       const std::string& name, std::string& error, nlohmann::json& outcome) {
        const bool ok = action(name, error, outcome);
        if (!ok || name != "scan") return ok;
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
            folder = settings->recordingsDir;
        }
        recording->lookInBackground(folder);
        outcome["looking"] = true;
        return true;
    };
    server.uploaderStatusProvider = [status = server.uploaderStatusProvider, recording] {
        UploaderStatus out = status ? status() : UploaderStatus{};
        const RecordingHooks::LookState look = recording->lookState();
        out.scan.looking = look.looking;
        if (look.last) {
            out.scan.done = true;
            out.scan.registered = look.last->registered;
            out.scan.moved = look.last->moved;
            out.scan.withdrawn = look.last->withdrawn;
            out.scan.replaced = look.last->replaced;
            out.scan.removed = look.last->removed;
            out.scan.skipped = look.last->skipped;
            out.scan.error = look.last->error;
        }
        return out;
    };
    installGameMonitorHooks(server, monitor);
    SettingsHookDeps settingsDeps;
    settingsDeps.settings = settings;
    settingsDeps.ptt = ptt;
    settingsDeps.state = state;
    settingsDeps.micConfigChanged = [recording] { recording->applyMicSettings(); };
    installSettingsHooks(server, settingsDeps);
    server.pttConfigUpdateHandler = [update = server.pttConfigUpdateHandler, pttChoice](const nlohmann::json& body) {
        std::lock_guard<std::mutex> lock(pttChoice->mutex);
        pttChoice->madeThisRun = true;
        return update(body);
    };

    server.environmentCheckProvider = [settings, state, opener] {
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
            folder = settings->recordingsDir;
        }
        EnvReport report = build_env_report(folder);
        add_storage_blockers(report, folder, state->isInitialized(), opener->error());
        return report;
    };
    server.healthProblemProvider = [state, opener]() -> std::optional<HealthProblem> {
        if (state->isInitialized()) return std::nullopt;
        return HealthProblem{"STATE_STORE_UNAVAILABLE", "the state store is not open (" + opener->error() +
                                                            "); recordings are kept and registered once it opens"};
    };
    // Once a store that did not open at start-up opens: what waited for it,
    // and every recording made meanwhile.
    opener->keepTrying([startUploader, ptt, pttChoice, state, recording, settings] {
        startUploader();
        {
            std::lock_guard<std::mutex> lock(pttChoice->mutex);
            if (pttChoice->madeThisRun) {
                applyPttConfig(*ptt, state.get(), pttConfigJson(*ptt));
            } else {
                const StoredPttConfig stored = storedPttConfig(state.get());
                ptt->setConfig(stored.enabled, stored.key);
            }
        }
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
            folder = settings->recordingsDir;
        }
        const RecordingHooks::LeftBehind found = recording->registerLeftBehind(folder);
        CORVANTA_LOG(util::LogLevel::INFO, "mac-service: registered " + std::to_string(found.registered) +
                                               " recording(s) left unregistered while the state store was not open");
        if (!found.error.empty())
            CORVANTA_LOG(util::LogLevel::WARN, "mac-service: recordings left behind not registered: " + found.error);
    });

    // POST /shutdown, SIGTERM and SIGINT all end the same way: a running
    // recording is finished and registered, then the main thread stops the rest.
    // It runs on the shutdown thread or the signal watcher: nothing may escape,
    // and the main thread is released whatever the stop did.
    auto shutdown = [recording, mainWait] {
        try {
            recording->stopForShutdown();
        } catch (const std::exception& e) {
            CORVANTA_LOG(util::LogLevel::ERROR, std::string("mac-service: stop at shutdown failed: ") + e.what());
        }
        mainWait->release();
    };
    server.shutdownCallback = shutdown;

    app::encode::register_builtin_video_encoders();

    platform::TerminationSignals signals([&shutdown](int signal) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-service: signal " + std::to_string(signal) + ", shutting down");
        shutdown();
    });
    if (!signals.start(error)) CORVANTA_LOG(util::LogLevel::WARN, "mac-service: signals not watched: " + error);

    if (!server.start(port)) {
        CORVANTA_LOG(util::LogLevel::ERROR, "mac-service: HttpServer failed to start on 127.0.0.1:" +
                                                std::to_string(port) + ": " + server.listenNote());
        return 1;
    }
    const std::string bound = std::to_string(server.boundPort());
    CORVANTA_LOG(util::LogLevel::INFO, "mac-service: shared HttpServer listening on 127.0.0.1:" + bound);
    if (server.servesIpv6()) {
        CORVANTA_LOG(util::LogLevel::INFO, "mac-service: also listening on [::1]:" + bound);
    } else {
        CORVANTA_LOG(util::LogLevel::WARN,
                     "mac-service: " + server.listenNote() + "; listening on 127.0.0.1:" + bound + " only");
    }
    // Once on standard error too: with port 0 it is how a caller (scripts/run.sh)
    // learns the port, and where the log is.
    const std::string also = server.servesIpv6() ? " and http://[::1]:" + bound : std::string();
    std::fprintf(stderr, "corvanta-core: listening on http://127.0.0.1:%s%s (log: %s)\n", bound.c_str(), also.c_str(),
                 logger.getLogFilePath().c_str());

    // What an earlier run left unregistered goes to the uploader now: once
    // the API answers, and off the main thread, so that nothing the
    // recordings folders hold delays or stops the service.
    std::thread leftBehind = util::startThread("LeftBehindLook", [recording, settings] {
        std::string folder;
        {
            std::lock_guard<std::mutex> lock(settings->recordingsDirMutex);
            folder = settings->recordingsDir;
        }
        const RecordingHooks::LeftBehind found = recording->registerLeftBehind(folder);
        if (found.registered > 0)
            CORVANTA_LOG(util::LogLevel::INFO, "mac-service: registered " + std::to_string(found.registered) +
                                                   " recording(s) left behind unregistered");
        if (!found.error.empty())
            CORVANTA_LOG(util::LogLevel::WARN, "mac-service: recordings left behind not registered: " + found.error);
        CORVANTA_LOG(util::LogLevel::INFO, "mac-service: the start-up look at the recordings folders is done (" +
                                               std::to_string(found.registered) + " registered, " +
                                               std::to_string(found.moved) + " found moved, " +
                                               std::to_string(found.withdrawn) + " withdrawn from the Trash, " +
                                               std::to_string(found.removed) + " leftovers removed)");
    });

    mainWait->wait();

    signals.stop();
    server.stop();
    // A start served between the shutdown hook and the server's stop would
    // otherwise end unregistered when the session goes away.
    try {
        recording->stopForShutdown();
    } catch (const std::exception& e) {
        CORVANTA_LOG(util::LogLevel::ERROR, std::string("mac-service: stop at shutdown failed: ") + e.what());
    }
    recording->stopLooking();
    leftBehind.join();
    opener->stop();
    ptt->stop();
    uploader->stop();
    state->shutdown();
    CORVANTA_LOG(util::LogLevel::INFO, "mac-service: stopped");
    logger.shutdownTelemetry();
    return 0;
}

}  // namespace corvanta::service
