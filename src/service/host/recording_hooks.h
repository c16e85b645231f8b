#pragma once
// The hooks through which the API reaches recording: the recorder status,
// start, stop (and the registration of the finished recording for upload),
// pause, resume, the overlay's game snapshot and the deletion of a local
// recording; the recording's automatic pause while the game is not in front,
// on a thread of its own; and the registration of recordings left behind
// unregistered (a kill, a full store, a store not open yet).
//
// A recording is known by the identity its file carries (the session id,
// written into the MP4's header with its first bytes, and beside it a
// secret that only the store knows too), never by where it lies or what it
// is named: only an identity the store issued names a recording, and only
// with its secret (files of earlier versions carry none, and are taken
// where the store knows them: by their identity and size, or by name and
// size before identities). A recording the store has under another path is
// the same one (its path is brought up to date, nothing is added) when its
// registered file no longer carries it and the file found is what the store
// knows (its size); any other file that carries it is the user's copy, left
// alone. A recording the user deleted (through the API, or into the Trash)
// stays deleted by its identity: no copy of it is registered again; the
// very file put back from the Trash is the recording again. A registered
// path that holds another recording's file now (one renamed over it) no
// longer stands for its own recording.
//
// While it is written, a recording is followed wherever its file goes (its
// folder renamed, or moved aside and replaced by a link, or the file given a
// second name in a recordings folder and its first removed): its file is
// held open from when it appears until the stop. A folder becomes a recordings
// folder by the settings or the API, or by a rename of such a folder (told
// by its identity on the file system); those are remembered across runs,
// so that the look for what was left behind finds recordings there. A file
// the user deletes while it is written (removed, moved to another file
// system, which copies what was written and removes the original, or moved
// into the Trash) ends its recording at once: nothing more is written into
// a file nobody can reach, its descriptors close so its space comes back,
// nothing of it is registered, and the status and the stop say so. No
// recording in a Trash is registered or uploaded, and the look withdraws
// the uploads of registered recordings that went there.
//
// A recording is paused while either hold is on: the user's (pause until
// resume) or the game's (not detected, or another window in front). Each
// hold is lifted only by its own side, so the game coming back never undoes
// the user's pause, and the user's resume leaves the recording paused while
// the game is away. The status only reads, and asks neither the X server
// nor the sound server: the game as the monitor last found it. A recording
// the game's hold paused before its first second is kept, and its stop says
// when and why beside its "ok" (else a short file would go unexplained).
//
// Threads: every hook runs on an HTTP worker, several at once; the shutdown
// path runs on the shutdown thread or the signal watcher; "RecordingFocus"
// runs while a recording is held and applies the game's hold four times a
// second (and finishes a recording whose X display went away or whose file
// was deleted, taking `lifecycle_mutex_` only when it is free, since a stop
// holding it waits for the watch to end), and follows its file; the look
// for recordings left behind runs on whichever thread asks (the start-up's
// own, the store opener's) or, for a scan, on "RecordingsLook".
// `lifecycle_mutex_` serialises start, stop and the shutdown stop (and
// guards what the start knew and the failed registrations); `left_behind_mutex_` lets one look for recordings
// left behind run at a time; `hold_mutex_` guards the two holds, the
// recorded process, the recording's wall-clock times and why it was not
// kept or paused early, and is held
// while the holds are applied to the session; `follow_mutex_` the followed
// file of the running recording and its folder's identity;
// `folders_mutex_` the folders recordings went to and their identities;
// `look_mutex_` the scan's look thread and its outcome (taken alone).
// Order: left_behind_mutex_, then lifecycle_mutex_, then hold_mutex_ or
// follow_mutex_, then the session's, then folders_mutex_.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "platform/proc_open_files.h"
#include "service/host/game_monitor.h"
#include "service/host/recording_files.h"
#include "service/http/hook_records.h"
#include "service/http/http_server.h"
#include "service/recording/recorder_error.h"
#include "service/recording/recording_session.h"
#include "service/store/sqlite_state.h"

