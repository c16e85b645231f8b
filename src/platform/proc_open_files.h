#pragma once
// Open files as /proc shows them: a file this process writes, followed
// wherever it goes while it is open (its folder renamed, or moved aside and
// replaced by a link), and whether any process holds a file open.
//
// FollowedFile is not safe on its own: its owner's lock guards it.
// file_open_anywhere is stateless and safe on any thread.

#include <string>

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
    };
    // Empty while none is held.
    Place place() const;
    // Whether `path` leads to the held file (through any link).
    bool at(const std::string& path) const;
    void release();

private:
    int fd_ = -1;
};

// Whether a process holds `path` open: this one, or any other whose
// descriptors this one may read (a process that ends meanwhile is passed
// over). False when `path` cannot be read.
bool file_open_anywhere(const std::string& path);

}  // namespace platform
