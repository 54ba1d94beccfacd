#include "devices/LinkState.h"

#include <iostream>

bool LinkState::noteFailure(const std::string& detail) {
    if (isDown.exchange(true)) return false;
    // One string per line: the poll threads of several devices print at once.
    std::cerr << ("[" + device + "] unreachable" + detail + "\n") << std::flush;
    return true;
}

bool LinkState::noteSuccess() {
    if (!isDown.exchange(false)) return false;
    std::cout << ("[" + device + "] reconnected\n") << std::flush;
    return true;
}