namespace corvanta::service {

namespace http_service_detail {

// The service's own microphone setting, in memory only.
struct MicConfig {
    std::string deviceId;  // empty: the default input
    bool enabled = false;
    bool muted = false;
    int32_t aacBitrateBps = 128000;
};

// Values shared by several hooks, each with the lock that guards it; a hook
// holds a lock only to copy or replace the value.
struct SharedSettings {
    std::mutex recordingsDirMutex;
    std::string recordingsDir;  // UTF-8; created before each recording
    std::mutex micMutex;
    MicConfig mic;
    std::mutex settingsMutex;  // both records below
    RecorderWarningSettings warnings;
    HotkeySettings hotkeys;
};

// Window-system questions of the hooks; every member set.
struct WindowQueries {
    std::function<bool(uint64_t windowId, int32_t& x, int32_t& y, int32_t& width, int32_t& height)> windowBounds;
    // 0 for none; -1 when the X server did not answer.
    std::function<int32_t()> frontmostPid;
    // The window is mapped and on screen (not minimized, withdrawn or gone).
    std::function<bool(uint64_t windowId)> windowOnScreen;
    // The X display can be opened and read.
    std::function<bool()> displayReadable;
};
WindowQueries systemWindowQueries();

// The status's frame counters and rates from a running recording's
// progress. The rates are measured on the recording's own clock (pauses left
// out) from the last look at least a second earlier, or from the start when
// there is none yet, so they follow the last second or so of recording.
//
// Threads: not safe on its own; the hooks call it under their lock.
class ProgressRates {
public:
    RecorderStatus::Stats update(const RecordingSession::Progress& now);
    void reset() { marks_.clear(); }

private:
    struct Mark {
        uint64_t active_ns = 0;
        uint64_t frames = 0;
        uint64_t bytes = 0;
    };
    std::deque<Mark> marks_;  // oldest first, at least 100 ms of recording apart
};

class RecordingHooks {
public:
    struct Deps {
        std::shared_ptr<RecordingSession> session;
        std::shared_ptr<GameMonitor> monitor;
        std::shared_ptr<corvanta::SQLiteState> state;  // may be closed
        std::shared_ptr<SharedSettings> settings;
        std::function<std::string()> ownerId;  // the signed-in user's id; empty when nobody
        std::function<void()> wakeUploader;    // empty while no uploader runs
        // Told whether a recording runs after every start, stop and status
        // look (the uploader holds back meanwhile); empty while no uploader runs.
        std::function<void(bool)> recordingActive;
        WindowQueries windows;
        // The space free for the recordings (an unprivileged writer's); a
        // start below the environment check's own threshold is refused.
        // Empty: not checked.
        std::function<bool(const std::filesystem::path& folder, uint64_t& available, std::string& err)>
            availableSpace;
        // How often the game's hold is looked at while a recording runs.
        std::chrono::milliseconds focusInterval{250};
        // Where the folders recordings went to are remembered across runs;
        // empty: for this run only.
        std::filesystem::path foldersFile;
    };

    explicit RecordingHooks(Deps deps);
    ~RecordingHooks();
    RecordingHooks(const RecordingHooks&) = delete;
    RecordingHooks& operator=(const RecordingHooks&) = delete;

