// Log levels, lines, file naming and pruning, directories.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/test_env.h"
#include "util/logger.h"
#include "util/logger_impl.h"
#include "util/thread_registry.h"
#include "util_test_helpers.h"

namespace {

using corvanta_test::readFile;
using corvanta_test::TempDir;
using util::LocalLogOptions;
using util::LocalLogProduct;
using util::Logger;
using util::LogLevel;

size_t queuedRecords(Logger& logger) {
    std::lock_guard<std::mutex> lock(logger.impl().otel_mutex);
    return logger.impl().otel_queue.size();
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

TEST(LogLevelTest, StringToLevel) {
    struct Case {
        const char* text;
        LogLevel level;
    } cases[] = {
        {"DEBUG", LogLevel::DEBUG}, {"info", LogLevel::INFO},   {"warning", LogLevel::WARN},
        {"Warn", LogLevel::WARN},   {"ERROR", LogLevel::ERROR}, {"Fatal", LogLevel::FATAL},
        {"TRACE", LogLevel::INFO},  {" INFO", LogLevel::INFO},  {"", LogLevel::INFO},
        {"DEBUG ", LogLevel::INFO},
    };
    for (const auto& c : cases) EXPECT_EQ(util::stringToLogLevel(c.text), c.level) << "'" << c.text << "'";
}

TEST(LogLevelTest, Names) {
    EXPECT_STREQ(util::logLevelName(LogLevel::DEBUG), "DEBUG");
    EXPECT_STREQ(util::logLevelName(LogLevel::FATAL), "FATAL");
    EXPECT_STREQ(util::logLevelName(static_cast<LogLevel>(7)), "UNKN");
    EXPECT_STREQ(util::logLevelName(static_cast<LogLevel>(-1)), "UNKN");
}

TEST(LocalLogDirectoryTest, Table) {
    const std::filesystem::path tmp = "/run/user/1000";
    struct Case {
        LocalLogProduct product;
        bool useLocalAppData;
        const char* localAppData;
        const char* home;
        std::string expected;
    } cases[] = {
        {LocalLogProduct::CoreService, false, nullptr, "/home/u", "/run/user/1000/CorVanta/logs"},
        {LocalLogProduct::CoreService, false, "/lad", "/home/u", "/lad/CorVanta/logs"},
        {LocalLogProduct::CoreService, false, "", nullptr, "CorVanta/logs"},
        {LocalLogProduct::BrassmoorRecorder, false, nullptr, "/home/u",
         "/home/u/Library/Application Support/Brassmoor/logs"},
        {LocalLogProduct::BrassmoorRecorder, false, "/lad", "", "/run/user/1000/Brassmoor/logs"},
        {LocalLogProduct::BrassmoorRecorder, false, nullptr, nullptr, "/run/user/1000/Brassmoor/logs"},
        {LocalLogProduct::BrassmoorRecorder, true, "/lad", "/home/u", "/lad/Brassmoor/logs"},
        {LocalLogProduct::BrassmoorRecorder, true, "", "/home/u", "/run/user/1000/Brassmoor/logs"},
        {static_cast<LocalLogProduct>(5), false, nullptr, nullptr, "/run/user/1000/CorVanta/logs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::localLogDirectory(c.product, c.useLocalAppData, c.localAppData, c.home, tmp).string(),
                  c.expected);
    }
}

class LoggerTest : public ::testing::Test {
protected:
    TempDir dir;
    std::unique_ptr<Logger> make(LocalLogProduct product = LocalLogProduct::CoreService) {
        return std::make_unique<Logger>(LocalLogOptions{product, dir.str()});
    }
};

TEST_F(LoggerTest, LineFormatAndLevels) {
    auto logger = make();
    struct Case {
        LogLevel level;
        const char* printed;  // nullptr: dropped by the INFO threshold
    } cases[] = {
        {LogLevel::DEBUG, nullptr},          {LogLevel::INFO, "INFO"},   {LogLevel::WARN, "WARN"},
        {LogLevel::ERROR, "ERROR"},          {LogLevel::FATAL, "FATAL"}, {static_cast<LogLevel>(7), "UNKN"},
    };
    const std::string id = std::to_string(util::currentThreadId());
    int line = 50;
    for (const auto& c : cases) {
        std::string before = readFile(logger->getLogFilePath());
        size_t queued = queuedRecords(*logger);
        logger->log(c.level, "corvanta-core (Linux) starting", "/build/src/service/main_mac", ++line);
        std::string added = readFile(logger->getLogFilePath()).substr(before.size());
        if (c.printed == nullptr) {
            EXPECT_EQ(added, "");
            EXPECT_EQ(queuedRecords(*logger), queued);
            continue;
        }
        std::regex shape(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]\[)" + std::string(c.printed) + R"(\]\[T:)" +
                         id + R"(:Main\]\[main_mac:)" + std::to_string(line) +
                         R"(\] corvanta-core \(Linux\) starting\n)");
        EXPECT_TRUE(std::regex_match(added, shape)) << added;
        EXPECT_EQ(queuedRecords(*logger), queued + 1);
    }
}

TEST_F(LoggerTest, MessagesAreWrittenUnchanged) {
    auto logger = make();
    logger->log(LogLevel::WARN, "first\nsecond", "a/b/c/file.cpp", 7);
    logger->log(LogLevel::INFO, "bytes \xC3\x28 \"quoted\"", nullptr, 0);
    auto got = lines(readFile(logger->getLogFilePath()));
    ASSERT_EQ(got.size(), 3u);
    EXPECT_NE(got[0].find("][file.cpp:7] first"), std::string::npos) << got[0];
    EXPECT_EQ(got[1], "second");
    EXPECT_NE(got[2].find("][:0] bytes \xC3\x28 \"quoted\""), std::string::npos) << got[2];
}

TEST_F(LoggerTest, ThresholdFollowsSetLogLevel) {
    auto logger = make();
    EXPECT_EQ(logger->getLogLevel(), LogLevel::INFO);
    logger->setLogLevel("debug");
    EXPECT_EQ(logger->getLogLevel(), LogLevel::DEBUG);
    logger->log(LogLevel::DEBUG, "visible", __FILE__, __LINE__);
    logger->setLogLevel(LogLevel::ERROR);
    logger->log(LogLevel::WARN, "hidden", __FILE__, __LINE__);
    std::string text = readFile(logger->getLogFilePath());
    EXPECT_NE(text.find("[DEBUG]"), std::string::npos);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggerTest, FileNameModeAndNothingOnStdout) {
    ::testing::internal::CaptureStdout();
    auto logger = make(LocalLogProduct::BrassmoorRecorder);
    logger->log(LogLevel::INFO, "hello", __FILE__, __LINE__);
    logger->setThreadName("Main");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    std::filesystem::path path = logger->getLogFilePath();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(brassmoor-recorder_\d{4}\.\d\d\.\d\d_\d\d-\d\d-\d\d\.log)")))
        << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggerTest, PruningKeepsNineOfTheProductAndTouchesNothingElse) {
    auto now = std::filesystem::file_time_type::clock::now();
    std::vector<std::string> ours;
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "corvanta_2020.01.%02d_00-00-00.log", i + 1);
        corvanta_test::writeFile(dir / name, "old");
        std::filesystem::last_write_time(dir / name, now - std::chrono::hours(100 - i));
        ours.push_back(name);
    }
    const char* others[] = {"corvanta.log", "corvanta_notes.txt", "brassmoor-recorder_2020.01.01_00-00-00.log",
                            "brassmoor-recorder_2020.01.02_00-00-00.log",
                            "brassmoor-recorder_2020.01.03_00-00-00.log"};
    for (const char* name : others) {
        corvanta_test::writeFile(dir / name, "other");
        std::filesystem::last_write_time(dir / name, now - std::chrono::hours(1000));
    }
    std::filesystem::create_directory(dir / "corvanta_dir.log");

    auto logger = make();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(dir / ours[i])) << ours[i];
    for (int i = 3; i < 12; ++i) EXPECT_TRUE(std::filesystem::exists(dir / ours[i])) << ours[i];
    for (const char* name : others) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir / "corvanta_dir.log"));
    EXPECT_TRUE(std::filesystem::exists(logger->getLogFilePath()));

    size_t productFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && name.rfind("corvanta_", 0) == 0 && entry.path().extension() == ".log") {
            ++productFiles;
        }
    }
    EXPECT_EQ(productFiles, 10u);
}

