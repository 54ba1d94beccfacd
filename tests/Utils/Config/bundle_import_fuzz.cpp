// Any text as a bundle import: no directory is made under the motor logs that is not an IPv4
// address, and whatever was imported exports to a bundle that imports again.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "Utils/Config/Bundle.h"
#include "Utils/Config/Config.h"
#include "logger/testing/FakeUsbPlatform.h"
#include "server/DeviceProfiles.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::ostringstream sink;
    static std::streambuf* const realErr = std::cerr.rdbuf();
    static const fs::path work = [] {
        std::cout.rdbuf(sink.rdbuf());
        std::cerr.rdbuf(sink.rdbuf());
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string tmpl = (base / "talvek-bundle-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        return fs::path(tmpl);
    }();
    // The logs are relative to the working directory; the fuzzer's corpus paths may be too.
    struct InWorkDir {
        fs::path previous = fs::current_path();
        InWorkDir() { fs::current_path(work); }
        ~InWorkDir() { fs::current_path(previous); }
    } inWork;
    sink.str("");
    std::error_code ec;
    fs::remove_all("Logs", ec);

    Config config;
    DeviceProfiles profiles("Logs");
    const Bundle::Result r =
        Bundle::apply(std::string(reinterpret_cast<const char*>(data), size), config, profiles, "Logs/Motors");
    for (const auto& entry : fs::directory_iterator("Logs/Motors", ec))
        if (!Bundle::isDottedQuad(entry.path().filename().string())) std::abort();
    if (!r.ok) return 0;
    const std::string exported = Bundle::build(config, profiles, "Logs/Motors");
    fs::remove_all("Logs", ec);
    Config fresh;
    DeviceProfiles freshProfiles("Logs");
    const Bundle::Result again = Bundle::apply(exported, fresh, freshProfiles, "Logs/Motors");
    if (!again.ok) {
        std::cerr.rdbuf(realErr);
        std::cerr << "the export does not import: " << again.error << "\n" << exported << std::endl;
        std::abort();
    }
    return 0;
}
