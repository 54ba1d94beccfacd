// Any text applied as a settings record leaves settings whose record reads back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "Utils/Config/Config.h"
#include "logger/testing/FakeUsbPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static std::ostringstream sink;
    static std::streambuf* quiet = [] { return std::cerr.rdbuf(sink.rdbuf()); }();
    (void)quiet;
    sink.str("");

    Config::ConfigData d;
    d.applyRecord(std::string(reinterpret_cast<const char*>(data), size));
    const std::string record = d.toRecord();
    Config::ConfigData back;
    back.deviceName = "other";
    back.serverPort = -1;
    // Values taken from pieces never hold ";", and integers are written in plain decimal.
    if (!back.applyRecord(record) || back.toRecord() != record) std::abort();
    return 0;
}