// A log file some process writes (a service that runs on while other
// starts and self-tests come and go) is neither counted nor removed; once
// nobody writes it, it is an old file like the others.
TEST_F(LoggerTest, PruningPassesOverFilesInUse) {
    auto running = make();
    const std::string inUse = running->getLogFilePath();
    ASSERT_FALSE(inUse.empty());
    auto now = std::filesystem::file_time_type::clock::now();
    std::filesystem::last_write_time(inUse, now - std::chrono::hours(200));
    std::vector<std::string> newer;
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "corvanta_2020.02.%02d_00-00-00.log", i + 1);
        corvanta_test::writeFile(dir / name, "refused start");
        std::filesystem::last_write_time(dir / name, now - std::chrono::hours(100 - i));
        newer.push_back(name);
    }

    auto next = make();
    EXPECT_TRUE(std::filesystem::exists(inUse));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::filesystem::exists(dir / newer[i])) << newer[i];
    for (int i = 3; i < 12; ++i) EXPECT_TRUE(std::filesystem::exists(dir / newer[i])) << newer[i];
    running->log(LogLevel::INFO, "still here", __FILE__, __LINE__);
    EXPECT_NE(readFile(inUse).find("still here"), std::string::npos);

    // Its writers gone, it is the oldest (a start within the same second
    // makes a new file of that name).
    running.reset();
    next.reset();
    std::filesystem::last_write_time(inUse, now - std::chrono::hours(200));
    auto third = make();
    EXPECT_EQ(readFile(inUse).find("still here"), std::string::npos);
}

