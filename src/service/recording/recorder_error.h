#pragma once
// The recorder error catalogue: 44 fixed errors with their wire codes and
// the user-interface directive (a blocking dialog or a warning) built from
// them, and the JSON form in which the routes send both.
//
// Threads: any. The catalogue is constant; make_error's set of warning codes
// already logged is guarded by its own mutex.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvanta::service {

enum class ErrorCode : int32_t {
    ENCODER_UNAVAILABLE = 0,
    ENCODER_INIT_FAILED = 1,
    UNKNOWN_ENCODER = 2,
    POOL_ALLOC_FAILED = 3,
    EXTRADATA_TIMEOUT = 4,
    MUXER_OPEN_FAILED = 5,
    AUTH_EXPIRED = 6,
    ALREADY_RECORDING = 7,
    NO_GAME_DETECTED = 8,
    WINDOW_NOT_16_9 = 9,
    WINDOW_SPANS_MONITORS = 10,
    DISK_INSUFFICIENT_SPACE = 11,
    OUTPUT_PATH_NOT_WRITABLE = 12,
    SETTINGS_POLICY_VIOLATION = 13,
    SETTINGS_RESTART_REQUIRED = 14,
    LOBBY_GAME_MISMATCH = 15,
    AUDIO_UNAVAILABLE = 16,
    INPUT_UNAVAILABLE = 17,
    MIC_NOT_ENABLED = 18,
    ASPECT_CHANGED_MIDSESSION = 19,
    DISK_FULL_MIDSESSION = 20,
    WINDOW_LOST = 21,
    INPUT_IDLE_TIMEOUT = 22,
    INPUT_BLOCKED_ELEVATED_GAME = 23,
    WINDOW_MINIMIZED_TIMEOUT = 24,
    SYSTEM_SUSPEND_MIDSESSION = 25,
    ENCODER_FAILURE_MIDSESSION = 26,
    SETTINGS_CHANGED_MIDSESSION = 27,
    OS_VERSION_UNSUPPORTED = 28,
    WGC_NOT_SUPPORTED = 29,
    D3D11_UNAVAILABLE = 30,
    NO_GPU_ENCODER = 31,
    NVENC_DRIVER_TOO_OLD = 32,
    AMF_DRIVER_TOO_OLD = 33,
    WASAPI_NO_DEFAULT_DEVICE = 34,
    VM_PERF_INSUFFICIENT = 35,
    VM_DETECTED = 36,
    LOW_VRAM = 37,
    PROCESS_LOOPBACK_UNAVAILABLE = 38,
    MULTI_GPU = 39,
    FPS_CRITICAL_MIDSESSION = 40,
    GPU_SATURATED_ADVISORY = 41,
    LOBBY_CONTEXT_CHANGED = 42,
    // Not in the other platforms' catalogue: the game runs, but none of its
    // windows is mapped on the X display.
    WINDOW_NOT_VISIBLE = 43,
};

enum class UiMode : int32_t {
    BlockingModal = 0,
    Warning = 1,
};

struct UiErrorAction {
    std::string type;
    std::string label;
    std::string payload;
};

struct UiErrorDirective {
    UiMode mode = UiMode::BlockingModal;
    std::string title;
    std::string message;
    std::string code;
    bool dismissible = true;
    std::vector<UiErrorAction> actions;
    std::map<std::string, std::string> extras;
};

// What a caller adds to a catalogue row. The extra "action_hint" is read by
// make_error.
struct ErrorContext {
    std::string detail;
    std::vector<UiErrorAction> actions;
    std::map<std::string, std::string> extras;
};

struct RecorderError {
    ErrorCode code = ErrorCode::ENCODER_UNAVAILABLE;
    std::string reason;  // wire code, then ": " and the detail when there is one
    UiErrorDirective ui_error;
};

namespace recorder_error_detail {

struct ErrorCatalogEntry {
    ErrorCode code;
    std::string_view wire_code;
    UiMode mode;
    std::string_view title;
    std::string_view message;
    bool dismissible;
};

inline constexpr size_t kErrorCodeCount = 44;
extern const std::array<ErrorCatalogEntry, kErrorCodeCount> kCatalog;

// Only the 44 defined codes may be passed.
const ErrorCatalogEntry& entry_for(ErrorCode code);

}  // namespace recorder_error_detail

std::string_view wire_code(ErrorCode code);
// "warning" for UiMode::Warning, "blocking_modal" for every other value.
std::string_view wire_mode(UiMode mode);

// The catalogue's directive for the code with the caller's context; logs
// "recorder_error.created" (warnings once per process, blocking errors
// every time).
RecorderError make_error(ErrorCode code, ErrorContext context);

nlohmann::json to_json(const UiErrorDirective& directive);
// The codes in order, joined by "," without spaces (for log fields).
std::string joinDirectiveCodes(const std::vector<UiErrorDirective>& directives);
nlohmann::json to_json(const RecorderError& error);

}  // namespace corvanta::service
