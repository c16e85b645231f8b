#pragma once
// The state database: the recordings the service started (their
// identities), registered recordings (sessions), their files with upload
// state, a few settings and the transcription-job queue, in one SQLite file
// at schema version 13. This is the only code of corvanta-core that
// issues SQL; every value that comes from outside is bound as a parameter.
//
// Threads: the main thread (initialize, shutdown), HTTP worker threads, the
// upload worker and its watchdog. The file is in WAL mode and every
// operation runs on a connection of its own, lent to its thread for the
// operation (and every operation of this store it calls on that thread), so
// readers never wait for a writer, and a writer waits for another's lock (up
// to 5 s, SQLite's busy wait) on its own connection without holding up any
// other caller. Write transactions begin IMMEDIATE. `mutex_` guards only the
// pool (the idle connections, their count and the open state) and is never
// held while SQL runs. Lock order: the pool's mutex, then the identifier
// generator's (never both at once in practice).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace corvanta {

// A row of `sessions`: one registered recording.
struct Session {
    std::string id;
    std::string session_id;
    std::string owner_id;
    std::string game_name;
    std::string game_slug;
    std::string game_store_id;
    int32_t igdb_id = 0;
    std::string lobby_id;
    std::string lobby_code;
    std::string mode = "quest";
    std::string status;
    int64_t created_at = 0;
    int64_t started_at = 0;
    int64_t ended_at = 0;
    bool peer_interacted = false;
    std::string error_message;
    std::string detected_resolution;
};

// A row of `files`: one file of a session with its upload state.
struct File {
    std::string id;
    std::string session_id;
    std::string file_type;
    std::string file_path;
    std::string filename;
    int64_t size_bytes = 0;
    bool is_required = true;
    std::string status;
    int32_t retry_count = 0;
    int64_t uploaded_at = 0;
    std::string s3_key;
    std::string error_message;
};

// One row of the upload history: a file with its session, or a failed
// session that has no files.
struct UploadHistoryEntry {
    std::string id;
    std::string session_id;
    std::string recording_session_id;
    std::string game_name;
    std::string status;
    std::string file_path;
    std::string filename;
    std::string lobby_id;
    std::string lobby_code;
    int64_t started_at = 0;
    int64_t uploaded_at = 0;
    int64_t ended_at = 0;
    int64_t created_at = 0;
    std::string error_message;
    std::string owner_id;  // of the session
};

// A recording this store issued an identity to (a row of
// `recording_identities`): what its start knew, and whether the user
// deleted it. Only such an identity names a recording of ours; sessions an
// earlier version registered have one too, without a secret.
struct IssuedRecording {
    std::string sessionId;  // the identity
    std::string secret;     // what the file carries beside it; empty: none
    std::string ownerId;
    std::string gameName;
    std::string gameSlug;
    std::string gameStoreId;
    int32_t igdbId = 0;
    std::string mode;
    int64_t startedAtMs = 0;
    int64_t issuedAtMs = 0;
    // When the user deleted it (through the API, or into the Trash); 0: not
    // deleted. A recording put into the Trash keeps what its file was there
    // (device and inode), so that the same file put back is told from a copy.
    int64_t deletedAtMs = 0;
    uint64_t deletedDevice = 0;
    uint64_t deletedInode = 0;
};

// One finished recording as it is registered for upload: its session, with
// the recording's own start and end, its video and, when there is one, its
// input log.
struct RecordingRegistration {
    std::string sessionId;  // the recording's identifier
    std::string secret;     // what its file carries beside it (kept when the store issues it now)
    std::string ownerId;
    std::string gameName;
    std::string gameSlug;
    std::string gameStoreId;
    int32_t igdbId = 0;
    std::string mode;
    int64_t startedAtMs = 0;
    int64_t endedAtMs = 0;
    std::filesystem::path video;
    std::filesystem::path inputLog;  // empty: none
};

class SQLiteState {
public:
    // A row of `transcription_jobs`.
    struct TranscriptionJob {
        std::string id;
        std::string session_id;
        std::string mic_path;
        std::string transcript_path;
        std::string model_id;
        std::string status;
        int32_t attempts = 0;
        int64_t enqueued_at_ms = 0;
        int64_t started_at_ms = 0;
        int64_t finished_at_ms = 0;
        std::string error_message;
        int32_t progress_percent = 0;
        std::string error_code;
        int64_t progress_updated_at_ms = 0;
    };

    SQLiteState();
    ~SQLiteState();
    SQLiteState(SQLiteState&& other) noexcept;
    SQLiteState& operator=(SQLiteState&& other) noexcept;
    SQLiteState(const SQLiteState&) = delete;
    SQLiteState& operator=(const SQLiteState&) = delete;

    // Opening, closing and the schema.
    bool initialize(const std::filesystem::path& dbPath, std::string& err);
    void shutdown();
    bool isInitialized() const;