TEST_F(LoggerTest, TwoStartsWithinOneSecondShareTheFile) {
    // Retried only when the two starts straddle a second boundary.
    for (int attempt = 0; attempt < 5; ++attempt) {
        TempDir here;
        std::string firstPath, secondPath;
        {
            Logger first(LocalLogOptions{LocalLogProduct::CoreService, here.str()});
            first.log(LogLevel::INFO, "from the first start", __FILE__, __LINE__);
            firstPath = first.getLogFilePath();
        }
        Logger second(LocalLogOptions{LocalLogProduct::CoreService, here.str()});
        second.log(LogLevel::INFO, "from the second start", __FILE__, __LINE__);
        secondPath = second.getLogFilePath();
        if (firstPath != secondPath) continue;
        auto got = lines(readFile(secondPath));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NE(got[0].find("from the first start"), std::string::npos);
        EXPECT_NE(got[1].find("from the second start"), std::string::npos);
        return;
    }
    FAIL() << "never started twice within one second";
}

TEST_F(LoggerTest, SetLogDirectorySwitchesAndFailsWithoutAFile) {
    auto logger = make();
    logger->log(LogLevel::INFO, "before the switch", __FILE__, __LINE__);
    const std::string firstPath = logger->getLogFilePath();

    const auto target = dir / "recording" / "logs";
    logger->setLogDirectory(target.string());
    EXPECT_EQ(logger->getLogDirectory(), target.string());
    EXPECT_EQ(std::filesystem::path(logger->getLogFilePath()).parent_path(), target);
    logger->log(LogLevel::INFO, "after the switch", __FILE__, __LINE__);
    EXPECT_EQ(readFile(firstPath).find("after the switch"), std::string::npos);
    EXPECT_NE(readFile(logger->getLogFilePath()).find("after the switch"), std::string::npos);

    corvanta_test::writeFile(dir / "plain-file", "x");
    EXPECT_THROW(logger->setLogDirectory((dir / "plain-file" / "logs").string()),
                 std::filesystem::filesystem_error);
    EXPECT_EQ(logger->getLogDirectory(), target.string());
    EXPECT_EQ(logger->getLogFilePath(), "");
    size_t queued = queuedRecords(*logger);
    logger->log(LogLevel::INFO, "nowhere to go", __FILE__, __LINE__);
    EXPECT_EQ(queuedRecords(*logger), queued + 1);  // still exported

    logger->setLogDirectory((dir / "again").string());
    logger->log(LogLevel::INFO, "back again", __FILE__, __LINE__);
    EXPECT_NE(readFile(logger->getLogFilePath()).find("back again"), std::string::npos);
}

