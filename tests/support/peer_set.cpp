// Linked into every test: a test that needs the peers reads their addresses
// from the set ctest gave it, so two such tests can run side by side, each
// with an X server and audio servers of its own.

#include "support/test_env.h"

namespace corvanta_test_detail {

const bool peerSetChosen = (corvanta_test::usePeerSet(), true);

}  // namespace corvanta_test_detail
