#include "service/recording/sound_cues.h"

namespace corvanta::service {

namespace sound_cues_detail {

constexpr std::string_view kWireNames[] = {
    "game_detected", "record_start", "record_pause", "record_resume",
    "record_stop",   "notification_error", "idle_recording_warning",
};

CuePlayResult notPlayed() {
    return CuePlayResult{1, false, "sound cues not supported on Linux yet", "none"};
}

}  // namespace sound_cues_detail

std::shared_ptr<SoundCues> SoundCues::sharedInstance() {
    static std::shared_ptr<SoundCues> instance = std::make_shared<SoundCues>();
    return instance;
}

SoundCues& SoundCues::instance() { return *sharedInstance(); }

void SoundCues::play(CueEvent) {}

CuePlayResult SoundCues::playWithResult(CueEvent) { return sound_cues_detail::notPlayed(); }
CuePlayResult SoundCues::playForNotification(NotificationId) { return sound_cues_detail::notPlayed(); }
CuePlayResult SoundCues::playForNotification(const GameNotification&) {
    return sound_cues_detail::notPlayed();
}
CuePlayResult SoundCues::playForNotification(GameNotificationType) { return sound_cues_detail::notPlayed(); }

bool SoundCues::setPreference(CueEvent, const std::string&) { return true; }

bool SoundCues::setEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
    return true;
}

bool SoundCues::enabled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

std::string SoundCues::currentSound(CueEvent) const { return "none"; }
std::string SoundCues::resolvedPath(CueEvent) const { return {}; }
std::vector<std::string> SoundCues::availableSounds() const { return {"none"}; }
std::string SoundCues::defaultSound(CueEvent) { return "none"; }

nlohmann::json SoundCues::snapshot() const {
    nlohmann::json events = nlohmann::json::object();
    for (CueEvent e : sound_cues_detail::kAllCueEvents)
        events[std::string(wireEvent(e))] = {{"sound_key", "none"}, {"resolved_path", ""}};
    return {{"enabled", enabled()}, {"events", std::move(events)}, {"available_sounds", nlohmann::json::array({"none"})}};
}

std::string_view SoundCues::wireEvent(CueEvent event) {
    const auto index = static_cast<int32_t>(event);
    if (index < 0 || index >= static_cast<int32_t>(std::size(sound_cues_detail::kWireNames))) return "unknown";
    return sound_cues_detail::kWireNames[index];
}

std::optional<CueEvent> SoundCues::eventFromWire(std::string_view text) {
    for (CueEvent e : sound_cues_detail::kAllCueEvents) {
        if (wireEvent(e) == text) return e;
    }
    return std::nullopt;
}

bool SoundCues::previewOneShot(std::string_view) { return false; }

void SoundCues::setCacheDirForTesting(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    cache_dir_ = dir;
}

void SoundCues::reload() {}

}  // namespace corvanta::service
