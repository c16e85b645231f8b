// Prints the bridge script exactly as veilpane injects it, with the token
// given as the first argument, for the script's tests under Node.js.
#include <iostream>

#include "core/bridge.h"

int main(int argc, char** argv) {
    std::cout << veilpane::bridgeScript(argc > 1 ? argv[1] : "");
    return 0;
}
