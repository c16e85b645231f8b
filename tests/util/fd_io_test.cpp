// Whole files: a reader finds all of the new content or the file as it was,
// whatever stops the write (a full disk, a missing folder, a planted link).

#include "util/fd_io.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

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
    fs::create_symlink(dir / "elsewhere", old + ".tmp");  // never written through
    fs::create_directory(dir / "folder");
    const std::string missing = (dir / "missing" / "a.json").string();
    struct Case {
        const char* name;
        std::string path;
        std::string error;
    } cases[] = {
        {"a link at the temporary's name", old, "cannot create " + old + ".tmp: Too many levels of symbolic links"},
        {"a missing folder", missing, "cannot create " + missing + ".tmp: No such file or directory"},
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
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(entries(dir.path()).size(), std::string("old.json old.json.tmp folder ").size());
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
        out += fs::exists(old + ".tmp") || fs::exists(fresh + ".tmp") ? " temporary left" : "";
        return out;
    });
    if (!run.ran) GTEST_SKIP() << "no way to fill a disk here: " << run.why;
    SCOPED_TRACE(run.how);
    const std::string nospace = run.how == "tmpfs" ? "No space left on device" : "File too large";
    const std::string dir_text = dir.str();
    EXPECT_EQ(run.result, "refused|cannot write " + dir_text + "/session.json.tmp: " + nospace +
                              "|refused|cannot write " + dir_text + "/video_meta.json.tmp: " + nospace +
                              "|{\"state\":\"recording\"}\n|no fresh");
}

}  // namespace
