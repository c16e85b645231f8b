#pragma once
// A prepared statement that finalizes itself, for the state store's own files.
// Texts are bound as copies with their full length, so embedded NUL bytes and
// long texts arrive unchanged; a bind that SQLite refuses makes the statement
// fail instead of running with a NULL in its place. Given the operation's
// name, a statement that cannot be prepared logs "sqlite.prepare_failed".
//
// Threads: used only on the thread that made it, on the connection that thread
// holds for the operation.

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "util/logger.h"

namespace corvanta::sqlite_state_detail {

inline constexpr const char* kNotOpen = "Database not initialized";

// How long an operation waits for a lock another connection holds.
inline constexpr int kBusyTimeoutMs = 5000;

// SQLite's message for the connection, or our text when there is none.
inline std::string errorText(sqlite3* db) {
    if (db == nullptr) return kNotOpen;
    const char* msg = sqlite3_errmsg(db);
    if (msg == nullptr || *msg == '\0') return "Unknown SQL error";
    return msg;
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql, const char* func = nullptr) : db_(db) {
        if (db_ == nullptr) {
            error_ = kNotOpen;
        } else if (sqlite3_prepare_v2(db_, sql, -1, &stmt_, nullptr) != SQLITE_OK || stmt_ == nullptr) {
            error_ = errorText(db_);
            if (stmt_ != nullptr) sqlite3_finalize(stmt_);
            stmt_ = nullptr;
        }
        if (stmt_ == nullptr && func != nullptr) {
            LOG_EVENT(util::LogLevel::ERROR, "sqlite.prepare_failed",
                      {{"error", error_}, {"func", func}});
        }
    }
    ~Statement() {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool prepared() const { return stmt_ != nullptr; }
    // The preparation error, or after a failed step the error of that step.
    const std::string& error() const { return error_; }

    void bindText(int index, const std::string& value) {
        record(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                   SQLITE_UTF8));
    }
    void bindTextOrNull(int index, const std::string& value) {
        if (value.empty()) {
            record(sqlite3_bind_null(stmt_, index));
        } else {
            bindText(index, value);
        }
    }
    void bindInt(int index, int32_t value) { record(sqlite3_bind_int(stmt_, index, value)); }
    void bindInt64(int index, int64_t value) {
        record(sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)));
    }

    // SQLITE_ROW, SQLITE_DONE or an error code (error() then holds the text).
    int step() {
        if (bind_rc_ != SQLITE_OK) {
            error_ = std::string("cannot bind parameter: ") + sqlite3_errstr(bind_rc_);
            return bind_rc_;
        }
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) error_ = errorText(db_);
        return rc;
    }
    // True when the statement ran to completion.
    bool run() { return step() == SQLITE_DONE; }
    // Rows changed by this statement; only meaningful right after run() was true.
    int32_t changes() const { return sqlite3_changes(db_); }

    std::string text(int column) const {
        const unsigned char* p = sqlite3_column_text(stmt_, column);
        if (p == nullptr) return {};
        int n = sqlite3_column_bytes(stmt_, column);
        return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    }
    int32_t int32(int column) const { return sqlite3_column_int(stmt_, column); }
    int64_t int64(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

private:
    void record(int rc) {
        if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
    }

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
    int bind_rc_ = SQLITE_OK;
};

}  // namespace corvanta::sqlite_state_detail
