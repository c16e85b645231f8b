#pragma once
// Where recordings live and how their files are named and found again:
// root / game / session / stamp.mp4, with sidecars named after the video.
//
// Roots, game names and returned paths are wide strings (one code point per
// element), converted to and from UTF-8 file-system paths explicitly.
// Stateless apart from the set of paths handed out in this process; safe on
// any thread.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace corvanta::service {

struct RecordingsRootValidation {
    bool ok = false;
    std::wstring normalized;  // only when ok
    std::string error;        // "EMPTY", "NOT_ABSOLUTE", "PARENT_TRAVERSAL"; empty when ok
};

using RecordingTimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

// Lexical checks only; the folder need not exist.
RecordingsRootValidation validateRecordingsRoot(const std::wstring& root);

// Creates root/game/session and returns the new MP4's path there, named by
// the local start time ("%Y-%m-%d_%H-%M-%S.mp4"). When that name is taken
// (a file or sidecar exists, or the path was handed out before in this
// process), "_2", "_3"... is added to the stem. Throws
// std::filesystem::filesystem_error when the folders cannot be created.
std::wstring generateRecordingOutputPath(const std::wstring& root, const std::wstring& gameName,
                                         const std::string& sessionId, RecordingTimePoint time);
std::wstring generateRecordingOutputPath(const std::wstring& root, const std::wstring& gameName,
                                         const std::string& sessionId);

// The video, then stem_input.csv, stem_meta.json, stem_mic.aac and
// stem_transcript.json beside it; empty for an empty path.
std::vector<std::filesystem::path> recordingArtifactSiblings(const std::filesystem::path& video);

// For "rec-<Unix ms>": that time as a local stamp; empty otherwise.
std::wstring recordingTimestampStem(const std::string& sessionId);

bool recordingFileMatchesSession(const std::filesystem::path& file, const std::string& sessionId);
std::vector<std::filesystem::path> recordingFilesMatchingSession(const std::vector<std::filesystem::path>& files,
                                                                 const std::string& sessionId);

std::wstring defaultRecordingsPath();

namespace recording_paths_detail {

std::wstring formatRecordingTimestamp(RecordingTimePoint time);
// Printable ASCII kept, everything else "?": one byte per character.
std::string narrowForLog(const std::wstring& text);

}  // namespace recording_paths_detail

}  // namespace corvanta::service
