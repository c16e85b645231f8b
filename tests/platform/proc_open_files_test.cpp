// A file this process writes is followed wherever its folder goes while it
// is open, and a file any process writes is seen as such.

#include "platform/proc_open_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// The file is given a second name in another folder and its first is
// removed while it is written: it lives on, and is not taken for removed.
// The kernel no longer tells where it lies; a look in the folders it may lie
// in finds it, and it is followed there from then on.
TEST(FollowedFile, LivesOnUnderASecondNameOnceItsFirstIsRemoved) {
    corvanta_test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "rec");
    fs::create_directories(base / "other");
    const fs::path first = base / "rec" / "f.mp4";
    Writer writer(first);
    ASSERT_TRUE(writer.ok());
    writer.write("first fragment");
    platform::FollowedFile followed;
    ASSERT_TRUE(followed.find(first.string()));
    fs::create_hard_link(first, base / "other" / "kept.mp4");
    fs::remove(first);
    writer.write("last fragment");
    platform::FollowedFile::Place place = followed.place();
    EXPECT_FALSE(place.removed);
    EXPECT_TRUE(place.elsewhere);
    EXPECT_EQ(place.path, "");

    EXPECT_FALSE(followed.findName({(base / "rec").string()}));
    ASSERT_TRUE(followed.findName({(base / "rec").string(), (base / "other").string()}));
    place = followed.place();
    EXPECT_FALSE(place.elsewhere);
    EXPECT_EQ(place.path, (base / "other" / "kept.mp4").string());
    EXPECT_TRUE(followed.at(place.path));
    // Removed there too: now it is deleted.
    fs::remove(base / "other" / "kept.mp4");
    place = followed.place();
    EXPECT_TRUE(place.removed);
    EXPECT_FALSE(place.elsewhere);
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

// Whether any process writes a file: a writer of this process or another
// is seen until it lets go; a reader is no writer; what is no regular file
// of ours (a link, a FIFO, nothing at all) cannot be told, and asking about
// a FIFO never waits for its writer.
TEST(FileWriters, SeesEveryWriterAndOnlyWriters) {
    corvanta_test::TempDir dir;
    const fs::path file = dir / "held.mp4";
    corvanta_test::writeFile(file, "");
    using platform::Writers;
    EXPECT_EQ(platform::file_writers(file.string()), Writers::None);
    {
        const int reader = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(platform::file_writers(file.string()), Writers::None) << "a reader";
        ::close(reader);
    }
    {
        Writer own(file);
        ASSERT_TRUE(own.ok());
        EXPECT_EQ(platform::file_writers(file.string()), Writers::Some) << "this process writes it";
    }
    corvanta_test::ChildProcess holder(
        {"/bin/sh", "-c", "exec 3>>\"$0\"; echo ready; read line; exit 0", file.string()});
    std::string line;
    ASSERT_TRUE(holder.readLine(line, std::chrono::seconds(10)));
    ASSERT_EQ(line, "ready");
    EXPECT_EQ(platform::file_writers(file.string()), Writers::Some) << "another process writes it";
    holder.closeStdin();
    EXPECT_EQ(holder.wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(platform::file_writers(file.string()), Writers::None) << "once it let go";

    fs::create_symlink(file, dir / "link.mp4");
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    for (const char* name : {"link.mp4", "fifo.mp4", "missing.mp4"})
        EXPECT_EQ(platform::file_writers((dir / name).string()), Writers::Unknown) << name;
}

// Runs `body` in a child process as the unprivileged user 65534 (root's
// children change to it; anyone else's stay who they are); its exit code.
int asAnotherUser(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A child process that holds a file open for writing until it goes away:
// as `uid`, and not dumpable (its descriptors are root's to read alone).
class HiddenWriter {
public:
    HiddenWriter(const fs::path& file, uid_t uid) {
        int ready[2], go[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(go[1]);
            if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
            ::prctl(PR_SET_DUMPABLE, 0);
            if (::open(file.c_str(), O_WRONLY | O_APPEND) < 0) ::_exit(2);
            char byte = 'r';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(3);
            ::read(go[0], &byte, 1);  // until the test's end closes
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(go[0]);
        go_ = go[1];
        char byte = 0;
        ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
    }
    ~HiddenWriter() {
        if (go_ >= 0) ::close(go_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    HiddenWriter(const HiddenWriter&) = delete;
    HiddenWriter& operator=(const HiddenWriter&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int go_ = -1;
    bool ready_ = false;
};

// A writer whose descriptors the asking process cannot read (another
// user's process, or a process of its own user that is not dumpable) is
// still seen: the file is asked, not the writer's descriptor table.
TEST(FileWriters, SeesAWriterWhoseDescriptorsCannotBeRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as two users";
    corvanta_test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path file = dir / "held.mp4";
    corvanta_test::writeFile(file, "");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    struct Case {
        const char* what;
        uid_t writer;
    };
    const Case cases[] = {{"root's process", 0}, {"a process of the same user that is not dumpable", 65534}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<HiddenWriter> writer;
        writer.emplace(file, c.writer);
        ASSERT_TRUE(writer->ready());
        const std::string descriptors = "/proc/" + std::to_string(writer->pid()) + "/fd";
        const int asked = asAnotherUser([&] {
            // The writer's descriptors are out of this user's reach.
            if (::access(descriptors.c_str(), R_OK | X_OK) == 0) return 2;
            return platform::file_writers(file.string()) == platform::Writers::Some ? 0 : 1;
        });
        EXPECT_EQ(asked, 0);
        writer.reset();
        EXPECT_EQ(asAnotherUser([&] {
                      return platform::file_writers(file.string()) == platform::Writers::None ? 0 : 1;
                  }),
                  0);
    }
}

}  // namespace
