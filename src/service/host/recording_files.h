#pragma once
// The files of one recording, by name: its video ("corvanta-YYYYMMDD-HHMMSS.mp4",
// or with "-2", "-3"... before the extension), and beside it its input log,
// its metadata sidecar, the marker of a recording kept local, and its
// session file: what the service knew at the start (game, owner, start
// time), so that a recording whose service was killed is registered as what
// it was. Also the folders recordings went to, remembered across runs, and
// the leftovers of a recording that never held video.
//
// Stateless; safe on any thread. Whatever is written is written whole.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/encode/hybrid_mp4_muxer.h"
#include "service/store/sqlite_state.h"

struct stat;

namespace corvanta::service::http_service_detail {

inline constexpr const char* kInputLogSuffix = "_input.csv";
inline constexpr const char* kMetaSuffix = "_meta.json";
// Beside the video of a recording of the development test game: it stays
// local, also when its service is killed before the stop.
inline constexpr const char* kKeptLocalSuffix = "_local.txt";
inline constexpr const char* kSessionSuffix = "_session.json";

// The video and every file beside it that belongs to it.
std::vector<std::string> recordingFiles(const std::string& mp4);

// A new recording's secret: what its file carries beside its identity, and
// only the store knows besides (random, from the kernel); empty when the
// kernel gives no randomness.
std::string makeRecordingSecret();

// The identity the regular file at `path` carries (never through a link,
// and nothing else in its place is opened); `info` is what was read. False
// when there is no such file or it names no recording.
bool identityAt(const std::string& path, app::encode::RecordingIdentity& identity, struct stat* info = nullptr);

// Whether a file name is one the start gives its videos; nothing else in a
// folder is ours to register.
bool isRecordingName(const std::string& name);
// The video beside an input log of ours ("..._input.csv"); empty when the
// name is no such log.
std::string videoOfInputLog(const std::string& path);

// What the recording is, as the start knew it, into its session file beside
// `r.video`.
bool writeSessionFile(const corvanta::RecordingRegistration& r, std::string& err);
// What the session file beside `mp4` holds, over `r`'s fields; false when
// there is none that can be read (`r` is then unchanged). Only a regular
// file of at most 16 KiB is read, never through a link, and nothing else in
// its place is opened (a FIFO would hold the open).
bool readSessionFile(const std::string& mp4, corvanta::RecordingRegistration& r);
// Once the recording is registered, its session file has said its piece.
// Whatever else lies under its name (a link, a FIFO, a large file) is not
// ours, and stays.
void removeSessionFile(const std::string& mp4);

// A folder as the file system knows it, whatever its name: a folder renamed
// keeps it.
struct FolderId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
    bool operator!=(const FolderId& other) const { return !(*this == other); }
};
// The folder at `folder` (through links); none when there is no folder there.
std::optional<FolderId> folderIdOf(const std::filesystem::path& folder);
// The folder in `parent` (a direct entry, never a link) that is `id`; empty
// when there is none.
std::filesystem::path folderIn(const std::filesystem::path& parent, const FolderId& id);

// The folders recordings went to (oldest first), each with what it was when
// last seen where that is known, so that the new name of one renamed since
// can be found beside its old one.
struct RememberedFolders {
    std::vector<std::filesystem::path> folders;
    std::map<std::filesystem::path, FolderId> identities;
};
// What `file` holds ({"folders": [...], "identities": {path: {"device",
// "inode"}}}; an earlier version's file, folders alone, reads as such),
// never a Trash; none when it is missing or unreadable.
RememberedFolders readRememberedFolders(const std::filesystem::path& file);
// `remembered` as the whole of `file`, the newest `kRememberedFolders` kept,
// none in a Trash.
inline constexpr size_t kRememberedFolders = 32;
bool writeRememberedFolders(const std::filesystem::path& file, const RememberedFolders& remembered,
                            std::string& err);

// A recording left with no video by a service killed before its first
// fragment: its video an empty file, or no video at all and an input log
// that holds only its header (with no metadata sidecar, which only a stop
// writes). Removes each of its files that is this user's own regular file
// and that no process writes (platform::file_writers), and returns them;
// none when `mp4` is no such leftover, or one of its files is written or
// not ours, or whether it is written cannot be told.
std::vector<std::string> removeIfNoVideo(const std::string& mp4);

}  // namespace corvanta::service::http_service_detail
