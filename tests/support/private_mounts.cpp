#include "support/private_mounts.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvanta_test {

namespace {

bool failed(std::string& err, const char* what) {
    err = std::string(what) + ": " + std::strerror(errno);
    return false;
}

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool enterPrivateMountNamespace(std::string& err) {
    if (::unshare(CLONE_NEWNS) != 0) return failed(err, "unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    if (errno != EINVAL) return failed(err, "making the mounts private");
    // EINVAL: our root is no mount point (a chroot), and the mount that holds
    // it lies outside it, where no path of ours reaches. Entering our own
    // namespace again puts us at its root; there the whole tree is made
    // private, and then we go back into the chroot. Nothing is mounted
    // before every mount is private: it would show on the machine too.
    const Fd root{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const Fd cwd{::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const Fd ns{::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC)};
    if (root.fd < 0 || cwd.fd < 0 || ns.fd < 0)
        return failed(err, "opening the root, the working folder and the namespace");
    if (::setns(ns.fd, CLONE_NEWNS) != 0) return failed(err, "entering the namespace at its root (setns)");
    const bool made = ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const int madeErrno = errno;
    if (::fchdir(root.fd) != 0 || ::chroot(".") != 0 || ::fchdir(cwd.fd) != 0) {
        // Outside the chroot, whatever the caller went on to do would touch the machine's files.
        std::fprintf(stderr, "private_mounts: cannot go back into the chroot: %s\n", std::strerror(errno));
        ::_exit(126);
    }
    errno = madeErrno;
    return made || failed(err, "making the mounts private at the namespace's root");
}

}  // namespace corvanta_test
