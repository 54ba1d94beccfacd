#pragma once
// Each test runs in a fresh working directory (the device logs are relative to it) with the fake
// USB platform pointed at an empty host tree, std::cout and std::cerr captured, and the drive's
// steady clock and the fault-value source reset afterwards.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "devices/FaultCondition.h"
#include "devices/VFD.h"
#include "logger/LoggerRead.h"
#include "logger/LoggerWrite.h"
#include "logger/testing/FakeUsbPlatform.h"

namespace devicestest {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
    return out;
}

inline std::string toHex(const Bytes& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) s += ' ';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

// How many lines of `text` contain `needle`.
inline int countLines(const std::string& text, const std::string& needle) {
    std::istringstream in(text);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// `text` without the record store's own lines about where logs go.
inline std::string withoutStoreLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("Logs for ", 0) != 0) out += line + "\n";
    return out;
}

// A steady clock the test moves by hand.
inline std::atomic<std::int64_t> fakeSteadyMs{1'000'000};
inline std::int64_t fakeSteady() { return fakeSteadyMs.load(); }

class WorkDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "talvek-devices-XXXXXX").string();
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
        VFD::setSteadyClock(nullptr);
        FaultValueSource::resolver() = nullptr;
        fs::current_path(previous);
        std::error_code ec;
        fs::remove_all(base, ec);
    }

    // Console output since the last call, without the record store's lines, then cleared.
    std::string takeOut() {
        std::string s = withoutStoreLines(out.str());
        out.str("");
        return s;
    }
    std::string takeErr() {
        std::string s = err.str();
        err.str("");
        return s;
    }

    fs::path base;
    fs::path previous;
    std::ostringstream out, err;
    std::streambuf* oldOut = nullptr;
    std::streambuf* oldErr = nullptr;
};

// Rules as a client may send them, and whether they are accepted: a name, a value name and one of
// kOperands. Accepted are "d" and "e", in that order.
struct FaultRuleCase {
    const char* name;
    const char* parameter;
    const char* op;
    bool ok;
};
inline constexpr FaultRuleCase kFaultRuleCases[] = {
    {"a", "Output Current", "=>", false}, {"b", "Output Current", "< ", false}, {"c", "", ">", false},
    {"", "Output Current", ">", false},   {"d", "No Such Value", "==", true},   {"e", "Output RPM", "!=", true},
};

}  // namespace devicestest