    // Schema helpers; inside initialize they run on its connection (the
    // thread's lease), and on their own they take a connection of the pool.
    bool executeSQL(const std::string& sql, std::string& err);
    bool runMigrations(std::string& err);
    bool createTables(std::string& err);
    bool createIndexes(std::string& err);
    bool tableExists(const std::string& table);
    bool columnExists(const std::string& table, const std::string& column);
    int32_t getSchemaVersion();
    bool setSchemaVersion(int32_t version, std::string& err);
    bool migrateV1toV2(std::string& err);
    bool migrateV2toV3(std::string& err);
    bool migrateV3toV4(std::string& err);
    bool migrateV4toV5(std::string& err);
    bool migrateV5toV6(std::string& err);
    bool migrateV6toV7(std::string& err);
    bool migrateV7toV8(std::string& err);
    bool migrateV8toV9(std::string& err);
    bool migrateV9toV10(std::string& err);
    bool migrateV10toV11(std::string& err);
    bool migrateV11toV12(std::string& err);
    bool migrateV12toV13(std::string& err);

    static std::string generateUUID12();
    static int64_t getCurrentTimestamp();

    // Sessions and files.
    std::string createSession(const std::string& sessionId, const std::string& ownerId,
                              const std::string& gameName, const std::string& gameSlug,
                              const std::string& gameStoreId, int32_t igdbId,
                              const std::string& lobbyId, const std::string& lobbyCode,
                              const std::string& mode);
    std::optional<Session> getSession(const std::string& id);
    std::optional<Session> getSessionByUuid(const std::string& sessionId);
    bool updateSessionStatus(const std::string& id, const std::string& status,
                             const std::string& reason);
    bool endSession(const std::string& id, int64_t endedAtMs);
    bool deleteSession(const std::string& id);

    std::string addFile(const std::string& sessionRowId, const std::string& fileType,
                        const std::filesystem::path& filePath, bool isRequired,
                        const std::string& initialStatus);
    std::optional<File> getFile(const std::string& id);
    bool updateFileStatus(const std::string& id, const std::string& status,
                          const std::string& s3Key, const std::string& reason);
    // "uploaded" with its key, and the size the object was sent with: the
    // file may have changed since it was registered.
    bool markFileUploaded(const std::string& id, const std::string& s3Key, int64_t sizeBytes);
    int32_t failPendingSidecarsForSession(const std::string& sessionRowId,
                                          const std::string& reason);
    bool incrementRetryCount(const std::string& fileId);
    bool decrementRetryCount(const std::string& fileId);
    bool setNextAttemptAt(const std::string& fileId, int64_t unixSeconds);
    std::vector<File> getFilesForSession(const std::string& sessionRowId);
    std::optional<File> getNextPendingFile();
    // The next file as getNextPendingFile picks it, among the recordings of
    // `ownerId` alone.
    std::optional<File> getNextPendingFileOf(const std::string& ownerId);
    // Files waiting whose recording belongs to another user than `ownerId`
    // (and to somebody).
    int64_t getPendingFileCountOfOthers(const std::string& ownerId);
    std::optional<Session> getSessionForFile(const std::string& fileId);

    // The identity of a recording that starts now, with its secret and what
    // its start knows; false with err when the store is closed or refuses,
    // or the identity was issued before.
    bool issueRecording(const IssuedRecording& recording, std::string& err);
    // What the store issued under `sessionId`; none for an identity it never
    // issued (nor registered).
    std::optional<IssuedRecording> issuedRecording(const std::string& sessionId);
    // The user deleted the recording: remembered by its identity (issued now
    // when it never was), with what its file was where it lies deleted
    // (0, 0: gone). No registration of it is taken afterwards.
    bool markRecordingDeleted(const std::string& sessionId, uint64_t device, uint64_t inode, std::string& err);
    // The user put the recording back where it can be registered again.
    bool clearRecordingDeleted(const std::string& sessionId, std::string& err);
    // Recordings registered while nobody was signed in go to `ownerId`; how
    // many sessions it took.
    int32_t claimUnownedRecordings(const std::string& ownerId);

    // A finished recording, registered whole or not at all (one
    // transaction): its session's row id, or empty with err when the store
    // is closed or refuses (a full disk, say, or a recording the user
    // deleted). Its identity is issued with it when it was not.
    std::string registerRecording(const RecordingRegistration& recording, std::string& err);
    // Whether a file row names this file, however its folder was spelled
    // (a symlink, "..", a trailing slash).
    bool isFileRegistered(const std::string& path);
    // The registered videos by that file name (File: id, session_id,
    // file_path, filename, size_bytes as registered, status).
    std::vector<File> videosNamed(const std::string& filename);
    // The video of every registered recording with a file not uploaded yet
    // (any status but "uploaded"), the video itself or its input log.
    std::vector<File> videosAwaitingUpload();
    // The recording of session row `sessionRowId` lies at `video` now, and
    // its input log at `inputLog` (empty: where it was): its file rows say
    // so, in one transaction; their upload state stays as it was. False with
    // err when the store refuses or has no video of that session.
    bool moveRecording(const std::string& sessionRowId, const std::filesystem::path& video,
                       const std::filesystem::path& inputLog, std::string& err);
    // The recording of `sessionRowId` is not to be uploaded: every file row
    // of it not uploaded yet goes (it leaves the queue), and the session row
    // too when none of its files was uploaded, in one transaction. The file
    // rows removed; -1 with err when the store refuses.
    int32_t withdrawRecording(const std::string& sessionRowId, std::string& err);

