#pragma once
// The process-wide sound-cue settings. No sound is played on this platform:
// the enabled flag is kept, every event's sound is "none", preferences are
// accepted without effect and every play request reports that it did not play.
//
// Threads: HTTP worker threads call it concurrently; the mutex guards
// `enabled_` and `cache_dir_`.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::service {

enum class CueEvent : int32_t {
    GameDetected = 0,
    RecordStart = 1,
    RecordPause = 2,
    RecordResume = 3,
    RecordStop = 4,
    NotificationError = 5,
    IdleRecordingWarning = 6,
};

// A notification's identity, enough for the play overloads that ignore it.
enum class NotificationId : int32_t {};
enum class GameNotificationType : int32_t {};
struct GameNotification {
    NotificationId id{};
    GameNotificationType type{};
};

struct CuePlayResult {
    int32_t status = 1;
    bool played = false;
    std::string message;
    std::string sound_key;
};

namespace sound_cues_detail {
inline constexpr std::array<CueEvent, 7> kAllCueEvents = {
    CueEvent::GameDetected, CueEvent::RecordStart,       CueEvent::RecordPause,          CueEvent::RecordResume,
    CueEvent::RecordStop,   CueEvent::NotificationError, CueEvent::IdleRecordingWarning,
};
}  // namespace sound_cues_detail

class SoundCues {
public:
    static std::shared_ptr<SoundCues> sharedInstance();
    static SoundCues& instance();

    void play(CueEvent event);
    CuePlayResult playWithResult(CueEvent event);
    CuePlayResult playForNotification(NotificationId id);
    CuePlayResult playForNotification(const GameNotification& notification);
    CuePlayResult playForNotification(GameNotificationType type);

    bool setPreference(CueEvent event, const std::string& soundKey);
    bool setEnabled(bool enabled);
    bool enabled() const;

    std::string currentSound(CueEvent event) const;
    std::string resolvedPath(CueEvent event) const;
    std::vector<std::string> availableSounds() const;
    std::string defaultSound(CueEvent event);
    nlohmann::json snapshot() const;

    static std::string_view wireEvent(CueEvent event);
    static std::optional<CueEvent> eventFromWire(std::string_view text);

    bool previewOneShot(std::string_view soundKey);
    void setCacheDirForTesting(const std::string& dir);
    void reload();

    SoundCues() = default;

private:
    mutable std::mutex mutex_;
    bool enabled_ = true;
    std::string cache_dir_;
};

}  // namespace corvanta::service
