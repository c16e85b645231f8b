#pragma once
// What the recording tests read back: the MP4 (support/mp4_readback.h), the
// input-event CSV and the log.

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/mp4_readback.h"
#include "support/test_env.h"
#include "util/logger.h"

namespace recording_test {

using corvanta_test::decodeAudio;
using corvanta_test::Mp4Info;
using corvanta_test::Mp4Stream;
using corvanta_test::readMp4;

struct CsvRow {
    uint64_t frame = 0;
    std::string type;
    std::string args;  // unquoted
};

// Data rows of an input-event CSV (frame_number,timestamp,event_type,event_args).
inline std::vector<CsvRow> readCsv(const std::string& path, std::string* header = nullptr) {
    std::vector<CsvRow> rows;
    std::istringstream in(corvanta_test::readFile(path));
    std::string line;
    if (std::getline(in, line) && header) *header = line;
    while (std::getline(in, line)) {
        const size_t a = line.find(',');
        const size_t b = line.find(',', a + 1);
        const size_t c = line.find(',', b + 1);
        if (c == std::string::npos) continue;
        CsvRow row;
        row.frame = std::stoull(line.substr(0, a));
        row.type = line.substr(b + 1, c - b - 1);
        std::string args = line.substr(c + 1);
        if (args.size() >= 2 && args.front() == '"' && args.back() == '"') {
            args = args.substr(1, args.size() - 2);
            std::string unquoted;
            for (size_t i = 0; i < args.size(); ++i) {
                unquoted += args[i];
                if (args[i] == '"' && i + 1 < args.size() && args[i + 1] == '"') ++i;
            }
            args = unquoted;
        }
        row.args = args;
        rows.push_back(row);
    }
    return rows;
}

// The process-wide logger in a directory of its own; `since` gives what was
// written after a mark, so a test looks only at its own lines.
class LogWatch {
public:
    LogWatch() : mark_(text().size()) {}
    static std::string text() {
        static corvanta_test::TempDir dir;
        util::LocalLogOptions options;
        options.log_directory = dir.str();
        return corvanta_test::readFile(util::Logger::getInstance(options).getLogFilePath());
    }
    std::string since() const {
        std::string all = text();
        return mark_ <= all.size() ? all.substr(mark_) : all;
    }
    bool has(const std::string& needle) const { return since().find(needle) != std::string::npos; }
    // Position of a line in the new text; npos when absent.
    size_t at(const std::string& needle) const { return since().find(needle); }

private:
    size_t mark_;
};

}  // namespace recording_test