    RecorderStatus status();
    std::optional<RecorderError> start();
    bool stop(std::string& reason);
    bool pause(std::string& reason);
    bool resume(std::string& reason);
    HttpServer::OverlayGameSnapshot overlaySnapshot();
    bool deleteLocal(const std::string& recordingSession, const std::string& sessionDbId, bool filesOnly,
                     const std::string& gameName, std::string& error);
    // Shutdown (POST /shutdown, SIGTERM, SIGINT): a running recording, or one
    // that ended on its own and was never stopped, is finished and registered
    // exactly as the stop route would.
    void stopForShutdown();
    // The microphone settings as they stand now, handed to the session: a
    // mute or an "off" reaches a running recording at once.
    void applyMicSettings();
    // What one look for recordings left behind did: how many it registered,
    // how many leftovers without video it removed, and why the store refused
    // the rest (empty when it did not).
    struct LeftBehind {
        int registered = 0;
        int removed = 0;
        int moved = 0;      // registered recordings found elsewhere: their paths brought up to date
        int withdrawn = 0;  // registered recordings found in a Trash: their uploads withdrawn
        int replaced = 0;   // registered recordings whose file another recording's took the place of
        int skipped = 0;    // videos in the folders that are none to register (one log line says why)
        std::string error;
    };
    // Looks at every video (any ".mp4" name) in the folder and in every
    // folder recordings went to (this run, or one the remembered folders
    // name, or the new name of one renamed since), never in a Trash, and
    // knows each by the identity and secret in its first bytes. Registers a
    // recording the store issued and has not registered (its service was
    // killed, or the store refused it or was not open), this user's regular
    // file that plays and no process writes, with what the failed
    // registration knew, else what the store noted at its start, and the
    // file's own times; the others carrying its identity are copies. A
    // registered recording whose registered file no longer carries it is
    // brought up to date where a file with its identity and the size the
    // store knows lies; a deleted one stays deleted, unless its very file
    // came back from the Trash. Not the recording in progress (nor a copy of
    // it), nor one of the test game. Before: withdraws the uploads of
    // registered recordings that lie in a Trash now, and removes what a
    // recording killed before its first video left (removeIfNoVideo); after:
    // fails the uploads of those whose path holds another recording's file.
    // The files are read and registered without lifecycle_mutex_, so a
    // start or a stop never waits for them; the videos passed over are
    // counted in one log line.
    LeftBehind registerLeftBehind(const std::string& folder);
    // registerLeftBehind on a thread of its own ("RecordingsLook"), for a
    // request that must not wait for the folders; false when one such look
    // runs already (it takes this request's place).
    bool lookInBackground(const std::string& folder);
    // Whether a look started by lookInBackground runs, and what the last
    // one that ended did.
    struct LookState {
        bool looking = false;
        std::optional<LeftBehind> last;
    };
    LookState lookState();
    // At shutdown: a look under way ends after the file in hand, and none
    // starts any more; returns once the background look ended.
    void stopLooking();

    bool testTargetRecording() const { return test_target_recording_.load(); }

private:
    // `fromFocusWatch`: called on "RecordingFocus" itself, which is left running.
    bool stopLocked(std::string& reason, bool fromFocusWatch = false);
    // A recording that ended on its own (window gone, file unwritable) keeps
    // its file until a stop; a start or the shutdown that comes first
    // finishes and registers it, so what it recorded still reaches the upload.
    void finishEndedRecordingLocked();
    // On "RecordingFocus": a recording that ended because its X display went
    // away is finished and registered at once, as a stop would: the desktop
    // application, which lived on that display, is gone and sends none.
    void finishIfDisplayGone();
    // On "RecordingFocus": the running recording's file was deleted, or
    // moved into a Trash; the recording ends now, as a stop would, and the
    // stop that comes after hears why.
    void finishFromWatch();
    void reportRecordingActive();
    // The file of the recording in progress, or of one that ended and waits
    // for its stop: not left behind. Under lifecycle_mutex_.
    std::string heldRecordingLocked();
    // The registration of the recording just stopped, from what its start
    // knew and its own times.
    corvanta::RecordingRegistration stoppedRecording(const std::string& outputPath);
    // Where the running recording's file is, as the watch finds it.
    enum class FileFate {
        Unseen,   // not found yet (the MP4 opens with the first frame)
        Writing,  // where the session writes it, or followed to where it lies now
        Deleted,  // no name leads to it any more
        Trashed,  // moved into a Trash
    };
    // Finds the running recording's file once it exists, and when it no
    // longer lies where the session writes it, tells the session where it
    // does (never into a Trash), and remembers its folder when that is the
    // recording's folder renamed.
    FileFate followOutput();
    // Adds the folder to those recordings went to, and to the remembered
    // ones when it is new; never a Trash.
    void rememberFolder(const std::filesystem::path& folder);
    // The folders to look in: those recordings went to, `folder`, and the
    // new name of each that was renamed since it was last seen; no Trash.
    std::set<std::filesystem::path> foldersToLook(const std::string& folder);
    // Registered recordings waiting for upload that lie in a Trash now
    // (where the store has them, or found there by what they are): their
    // uploads are withdrawn, and they are remembered as deleted.
    int withdrawTrashed(corvanta::SQLiteState& state, const std::set<std::filesystem::path>& folders);
    // Registered recordings waiting for upload whose path holds another
    // recording's file now: theirs is gone, and their uploads fail.
    int failReplaced(corvanta::SQLiteState& state);
    // The folders recordings went to, as known now (no look at the disk).
    std::vector<std::string> knownFolders();
    // Into the store, then the uploader is woken; false with err otherwise.
    bool registerNow(const corvanta::RecordingRegistration& recording, std::string& err);

