// Whole files: a reader finds all of the new content or the file as it was,
// whatever stops the write (a full disk, a missing folder, a planted link).

#include "util/fd_io.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/full_disk.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using corvanta_test::TempDir;

std::string entries(const fs::path& folder) {
    std::string names;
    for (const auto& e : fs::directory_iterator(folder)) names += e.path().filename().string() + " ";
    return names;
}

TEST(WholeFile, ReplacesTheFileAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = (dir / "session.json").string();
    std::string err;
    ASSERT_TRUE(util::writeFileWhole(path, "first\n", err)) << err;
    ASSERT_TRUE(util::writeFileWhole(path, "second\n", err, 0600)) << err;
    EXPECT_EQ(corvanta_test::readFile(path), "second\n");
    EXPECT_EQ(entries(dir.path()), "session.json ");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty content is a whole (empty) file.
    ASSERT_TRUE(util::writeFileWhole(path, "", err)) << err;
    EXPECT_EQ(corvanta_test::readFile(path), "");
}

TEST(WholeFile, RefusedWritesLeaveWhatWasThere) {
    TempDir dir;
    const std::string old = (dir / "old.json").string();
    corvanta_test::writeFile(old, "old");
    fs::create_directory(dir / "folder");
    const std::string missing = (dir / "missing" / "a.json").string();
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"a missing folder", missing, "cannot create a temporary file for " + missing + ": No such file or directory"},
        {"a folder at the name", (dir / "folder").string(), "cannot replace " + (dir / "folder").string() + ": not a file"},
        {"a device at the name", "/dev/null", "cannot replace /dev/null: not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        EXPECT_FALSE(util::writeFileWhole(c.path, "new", err));
        EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(corvanta_test::readFile(old), "old");
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(entries(dir.path()).size(), std::string("old.json folder ").size());
}

// Files that happen to carry the name a temporary once had (an earlier
// version's, or a link planted there) are neither written through nor
// truncated: each write makes a temporary of its own.
TEST(WholeFile, TemporaryNamesAreNeverShared) {
    TempDir dir;
    const std::string path = (dir / "clip_meta.json").string();
    corvanta_test::writeFile(path + ".tmp", "someone else's");
    fs::create_symlink(dir / "elsewhere", dir / ".clip_meta.json.tmp");
    std::string err;
    ASSERT_TRUE(util::writeFileWhole(path, "new", err)) << err;
    EXPECT_EQ(corvanta_test::readFile(path), "new");
    EXPECT_EQ(corvanta_test::readFile(path + ".tmp"), "someone else's");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(entries(dir.path()).size(), std::string("clip_meta.json clip_meta.json.tmp .clip_meta.json.tmp ").size());

    // Writers of one file at the same time: each rename brings a whole
    // content, never a mix of two.
    const std::string a(256 * 1024, 'a');
    const std::string b(256 * 1024, 'b');
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto writer = [&](const std::string& content) {
        std::string werr;
        for (int i = 0; i < 40; ++i) {
            if (!util::writeFileWhole(path, content, werr)) ++failures;
        }
    };
    std::thread reader([&] {
        while (!done) {
            const std::string seen = corvanta_test::readFile(path);
            if (seen != a && seen != b && seen != "new") ++failures;
        }
    });
    std::thread wa(writer, a), wb(writer, b);
    wa.join();
    wb.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    const std::string last = corvanta_test::readFile(path);
    EXPECT_TRUE(last == a || last == b);
}

// The mode asked for, narrowed by the umask: a user's umask 077 keeps even a
// file asked for as 0644 to its owner; nothing is ever made wider than the
// umask lets it be.
TEST(WholeFile, TheUmaskNarrowsTheMode) {
    struct Case {
        mode_t umask, mode, expected;
    } cases[] = {{022, 0644, 0644}, {077, 0644, 0600}, {022, 0600, 0600}, {0277, 0600, 0400}};
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.mode));
        const std::string path = (dir / ("f" + std::to_string(c.umask) + "_" + std::to_string(c.mode))).string();
        corvanta_test::writeFile(path, "old");
        ::chmod(path.c_str(), 0666);
        const mode_t saved = ::umask(c.umask);
        std::string err;
        const bool ok = util::writeFileWhole(path, "new", err, c.mode);
        ::umask(saved);
        ASSERT_TRUE(ok) << err;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.expected);
    }
}

// A writer killed at any moment leaves the file whole (old or new content)
// or absent, never empty or cut; a file of the old temporary name is left
// alone.
TEST(WholeFile, AWriterKilledMidWriteLeavesTheFileWholeOrAbsent) {
    TempDir dir;
    const std::string path = (dir / "video_meta.json").string();
    corvanta_test::writeFile(path + ".tmp", "not ours");
    std::vector<std::string> contents;
    for (char c : {'x', 'y', 'z'}) contents.emplace_back(4 * 1024 * 1024, c);
    int rounds_with_file = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            std::string err;
            for (size_t i = 0;; ++i) util::writeFileWhole(path, contents[i % contents.size()], err);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (!fs::exists(path)) continue;
        ++rounds_with_file;
        const std::string seen = corvanta_test::readFile(path);
        EXPECT_TRUE(seen == contents[0] || seen == contents[1] || seen == contents[2])
            << seen.size() << " bytes, starting with " << seen.substr(0, 1);
    }
    EXPECT_GT(rounds_with_file, 0);
    EXPECT_EQ(corvanta_test::readFile(path + ".tmp"), "not ours");
}

