#pragma once
// What stands between the user and a recording on this machine: the X
// display cannot be read, keyboard and mouse cannot be observed (no RECORD
// extension), too little free space on the recordings drive. Built afresh for
// each request; the encoder probe runs once per process, and the request for
// screen access at most once.
//
// Threads: any HTTP worker, several at once; the probe's one-time start and
// the request's once-flag are the only shared state.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service/http/hook_records.h"

namespace corvanta::service {

namespace http_service_detail {

// Where the report's findings come from. Every member is set; the defaults
// ask the platform. Tests stand in where a machine cannot be made to fail on
// cue (access refused, exactly 10 GiB free).
struct EnvProbes {
    std::function<bool()> screenRecordingGranted;
    std::function<bool()> inputMonitoringGranted;
    std::function<void()> requestScreenRecording;
    std::function<bool(const std::filesystem::path& path, uint64_t& available, std::string& err)> availableSpace;
    std::function<bool()> encoderAvailable;
};
EnvProbes systemEnvProbes();

inline constexpr uint64_t kMinimumFreeBytes = 10ull * 1024 * 1024 * 1024;

// `recordingsDir` may be empty or name a folder that does not exist yet: the
// nearest existing ancestor is measured, "/" when there is none.
EnvReport build_env_report(const std::string& recordingsDir);
EnvReport build_env_report(const std::string& recordingsDir, const EnvProbes& probes);

// Whether the default video encoder opens at 1280x720, 60 frames/s; probed by
// the first caller, then cached for the process.
bool h264_encoder_available();

// CORVANTA_DEV begins with "1"; read afresh on each call.
bool is_dev_run();
// The paragraph a development run adds to a finding about `facility`.
std::string dev_permission_note(const std::string& facility);
inline constexpr const char* kDisplayFacility = "the X display";
inline constexpr const char* kInputFacility = "the X display's RECORD extension";

// The folder whose space the report measures for `recordingsDir`.
std::filesystem::path measuredFolder(const std::string& recordingsDir);

// Whether files can be made in the folder, or, where it does not exist yet,
// in its nearest existing ancestor (which must be a folder); asked of the
// file system (permissions, read-only mounts), nothing is written.
bool folder_writable(const std::string& folder, std::string& err);
// Makes the folder with its missing parents and writes (then removes) a
// small file in it: what a recording is about to do, tried first.
bool folder_takes_files(const std::string& folder, std::string& err);

// The blockers of the recordings' own storage, added to a report: the
// recordings folder cannot take files (OUTPUT_PATH_NOT_WRITABLE), the state
// store is not open (yet), so nothing recorded is kept for upload until it
// opens (STATE_STORE_UNAVAILABLE; `storeError` says why).
void add_storage_blockers(EnvReport& report, const std::string& recordingsDir, bool storeOpen,
                          const std::string& storeError);

}  // namespace http_service_detail

}  // namespace corvanta::service
