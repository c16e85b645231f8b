#pragma once
// Open files: a file this process writes, found among its own descriptors
// in /proc/self and followed wherever it goes while it is open (its folder
// renamed, or moved aside and replaced by a link); and whether any process
// writes a file, asked of the file itself.
//
// FollowedFile is not safe on its own: its owner's lock guards it.
// file_writers is stateless and safe on any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// A file of this process, found among its own descriptors open for writing
// and then held open on a descriptor of its own, so that where it lies can
// still be asked once its writer has closed it.
class FollowedFile {
public:
    FollowedFile() = default;
    ~FollowedFile();
    FollowedFile(const FollowedFile&) = delete;
    FollowedFile& operator=(const FollowedFile&) = delete;

    // Looks for the file created as `path` among this process's descriptors
    // open for writing: the one at `path` itself, else the one file of that
    // name wherever it lies now. True once one is held (then nothing more is
    // looked for until release).
    bool find(const std::string& path);
    bool held() const { return fd_ >= 0; }

    struct Place {
        std::string path;      // where the file lies now, or lay when it was removed
        bool removed = false;  // no name leads to it any more
        // It lives on under another name (a second name given to it, then
        // the one it was written under removed), which neither the kernel
        // tells nor findName found yet; `path` is then empty.
        bool elsewhere = false;
    };
    // Empty while none is held.
    Place place() const;
    // Looks for a name of the held file among the entries of `folders`
    // (a second name it was given); true once one is known.
    bool findName(const std::vector<std::string>& folders);
    // Whether `path` leads to the held file (through any link).
    bool at(const std::string& path) const;
    // The held file's device and inode; false while none is held.
    bool identity(uint64_t& device, uint64_t& inode) const;
    void release();

private:
    int fd_ = -1;
    // A second name of the file, found by findName: the kernel keeps telling
    // the name it was opened under, removed.
    std::string alias_;
};

enum class Writers {
    None,     // no descriptor anywhere writes the file
    Some,     // one does (this process's, or any other's)
    Unknown,  // it cannot be told: not a regular file of this user's, or a
              // file system that gives no leases (a network one)
};
// Whether any process holds the regular file at `path` (never through a
// link) open for writing. The kernel answers, through a read lease that it
// grants only while no descriptor writes the file, so no process's
// descriptors are read and none is missed for being unreadable (another
// user's process, a non-dumpable one). The lease is let go at once; a
// writer that opens the file meanwhile waits for no longer than that.
Writers file_writers(const std::string& path);

}  // namespace platform