// Folders for a user's own files: each missing one made 0700 (less the
// umask), those already there left as they are, and a file in the way is
// an error that says so.
TEST(PrivateFolders, MissingFoldersAreMadeForTheUserAlone) {
    TempDir dir;
    fs::create_directory(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0755);
    corvanta_test::writeFile(dir / "file", "x");
    const mode_t saved = ::umask(022);
    std::string err;
    EXPECT_TRUE(util::createDirectories(dir / "shared" / "a" / "b", err)) << err;
    EXPECT_TRUE(util::createDirectories(dir / "shared" / "a" / "b", err)) << err;  // again: nothing to do
    EXPECT_FALSE(util::createDirectories(dir / "file" / "c", err));
    const std::string fileErr = err;
    ::umask(0277);
    EXPECT_TRUE(util::createDirectories(dir / "narrow", err)) << err;
    ::umask(saved);
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 07777u;
    };
    EXPECT_EQ(mode(dir / "shared"), 0755u);
    EXPECT_EQ(mode(dir / "shared" / "a"), 0700u);
    EXPECT_EQ(mode(dir / "shared" / "a" / "b"), 0700u);
    EXPECT_EQ(mode(dir / "narrow"), 0500u);
    EXPECT_EQ(fileErr, "cannot create " + (dir / "file").string() + ": not a folder");
    EXPECT_FALSE(util::createDirectories("", err));
}

// The disk really is full: an old file keeps its content, a new one is not
// made, and no temporary is left behind; the error says why.
TEST(WholeFile, AFullDiskLeavesTheOldFileOrNone) {
    TempDir dir;
    const corvanta_test::FullDiskRun run = corvanta_test::runOnFullDisk(dir.path(), [](const fs::path& folder,
                                                                                      const std::function<void()>& fill) {
        const std::string old = (folder / "session.json").string();
        const std::string fresh = (folder / "video_meta.json").string();
        std::string err;
        if (!util::writeFileWhole(old, "{\"state\":\"recording\"}\n", err)) return "setup: " + err;
        fill();
        std::string out;
        const std::string big(64 * 1024, 'x');
        out += util::writeFileWhole(old, "{\"state\":\"stopped\"}\n" + big, err) ? "replaced" : "refused";
        out += "|" + err + "|";
        err.clear();
        out += util::writeFileWhole(fresh, big, err) ? "written" : "refused";
        out += "|" + err + "|";
        out += corvanta_test::readFile(old) + "|";
        out += fs::exists(fresh) ? "fresh exists" : "no fresh";
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename().string().front() == '.') out += " temporary left";
        }
        return out;
    });
    if (!run.ran) GTEST_SKIP() << "no way to fill a disk here: " << run.why;
    SCOPED_TRACE(run.how);
    const std::string nospace = run.how == "tmpfs" ? "No space left on device" : "File too large";
    const std::string dir_text = dir.str();
    EXPECT_EQ(run.result, "refused|cannot write " + dir_text + "/session.json: " + nospace +
                              "|refused|cannot write " + dir_text + "/video_meta.json: " + nospace +
                              "|{\"state\":\"recording\"}\n|no fresh");
}

// A small file is read only when it is one: what stands in its place (a
// FIFO, whose open would wait for a writer; a folder; a link, when links are
// not to be followed) is refused at once, while /proc's entries still read.
TEST(SmallFile, OnlyARegularFileIsRead) {
    TempDir dir;
    corvanta_test::writeFile(dir / "file", "content");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "file", dir / "link");
    struct Case {
        const char* what;
        std::string path;
        bool followLinks;
        bool read;
        int error;  // when refused
    };
    const Case cases[] = {
        {"a regular file", (dir / "file").string(), false, true, 0},
        {"a link, followed", (dir / "link").string(), true, true, 0},
        {"a link, not to be followed", (dir / "link").string(), false, false, ELOOP},
        {"a FIFO", (dir / "fifo").string(), true, false, EINVAL},
        {"a folder", dir.str(), true, false, EISDIR},
        {"a process's status", "/proc/self/status", true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = "stale";
        int error = 0;
        EXPECT_EQ(util::readSmallFile(c.path, text, error, 1 << 20, c.followLinks), c.read);
        if (c.read) {
            EXPECT_FALSE(text.empty());
        } else {
            EXPECT_EQ(error, c.error);
            EXPECT_TRUE(text.empty());
        }
    }
}

}  // namespace
