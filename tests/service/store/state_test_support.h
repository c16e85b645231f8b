#pragma once
// Helpers shared by the state-store tests: a second raw connection to look at
// and shape the database file, a description of the schema that ignores
// column order, a full dump, and a reader for the structured log events.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "service/store/sqlite_state.h"
#include "support/test_env.h"
#include "util/logger.h"

namespace state_test {

// A plain connection to a database file, for fixtures and inspection.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& path) {
        if (sqlite3_open(path.string().c_str(), &db_) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~RawDb() { sqlite3_close(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* msg = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            ADD_FAILURE() << "SQL failed: " << (msg ? msg : "?") << "\n" << sql;
        }
        sqlite3_free(msg);
    }

    // Every row of a query, each column as text ("NULL" for a NULL).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "prepare failed: " << sqlite3_errmsg(db_) << "\n" << sql;
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (sqlite3_column_type(st, i) == SQLITE_NULL) {
                    row.emplace_back("NULL");
                } else {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
                    row.emplace_back(p, static_cast<size_t>(sqlite3_column_bytes(st, i)));
                }
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }

    std::string text(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
    }
    long long integer(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() || r[0].empty() ? -1 : std::stoll(r[0][0]);
    }

private:
    sqlite3* db_ = nullptr;
};

inline std::string joinRows(const std::vector<std::vector<std::string>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) out += (i ? "|" : "") + row[i];
        out += "\n";
    }
    return out;
}

// The schema as SQLite understands it: objects, each table's columns by name
// with type, NOT NULL, default and key position, foreign keys and indexes.
// Column order and the exact CREATE text are left out: columns added by
// ALTER TABLE come last and are spelled into the stored text differently.
inline std::string describeSchema(const std::filesystem::path& path) {
    RawDb db(path);
    std::string out = joinRows(db.rows(
        "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%' "
        "ORDER BY type, name"));
    for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        const std::string& name = t[0];
        out += "table " + name + "\n";
        out += joinRows(db.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" +
                                name + "') ORDER BY name"));
        out += joinRows(db.rows("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                                "pragma_foreign_key_list('" + name + "') ORDER BY \"from\""));
        for (const auto& idx : db.rows("SELECT name, \"unique\", origin FROM pragma_index_list('" +
                                       name + "') ORDER BY name")) {
            out += "index " + idx[0] + " unique=" + idx[1] + " origin=" + idx[2] + ": " +
                   joinRows(db.rows("SELECT name FROM pragma_index_info('" + idx[0] + "') ORDER BY seqno"));
        }
    }
    return out;
}

// The stored schema text and every row of every table.
inline std::string dumpDatabase(const std::filesystem::path& path) {
    RawDb db(path);
    std::string out = joinRows(db.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name"));
    for (const auto& t : db.rows("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")) {
        out += "rows of " + t[0] + "\n" + joinRows(db.rows("SELECT * FROM \"" + t[0] + "\" ORDER BY rowid"));
    }
    return out;
}

// The rows where the store's upload queue and the join it stands for
// disagree, both ways, each as "missing|..." or "extra|..." (empty when equal).
inline std::string uploadQueueDifference(RawDb& db) {
    const std::string truth =
        "SELECT f.rowid, s.created_at,"
        " CASE f.file_type WHEN 'mp4' THEN 1 WHEN 'csv' THEN 2 WHEN 'json' THEN 3 ELSE 4 END,"
        " f.next_attempt_at, f.retry_count"
        " FROM files f INNER JOIN sessions s ON f.session_id = s.id"
        " WHERE f.status = 'pending' AND s.ended_at IS NOT NULL AND f.file_type IN ('mp4', 'csv', 'json')"
        " AND (f.file_type = 'mp4' OR EXISTS (SELECT 1 FROM files mp4 WHERE mp4.session_id = f.session_id"
        " AND mp4.file_type = 'mp4' AND mp4.status = 'uploaded'))";
    const std::string queue = "SELECT file_rowid, created_at, rank, next_attempt_at, retry_count FROM upload_queue";
    return joinRows(db.rows("SELECT 'missing', * FROM (" + truth + " EXCEPT " + queue + ")")) +
           joinRows(db.rows("SELECT 'extra', * FROM (" + queue + " EXCEPT " + truth + ")"));
}

// Reads the structured events written since construction. The log goes to a
// directory of this test process, so parallel test processes do not mix.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir) {
        util::Logger::getInstance().setLogDirectory(dir.string());
        path_ = util::Logger::getInstance().getLogFilePath();
        std::error_code ec;
        offset_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    }
    std::string text() const {
        std::string all = corvanta_test::readFile(path_);
        return offset_ <= all.size() ? all.substr(offset_) : all;
    }
    // The lines of one event that carry every given field.
    std::vector<std::string> events(const std::string& event,
                                    std::initializer_list<std::pair<std::string, std::string>> fields = {}) const {
        std::vector<std::string> found;
        std::string all = text();
        size_t pos = 0;
        while (pos < all.size()) {
            size_t end = all.find('\n', pos);
            if (end == std::string::npos) end = all.size();
            std::string line = all.substr(pos, end - pos);
            pos = end + 1;
            if (line.find("\"event\":\"" + event + "\"") == std::string::npos) continue;
            bool all_fields = true;
            for (const auto& [k, v] : fields) {
                if (line.find("\"" + k + "\":\"" + v + "\"") == std::string::npos) all_fields = false;
            }
            if (all_fields) found.push_back(line);
        }
        return found;
    }
    bool has(const std::string& event,
             std::initializer_list<std::pair<std::string, std::string>> fields = {}) const {
        return !events(event, fields).empty();
    }

private:
    std::filesystem::path path_;
    size_t offset_ = 0;
};

// A store opened on a fresh file in a temporary directory.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_unique<LogCapture>(dir_ / "logs");
        std::string err;
        ASSERT_TRUE(store_.initialize(dbPath(), err)) << err;
    }
    std::filesystem::path dbPath() const { return dir_ / "upload_state.db"; }

    // A session that has ended, so its files are eligible.
    std::string endedSession(const std::string& recordingId, long long createdAt = 0) {
        std::string id = store_.createSession(recordingId, "owner", "Game", "", "", 0, "", "", "");
        EXPECT_FALSE(id.empty());
        EXPECT_TRUE(store_.endSession(id, 0));
        if (createdAt != 0) {
            RawDb(dbPath()).exec("UPDATE sessions SET created_at = " + std::to_string(createdAt) +
                                 " WHERE id = '" + id + "'");
        }
        return id;
    }
    std::string file(const std::string& session, const std::string& type, const std::string& name) {
        std::string id = store_.addFile(session, type, dir_ / name, type == "mp4", "pending");
        EXPECT_FALSE(id.empty());
        return id;
    }

    corvanta_test::TempDir dir_;
    std::unique_ptr<LogCapture> log_;
    corvanta::SQLiteState store_;
};

}  // namespace state_test
