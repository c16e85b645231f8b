#pragma once
// The "--list-windows" mode: processes matching a name (when one is given)
// and the on-screen windows, printed to standard output.

namespace corvanta::service {

// argv as main received it: argv[1] is the switch, argv[2] the optional
// process name. Returns the exit code: 0, or 1 (with one line on standard
// error and nothing on standard output) when the X display cannot be read.
int print_window_listing(int argc, char** argv);

}  // namespace corvanta::service
