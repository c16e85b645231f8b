// private_mounts PROGRAM [ARG...]: runs PROGRAM in a mount namespace of its
// own whose mounts are all private (see support/private_mounts.h); as
// `unshare --mount --propagation private`, also in a chroot.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/private_mounts.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: private_mounts PROGRAM [ARG...]\n");
        return 2;
    }
    std::string err;
    if (!corvanta_test::enterPrivateMountNamespace(err)) {
        std::fprintf(stderr, "private_mounts: %s\n", err.c_str());
        return 1;
    }
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "private_mounts: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
