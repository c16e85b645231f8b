// A file this process writes is followed wherever its folder goes while it
// is open, and a file another process holds open is seen as such.

#include "platform/proc_open_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// An open file as the MP4 writer holds it: written, never read.
class Writer {
public:
    explicit Writer(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ~Writer() { close(); }
    bool ok() const { return fd_ >= 0; }
    void write(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The folder changes under the written file, before or after the file is
// first looked for; where the file lies then, and whether its first place
// still leads to it.
TEST(FollowedFile, FollowsTheFileWhereverItsFolderGoes) {
    enum class Change { None, Renamed, ReplacedByALinkElsewhere, ReplacedByALinkToItself, FileRemoved };
    struct Case {
        const char* what;
        Change change;
        const char* lies;  // under the test's folder; empty: removed
        bool stillAtFirstPlace;
    };
    const Case cases[] = {
        {"nothing changes", Change::None, "rec/f.mp4", true},
        {"folder renamed", Change::Renamed, "renamed/f.mp4", false},
        {"folder moved aside, a link to another in its place", Change::ReplacedByALinkElsewhere, "aside/f.mp4", false},
        {"folder moved aside, a link to it in its place", Change::ReplacedByALinkToItself, "aside/f.mp4", true},
        {"file removed", Change::FileRemoved, "rec/f.mp4", false},
    };
    for (const bool lookedForFirst : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (lookedForFirst ? ", looked for before" : ", looked for after"));
            corvanta_test::TempDir dir;
            const fs::path base = fs::canonical(dir.path());
            fs::create_directory(base / "rec");
            const fs::path first = base / "rec" / "f.mp4";
            Writer writer(first);
            ASSERT_TRUE(writer.ok());
            writer.write("first fragment");
            platform::FollowedFile followed;
            if (lookedForFirst) { ASSERT_TRUE(followed.find(first.string())); }
            switch (c.change) {
                case Change::None:
                    break;
                case Change::Renamed:
                    fs::rename(base / "rec", base / "renamed");
                    break;
                case Change::ReplacedByALinkElsewhere:
                    fs::rename(base / "rec", base / "aside");
                    fs::create_directory(base / "elsewhere");
                    fs::create_directory_symlink(base / "elsewhere", base / "rec");
                    break;
                case Change::ReplacedByALinkToItself:
                    fs::rename(base / "rec", base / "aside");
                    fs::create_directory_symlink(base / "aside", base / "rec");
                    break;
                case Change::FileRemoved:
                    fs::remove(first);
                    break;
            }
            if (!lookedForFirst) { ASSERT_TRUE(followed.find(first.string())); }
            writer.write("last fragment");
            writer.close();  // the writer is done; the place is still known
            const platform::FollowedFile::Place place = followed.place();
            EXPECT_EQ(place.path, (base / c.lies).string());
            EXPECT_EQ(place.removed, c.change == Change::FileRemoved);
            EXPECT_EQ(followed.at(first.string()), c.stillAtFirstPlace);
            if (!place.removed) { EXPECT_TRUE(followed.at(place.path)); }
        }
    }
}

// Only a file this process writes is taken: not one it only reads (a file
// on its way up to storage), and not a name two written files share, unless
// one of them is still where it was made.
TEST(FollowedFile, TakesOnlyTheOneFileItWrites) {
    corvanta_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "a");
    fs::create_directories(base / "b");
    corvanta_test::writeFile(base / "a" / "f.mp4", "uploaded");
    const int reader = ::open((base / "a" / "f.mp4").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    platform::FollowedFile followed;
    EXPECT_FALSE(followed.find((base / "gone" / "f.mp4").string()));
    EXPECT_FALSE(followed.held());
    ::close(reader);

    Writer one(base / "a" / "f.mp4");
    Writer two(base / "b" / "f.mp4");
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_FALSE(followed.find((base / "gone" / "f.mp4").string()));
    ASSERT_TRUE(followed.find((base / "b" / "f.mp4").string()));
    EXPECT_EQ(followed.place().path, (base / "b" / "f.mp4").string());
    followed.release();
    EXPECT_FALSE(followed.held());
    EXPECT_EQ(followed.place().path, "");
}

// A file another process holds open is seen as open until that process lets
// go of it; a file nobody holds, or that does not exist, is not.
TEST(FileOpenAnywhere, SeesAFileAnotherProcessHolds) {
    corvanta_test::TempDir dir;
    const fs::path file = dir / "held.mp4";
    corvanta_test::writeFile(file, "");
    EXPECT_FALSE(platform::file_open_anywhere(file.string()));
    EXPECT_FALSE(platform::file_open_anywhere((dir / "missing.mp4").string()));
    corvanta_test::ChildProcess holder(
        {"/bin/sh", "-c", "exec 3>>\"$0\"; echo ready; read line; exit 0", file.string()});
    std::string line;
    ASSERT_TRUE(holder.readLine(line, std::chrono::seconds(10)));
    ASSERT_EQ(line, "ready");
    EXPECT_TRUE(platform::file_open_anywhere(file.string()));
    holder.closeStdin();
    EXPECT_EQ(holder.wait(std::chrono::seconds(10)), 0);
    EXPECT_FALSE(platform::file_open_anywhere(file.string()));
}

}  // namespace
