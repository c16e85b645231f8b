// Which audio server a test talks to. An audio test runs twice
// (corvanta_add_test): against the PulseAudio daemon in PULSE_SERVER, and as
// its PipeWire twin, with CORVANTA_TEST_AUDIO_SERVER=pipewire, against the
// pipewire-pulse whose address the test command exports. libpulse, pactl and
// every child the test starts read PULSE_SERVER, so it is switched before
// main(); without that address the twin has no server (a skip, or a failure
// under CORVANTA_TEST_STRICT), never the PulseAudio daemon under PipeWire's name.

#include <cstdlib>

#include "support/test_env.h"

namespace corvanta_test_detail {

const bool audioServerChosen = [] {
    corvanta_test::usePeerSet();  // the set's addresses first, whichever initialiser runs first
    if (!corvanta_test::onPipeWire()) return false;
    const char* server = std::getenv("CORVANTA_PIPEWIRE_SERVER");
    if (server != nullptr && *server != '\0') setenv("PULSE_SERVER", server, 1);
    else unsetenv("PULSE_SERVER");
    return true;
}();

}  // namespace corvanta_test_detail