TEST_F(LoggerTest, UnusableDirectoryLeavesALoggerWithoutFile) {
    corvanta_test::writeFile(dir / "plain-file", "x");
    ::testing::internal::CaptureStderr();
    Logger logger(LocalLogOptions{LocalLogProduct::CoreService, (dir / "plain-file" / "logs").string()});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Could not create log directory: "), std::string::npos) << err;
    EXPECT_EQ(logger.getLogFilePath(), "");
    logger.log(LogLevel::ERROR, "still fine", __FILE__, __LINE__);
    EXPECT_EQ(queuedRecords(logger), 1u);
}

TEST_F(LoggerTest, ThreadNamesInLines) {
    auto logger = make();
    std::string id;
    std::thread worker([&] {
        id = std::to_string(logger->getCurrentThreadId());
        logger->log(LogLevel::INFO, "unnamed", __FILE__, __LINE__);
        logger->setThreadName("PttMonitor");
        logger->log(LogLevel::INFO, "named", __FILE__, __LINE__);
        EXPECT_EQ(logger->getCurrentThreadName(), "PttMonitor");
    });
    worker.join();
    auto got = lines(readFile(logger->getLogFilePath()));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(std::regex_search(got[0], std::regex(R"(\]\[T:)" + id + R"(:Worker-\d+\]\[)"))) << got[0];
    EXPECT_NE(got[1].find("][T:" + id + ":PttMonitor]["), std::string::npos) << got[1];
}

// Without XDG_RUNTIME_DIR the default directory falls back to this user's
// own folder in the home, never to the shared temporary directory.
class LoggerDefaultDirectoryTest : public ::testing::Test {
protected:
    TempDir tmp;
    corvanta_test::ScopedEnv tmpdir{"TMPDIR", tmp.str().c_str()};
    corvanta_test::ScopedEnv xdg{"XDG_RUNTIME_DIR", nullptr};
    corvanta_test::ScopedEnv localAppData{"LOCALAPPDATA", nullptr};
    const std::filesystem::path fakeHome = tmp / "home";
    corvanta_test::ScopedEnv home{"HOME", fakeHome.c_str()};
    std::filesystem::path userDir = fakeHome / ".local/state/corvanta";
    void SetUp() override { std::filesystem::create_directories(fakeHome); }
};

TEST_F(LoggerDefaultDirectoryTest, PerUserDirectoryIsCreatedPrivate) {
    // The recorder mode logs under HOME (without HOME, under the password
    // database's home: tests/service/main_test.cpp runs that case with a
    // password database of its own); the core service in the home's state
    // directory.
    struct Case {
        LocalLogProduct product;
        std::filesystem::path dir;
        std::filesystem::path made;  // the first folder the logger had to make
    } cases[] = {{LocalLogProduct::CoreService, userDir / "CorVanta/logs", fakeHome / ".local"},
                 {LocalLogProduct::BrassmoorRecorder, fakeHome / "Library/Application Support/Brassmoor/logs",
                  fakeHome / "Library"}};
    for (const auto& c : cases) {
        const mode_t saved = ::umask(022);
        Logger logger(LocalLogOptions{c.product, ""});
        ::umask(saved);
        EXPECT_EQ(logger.getLogDirectory(), c.dir.string());
        EXPECT_EQ(std::filesystem::path(logger.getLogFilePath()).parent_path(), c.dir);
        for (std::filesystem::path p = c.dir;; p = p.parent_path()) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
            if (p == c.made) break;
        }
    }
}

TEST_F(LoggerDefaultDirectoryTest, XdgRuntimeDirWins) {
    TempDir runtime;
    corvanta_test::ScopedEnv xdgSet{"XDG_RUNTIME_DIR", runtime.str().c_str()};
    Logger logger(LocalLogOptions{});
    EXPECT_EQ(std::filesystem::path(logger.getLogFilePath()).parent_path(), runtime / "CorVanta" / "logs");
    EXPECT_FALSE(std::filesystem::exists(userDir));
}

TEST_F(LoggerDefaultDirectoryTest, PlantedLinkIsRefused) {
    TempDir elsewhere;
    std::filesystem::create_directories(userDir.parent_path());
    std::filesystem::create_directory_symlink(elsewhere.path(), userDir);
    ::testing::internal::CaptureStderr();
    Logger logger(LocalLogOptions{});
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: Could not create log directory: "), std::string::npos) << err;
    EXPECT_EQ(logger.getLogFilePath(), "");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
