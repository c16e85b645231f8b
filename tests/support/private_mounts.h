#pragma once
// A mount namespace of the caller's own whose mounts are all private, so
// that what it mounts is seen by it (and its children) alone: what
// `unshare --mount --propagation private` makes, also in a chroot whose root
// is no mount point (a package builder's), where that program gives up.

#include <string>

namespace corvanta_test {

// Called by a process with one thread (a child after fork, or the
// private_mounts program). False with `err` when this system refuses it.
bool enterPrivateMountNamespace(std::string& err);

}  // namespace corvanta_test
