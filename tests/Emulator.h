#pragma once

// The tests of a cross build run under user-mode emulation, and so must the programs of the build that
// they start. TALVEK_TEST_EMULATOR holds the emulator's command line ("" in a native build).

#include <sstream>
#include <string>
#include <vector>

namespace talvek_test {

inline std::vector<std::string> emulatorArgs() {
    std::vector<std::string> out;
    std::istringstream words(TALVEK_TEST_EMULATOR);
    for (std::string w; words >> w;) out.push_back(w);
    return out;
}

// Put in front of a program of this build in a shell command: the emulator and a space, or "".
inline std::string emulatorPrefix() {
    std::string e = TALVEK_TEST_EMULATOR;
    return e.empty() ? e : e + " ";
}

}  // namespace talvek_test