    // The game's hold, looked at on "RecordingFocus" while a recording is held.
    void startFocusWatch();
    void stopFocusWatch();
    void focusTick();
    // Pauses or resumes the session as the holds say; under hold_mutex_.
    void applyHoldsLocked();

    Deps deps_;
    std::mutex lifecycle_mutex_;
    std::optional<GameMonitor::Detection> recording_game_;  // of the start; under lifecycle_mutex_
    // What the watch's finishing of a recording did (its display went away,
    // its file was deleted), for the stop that may come after it; under
    // lifecycle_mutex_.
    struct FinishOutcome {
        bool ok = false;
        std::string reason;
    };
    std::optional<FinishOutcome> finished_by_watch_;
    std::string recording_session_id_;                     // of the start; under lifecycle_mutex_
    std::string recording_secret_;                         // of the start; under lifecycle_mutex_
    std::string recording_owner_;                          // of the start; under lifecycle_mutex_
    std::string recording_first_path_;                     // where it started; under lifecycle_mutex_
    // What the stop knew of recordings whose registration failed, by their
    // identity; the look finds their files by it. No descriptor is held for
    // them: a file the user deletes meanwhile frees its space at once.
    // Under lifecycle_mutex_.
    std::map<std::string, corvanta::RecordingRegistration> unregistered_;

    std::mutex follow_mutex_;
    std::shared_ptr<platform::FollowedFile> follow_;  // the running recording's; under follow_mutex_
    std::optional<FolderId> follow_folder_;            // the folder it started in; under follow_mutex_

    std::mutex folders_mutex_;
    // The folders recordings went to, whatever the folder is set to now,
    // each with what it was when last seen (its new name is found by this
    // when it is renamed): read from deps_.foldersFile at the first use,
    // and written back at each change. Under folders_mutex_.
    bool folders_loaded_ = false;
    RememberedFolders folders_;
    void loadFoldersLocked();
    // Adds `folder` as `id` (or keeps what was known of it when `id` is
    // empty); true when anything changed.
    bool addFolderLocked(const std::filesystem::path& folder, const std::optional<FolderId>& id);
    void saveFoldersLocked();
    std::atomic<bool> closing_{false};
    // Two looks at once would both find a file unregistered and both register it.
    std::mutex left_behind_mutex_;
    // The background look: its thread, whether it runs, and what the last
    // one did. Under look_mutex_ (taken alone, never while a look runs
    // under it).
    std::mutex look_mutex_;
    std::thread look_thread_;
    bool look_running_ = false;
    std::optional<LeftBehind> last_look_;

    std::mutex hold_mutex_;
    bool user_hold_ = false;
    bool game_hold_ = false;
    int32_t recorded_pid_ = 0;  // the process of the window being recorded
    std::string game_hold_reason_;  // "game_not_detected" or "game_not_focused"
    // Whether the game was in front at the watch's last look (four times a
    // second, fresher than the monitor's pass): what the status says while
    // the recording runs. Empty before its first look.
    std::optional<bool> watched_focus_;
    int64_t started_wall_ms_ = 0;
    int64_t ended_wall_ms_ = 0;  // when it ended on its own; 0 while it runs
    // Why the last recording was not kept (its file was deleted while it was
    // written), for the status until the next start; the session's own
    // reason goes first.
    std::optional<RecorderError> file_deleted_error_;
    // The game's hold paused the recording before it had recorded this
    // long: its stop says when and why, beside its "ok".
    static constexpr uint64_t kEarlyPauseNs = 1'000'000'000;
    struct EarlyPause {
        uint64_t atNs = 0;   // recorded by then
        std::string reason;  // as game_hold_reason_
    };
    std::optional<EarlyPause> early_game_pause_;

    std::mutex focus_mutex_;  // focus_stop_
    std::condition_variable focus_wake_;
    bool focus_stop_ = false;
    std::thread focus_thread_;  // started and joined under lifecycle_mutex_

    std::mutex progress_mutex_;  // progress_
    ProgressRates progress_;
    std::atomic<bool> test_target_recording_{false};
};

// recorderStatusProvider, recordStartHandler, recordStopHandler,
// recordPauseHandler, recordResumeHandler, localDeleteHandler and
// overlayGameSnapshotProvider over the hooks object.
void installRecordingHooks(HttpServer& server, const std::shared_ptr<RecordingHooks>& hooks);

}  // namespace http_service_detail

}  // namespace corvanta::service
