// Any reply bytes from a drive: a value comes back only from a whole, successful reply; a reply that
// cannot be a CIP reply (under four bytes, or a success cut short of its extended status) counts as a
// lost link, and every other reply leaves the link up.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <sstream>

#include "devices/AB525.h"
#include "logger/testing/FakeUsbPlatform.h"
#include "plctag/fake_backend.h"

using talvek::plctag::FakeBackend;

namespace {

// Each input starts long after the last: a pause that a lost link began has run out.
std::int64_t steadyNowMs = 0;
std::int64_t steadyNow() { return steadyNowMs; }

struct Harness {
    Harness() {
        VFD::setSteadyClock(steadyNow);
        std::cout.rdbuf(sink.rdbuf());
        std::cerr.rdbuf(sink.rdbuf());
        talvek::plctag::setBackend(fake);
        drive = std::make_unique<AB525>("10.255.255.1", "fuzz", "", "micro800", 1000);
    }
    std::ostringstream sink;
    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
    std::unique_ptr<AB525> drive;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness h;
    h.sink.str("");
    steadyNowMs += 24 * 3600 * 1000;
    if (size < 1) return 0;
    const VFD::Parameter row{600, 10, static_cast<std::uint8_t>(data[0] % 4), "fuzz", 0, 100, false, false, false};
    FakeBackend::Step step;
    step.setBuffer = true;
    step.buffer.assign(data + 1, data + size);
    h.fake->addStep("@raw", step);
    const std::size_t n = size - 1;
    const std::uint8_t* reply = data + 1;
    auto value = h.drive->readParameter(row);
    if (value) {
        const std::size_t offset = 4 + 2 * std::size_t{reply[3]};
        const std::size_t need = row.type == VFD::Parameter::REAL32 ? 4 : 2;
        if (n < 4 || reply[2] != 0 || offset + need > n) __builtin_trap();
    }
    const bool garbled = n < 4 || (reply[2] == 0 && 4 + 2 * std::size_t{reply[3]} > n);
    if (h.drive->linkDown() != garbled) __builtin_trap();
    return 0;
}
