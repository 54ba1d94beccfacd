#pragma once
// Each test runs in a fresh working directory (record logs are relative to it) with the fake USB
// platform pointed at an empty host tree, and with std::cout and std::cerr captured.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "logger/testing/FakeUsbPlatform.h"

namespace configtest {

namespace fs = std::filesystem;

// The settings record of a first start, as text.
inline const std::string kDefaults =
    "deviceName=TalvekC;serverIP=0.0.0.0;serverPort=8000;isLoggingEnabled=1;logLocation=local;logInterval=60;"
    "doWhatWhenFull=overwrite;logVFDs=1;logPLCs=1;showPLCs=1;showVFDs=1;enableWiFi=1;enableEthernet=1;"
    "enableBluetooth=1;enablePeriodicScan=0;scanInterval=60;firmwareVersion=2.0.0;serialNumber=N/A;"
    "model=Talvek-C v2.0";

// The lines of `text` that begin with `prefix`, each with its line break.
inline std::string linesWith(const std::string& text, const std::string& prefix) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) out += line + "\n";
    return out;
}

class WorkDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvek-config-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        fs::create_directories(base / "host" / "proc");
        std::ofstream(base / "host" / "proc" / "mounts") << "proc /proc proc rw 0 0\n";
        FakeUsbPlatform::instance().reset(base / "host");
        fs::create_directories(base / "work");
        previous = fs::current_path();
        fs::current_path(base / "work");
        oldOut = std::cout.rdbuf(out.rdbuf());
        oldErr = std::cerr.rdbuf(err.rdbuf());
    }
    void TearDown() override {
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // Captured output since the last call, then cleared.
    std::string takeOut() {
        std::string s = out.str();
        out.str("");
        return s;
    }
    std::string takeErr() {
        std::string s = err.str();
        err.str("");
        return s;
    }

    // The log files of a log directory below the working directory, in name order.
    static std::vector<fs::path> logFiles(const fs::path& dir) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            if (e.path().extension() == ".parquet") files.push_back(e.path());
        std::sort(files.begin(), files.end());
        return files;
    }

    fs::path base;
    fs::path previous;
    std::ostringstream out, err;
    std::streambuf* oldOut = nullptr;
    std::streambuf* oldErr = nullptr;
};

}  // namespace configtest
