#include "service/upload/uploader_http_callbacks.h"

#include <filesystem>
#include <utility>

#include "util/fd_io.h"

namespace corvanta::service {

using nlohmann::json;
namespace fs = std::filesystem;

namespace uploader_http_callbacks_detail {

CorvantaUploader* getUploader(const std::function<CorvantaUploader*()>& getter) {
    return getter ? getter() : nullptr;
}

std::string recordingBaseName(const std::string& filePath) {
    std::string stem = fs::path(filePath).stem().string();
    for (const std::string suffix : {"_transcript", "_input", "_meta", "_mic"}) {
        if (stem.size() > suffix.size() && stem.compare(stem.size() - suffix.size(), suffix.size(), suffix) == 0) {
            stem.erase(stem.size() - suffix.size());
            break;
        }
    }
    return stem;
}

namespace {

// Any kind of entry counts; an entry whose status cannot be read does not.
bool entryExists(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::symlink_status(path, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// Whether the recording had the microphone: it is mixed into the video's
// sound track, as the recording's metadata says (a separate microphone file
// counts too).
bool recordingHadMicrophone(const fs::path& dir, const std::string& base) {
    if (entryExists(dir / (base + "_mic.aac"))) return true;
    // Read whole first: a stream that fails mid-read would throw out of the parser.
    std::string text;
    int error = 0;
    if (!util::readSmallFile((dir / (base + "_meta.json")).string(), text, error)) return false;
    const json meta = json::parse(text, nullptr, false);
    if (!meta.is_object()) return false;
    const auto audio = meta.find("sound");
    if (audio == meta.end() || !audio->is_object()) return false;
    const auto mic = audio->find("microphone");
    return mic != audio->end() && mic->is_boolean() && mic->get<bool>();
}

}  // namespace

json uploadHistoryJson(corvanta::SQLiteState& state, const std::string& signedIn) {
    json history = json::array();
    if (!state.isInitialized()) return json{{"history", history}};
    for (const auto& row : state.getUploadHistory(500)) {
        json item{
            {"id", row.id},
            {"session_id", row.session_id},
            {"recording_session", row.recording_session_id},
            {"recording_session_id", row.recording_session_id},
            {"status", row.status},
            {"file_name", row.filename},
            {"file_path", row.file_path},
            {"game_name", row.game_name},
        };
        if (row.uploaded_at > 0) item["uploaded_at"] = row.uploaded_at;
        if (row.started_at > 0) item["started_at"] = row.started_at;
        if (row.ended_at > 0) item["ended_at"] = row.ended_at;
        if (row.created_at > 0) item["created_at"] = row.created_at;
        if (!row.error_message.empty()) item["error_message"] = row.error_message;
        if (!row.lobby_id.empty()) item["lobby_id"] = row.lobby_id;
        if (!row.lobby_code.empty()) item["lobby_code"] = row.lobby_code;
        item["owner_id"] = row.owner_id;
        const bool waiting = row.status == "pending" || row.status == "held" || row.status == "paused";
        if (waiting && !signedIn.empty() && !row.owner_id.empty() && row.owner_id != signedIn)
            item["waiting_for_owner"] = true;
        if (!row.file_path.empty()) {
            const fs::path dir = fs::path(row.file_path).parent_path();
            const std::string base = recordingBaseName(row.file_path);
            item["has_mic_audio"] = recordingHadMicrophone(dir, base);
            item["has_transcript"] = entryExists(dir / (base + "_transcript.json"));
        }
        history.push_back(std::move(item));
    }
    return json{{"history", history}};
}

}  // namespace uploader_http_callbacks_detail

using namespace uploader_http_callbacks_detail;

void registerUploaderHttpCallbacks(HttpServer& server, corvanta::SQLiteState& state,
                                   std::function<bool()> isAuthorized,
                                   std::function<CorvantaUploader*()> uploaderGetter) {
    corvanta::SQLiteState* store = &state;
    const auto getter = std::move(uploaderGetter);
    const auto authorized = std::move(isAuthorized);

    server.uploaderStatusProvider = [getter] {
        CorvantaUploader* uploader = getUploader(getter);
        return uploader ? uploader->getStatus() : UploaderStatus{};
    };
    server.uploaderHistoryProvider = [store, getter] {
        CorvantaUploader* uploader = getUploader(getter);
        return uploadHistoryJson(*store, uploader ? uploader->getUserId() : std::string());
    };
    server.uploaderActionHandler = [getter, authorized](const std::string& action, std::string& error,
                                                        nlohmann::json& /*outcome*/) {
        if (!authorized || !authorized()) {
            error = "AUTH_EXPIRED";
            return false;
        }
        CorvantaUploader* uploader = getUploader(getter);
        if (!uploader) {
            error = "UPLOADER_UNAVAILABLE";
            return false;
        }
        if (action == "start") return uploader->start(error);
        if (action == "stop") {
            uploader->stop();
        } else if (action == "pause") {
            uploader->pause();
        } else if (action == "resume") {
            uploader->resume();
        } else if (action == "wakeup") {
            uploader->wakeUp();
        } else if (action == "scan") {
            uploader->retryFailed();
            uploader->wakeUp();
        } else {
            error = "Unknown action: " + action + ". Valid actions: start, stop, pause, resume, wakeup, scan";
            return false;
        }
        return true;
    };
    server.uploaderReleaseHandler = [store, getter](const std::string& sessionId, int& count, std::string& error) {
        if (!store->isInitialized()) {
            error = "UPLOADER_UNAVAILABLE";
            return false;
        }
        count = store->releaseHeldFiles(sessionId);
        if (CorvantaUploader* uploader = getUploader(getter)) uploader->wakeUp();
        return true;
    };
    server.pauseSessionHandler = [store, getter](const std::string& sessionId, int& count, std::string& error) {
        if (!store->isInitialized()) {
            error = "UPLOADER_UNAVAILABLE";
            return false;
        }
        count = store->pauseSessionUploads(sessionId);
        if (CorvantaUploader* uploader = getUploader(getter)) uploader->onSessionPaused(sessionId);
        return true;
    };
    server.resumeSessionHandler = [store, getter](const std::string& sessionId, int& count, std::string& error) {
        if (!store->isInitialized()) {
            error = "UPLOADER_UNAVAILABLE";
            return false;
        }
        count = store->resumeSessionUploads(sessionId);
        if (CorvantaUploader* uploader = getUploader(getter)) uploader->wakeUp();
        return true;
    };
    server.autoUploadProvider = [store] {
        if (!store->isInitialized()) return true;
        const auto value = store->getSetting("auto_upload_enabled");
        return !(value && *value == "false");
    };
    server.autoUploadUpdateHandler = [store](bool enabled, std::string& error) {
        if (!store->isInitialized()) {
            error = "UPLOADER_UNAVAILABLE";
            return false;
        }
        if (!store->setSetting("auto_upload_enabled", enabled ? "true" : "false")) {
            error = "SETTING_WRITE_FAILED";
            return false;
        }
        return true;
    };
    server.uploaderConfigProvider = [getter] {
        CorvantaUploader* uploader = getUploader(getter);
        return uploader ? uploader->getConfig() : UploaderConfig{};
    };
    server.uploaderConfigUpdateHandler = [getter](const UploaderConfig& config) {
        if (CorvantaUploader* uploader = getUploader(getter)) uploader->updateConfig(config);
    };
}

}  // namespace corvanta::service