    // Upload-queue maintenance, history and counters.
    void resetStuckUploads();
    int32_t resetFailedUploads();
    int32_t releaseHeldFiles(const std::string& scope);
    int32_t pauseSessionUploads(const std::string& scope);
    int32_t resumeSessionUploads(const std::string& scope);
    std::vector<Session> getIncompleteSessions();
    std::vector<UploadHistoryEntry> getUploadHistory(int32_t limit);
    int64_t getPendingFileCount();
    std::vector<std::string> getPendingFileNames(int32_t limit);
    int64_t getSessionCountByStatus(const std::string& status);
    int64_t getFileCountByStatus(const std::string& status);
    int64_t getTotalUploadedBytes();

    // Settings.
    bool setSetting(const std::string& key, const std::string& value);
    std::optional<std::string> getSetting(const std::string& key);

    // Transcription jobs. The two recovery operations return
    // (jobs returned to pending, jobs failed).
    std::string enqueueTranscriptionJob(const std::string& sessionId, const std::string& micPath,
                                        const std::string& transcriptPath,
                                        const std::string& modelId);
    std::optional<TranscriptionJob> getTranscriptionJobForSession(const std::string& sessionId);
    std::optional<TranscriptionJob> claimNextPendingTranscriptionJob();
    bool updateTranscriptionJobProgress(const std::string& jobId, int32_t percent);
    bool markTranscriptionJobDone(const std::string& jobId);
    bool markTranscriptionJobFailed(const std::string& jobId, const std::string& message,
                                    const std::string& code);
    bool markTranscriptionJobPending(const std::string& jobId);
    std::pair<int32_t, int32_t> resetStuckTranscriptionJobs(int32_t attemptLimit);
    std::pair<int32_t, int32_t> reapStaleTranscriptionJobs(int32_t attemptLimit, int64_t maxAgeMs);
    std::optional<TranscriptionJob> getTranscriptionJob(const std::string& jobId);
    std::vector<TranscriptionJob> getRecentTranscriptionJobs(int32_t limit);
    std::vector<std::string> getLiveTranscriptionMicPaths();

private:
    // One connection for the calling thread's operation; the same one again
    // for an operation it calls on the same thread. Null (the operation then
    // fails as on a closed store) when the store is not open.
    class Use {
    public:
        explicit Use(SQLiteState& store);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        operator sqlite3*() const { return db_; }

    private:
        SQLiteState& store_;
        sqlite3* db_ = nullptr;
        bool owner_ = false;
        uint64_t generation_ = 0;
    };
    friend class Use;
    // A new connection to path_ with the store's settings; null with err.
    sqlite3* openConnection(std::string& err);
    // Closes every idle connection and waits for those lent out; under
    // `lock` (of mutex_), which it releases while waiting.
    void closeAll(std::unique_lock<std::mutex>& lock);
    // Runs one table rebuild (a migration step that recreates `files`) the
    // way SQLite documents it: foreign keys off outside the transaction.
    bool rebuildFilesTable(const char* step, bool fromTriplets, std::string& err);
    bool ensureBaseTables(std::string& err);
    // Drops and recreates the upload queue and its triggers, filled from the
    // base tables.
    bool rebuildUploadQueue(std::string& err);
    // "ALTER TABLE table ADD COLUMN column declaration" when the column is
    // missing; with skipMissingTable, nothing when the table is missing too.
    bool addMissingColumn(const char* table, const char* column, const char* declaration,
                          bool skipMissingTable, std::string& err);
    std::pair<int32_t, int32_t> recoverTranscriptionJobs(const char* failSql,
                                                         const char* pendingSql,
                                                         int32_t attemptLimit, int64_t nowMs,
                                                         int64_t cutoffMs, bool withCutoff);
    bool transcriptionJobExists(const std::string& jobId);
    int32_t updateFilesInScope(const char* func, const char* allSql, const char* oneSql,
                               const std::string& scope, const char* event,
                               const char* countKey);
    int32_t execAndCount(const char* sql);

    std::string path_;
    bool open_ = false;
    bool opening_ = false;        // initialize runs
    uint64_t generation_ = 0;     // counts closes: a connection of an earlier open is not kept
    std::vector<sqlite3*> idle_;  // connections no operation holds
    size_t lent_ = 0;             // connections operations hold
    mutable std::mutex mutex_;    // guards the six above
    std::condition_variable returned_;
};

}  // namespace corvanta
