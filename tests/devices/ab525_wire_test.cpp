// The driver's exchanges byte for byte, through the scripted plc_tag backend: every request the
// drive is sent, every reply field it reads, every failure text and the link state it reports.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "DevicesTestSupport.h"
#include "devices/AB525.h"
#include "plctag/fake_backend.h"
#include "plctag/libplctag.h"

using namespace devicestest;
using talvek::plctag::FakeBackend;

namespace {

// The eleven PCCC blocks with a set point of 30.5 Hz, as the drive expects them.
const char* kPrep[] = {
    "07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 34 32 3A 33 00 99 09 03 42 05 00",
    "07 4D 00 31 55 8B 0A 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
    "07 4D 00 31 55 8B 0B 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
};
// All three blocks write from address N41:0. The first word goes 2, 2 and then back to 0, and the
// last word carries the set point low byte first: EA 0B is 0x0BEA = 3050, which is 30.5 Hz times
// 100. The bytes that differ ahead of the address are part of the expectation too, so sending the
// blocks in another order fails the comparison.
const char* kStart[] = {
    "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
    "07 4D 00 31 55 8B 0C 0F 00 06 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
    "07 4D 00 31 55 8B 0D 0F 00 07 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
};
// Same address and set point as the start blocks, but the first word goes 9, 9, 0. Stopping and
// resetting are both compared with this sequence, so a change to one of them that alters the bytes
// shows up here.
const char* kStop[] = {
    "07 4D 00 31 55 8B 0E 0F 00 08 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
    "07 4D 00 31 55 8B 0F 0F 00 09 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
    "07 4D 00 31 55 8C 00 0F 00 0A 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
};
// The two direction blocks differ in one byte, 10 for forward and 20 for reverse. Their last word
// is 20 03, that is 0x0320 = 800, and does not follow the set point.
const char* kForward =
    "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 10 00 00 00 20 03";
const char* kReverse =
    "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 20 00 00 00 20 03";

// Puts the CIP header in front of a PCCC block: service 4B, a path length of 2 counted in 16-bit
// words, then the path 20 67 24 01. The result can be compared directly with what requests()
// returns.
std::string pccc(const char* block) { return "4B 02 20 67 24 01 " + std::string(block); }

// Each test gets a new scripted backend, a steady clock that moves only when the test moves it,
// and one drive. Replies are queued first, then the drive is called, then the recorded calls are
// compared, so an exchange needs its reply in place before it starts.
class Wire : public WorkDirTest {
protected:
    void SetUp() override {
        WorkDirTest::SetUp();
        fake = std::make_shared<FakeBackend>();
        // The backend is installed before the drive is built, so no tag can be created through
        // anything but the fake.
        talvek::plctag::setBackend(fake);
        // The clock starts well above zero and is a plain variable: tests add to it to get past
        // the pause that follows a link failure, without sleeping.
        fakeSteadyMs = 1'000'000;
        VFD::setSteadyClock(fakeSteady);
        drive = std::make_unique<AB525>("10.0.0.5", "Pump", "", "micro800", 1000);
    }
    void TearDown() override {
        // The drive goes first, while the fake is still installed, so that a tag it still holds is
        // released through the backend that created it.
        drive.reset();
        talvek::plctag::setBackend(nullptr);
        WorkDirTest::TearDown();
    }

    // Queues one outcome for the tag named @raw, the same name the drive puts in its attribute
    // string. Steps are used up in the order they were added, one per write, and the given bytes
    // become the tag's content, which the drive then reads as the reply. A status other than OK
    // makes that write fail.
    void reply(const std::string& bytes, int status = PLCTAG_STATUS_OK) {
        FakeBackend::Step s;
        s.status = status;
        s.setBuffer = true;
        s.buffer = hex(bytes);
        fake->addStep("@raw", s);
    }
    // CB is the request service 4B with the reply bit 80 set, followed by a zero status and no
    // additional status words. One such reply is needed for each block sent, so a full control
    // sequence takes six.
    void okReplies(int n) {
        for (int i = 0; i < n; ++i) reply("CB 00 00 00");
    }
    // The request bytes of every write, in order.
    std::vector<std::string> requests() const {
        // Only writes are collected, because the request bytes leave with the write. A write that
        // is tried again appears once per attempt.
        std::vector<std::string> out;
        for (const auto& c : fake->calls())
            if (c.op == "write") out.push_back(toHex(c.buffer));
        return out;
    }
    // Counts every library call, creating and destroying tags included, so a count of 0 proves
    // more than an empty requests(): the drive did not even try to connect.
    std::size_t callCount() const { return fake->calls().size(); }

    // Shared with the installed backend. A test that wants an empty record replaces this pointer,
    // installs the new one and disconnects the drive, in that order.
    std::shared_ptr<FakeBackend> fake;
    std::unique_ptr<AB525> drive;
};

}  // namespace

TEST_F(Wire, ParameterReadsAndWritesByteForByte) {
    // A request is the service (0E reads, 10 writes), the path length in 16-bit words, the path
    // and, for a write, the raw value low byte first. Start Boost at 12.5 has a scale of 10, so it
    // goes out as 125 = 7D 00, and a current reply of F4 01 is 500, which reads as 5.0. The float
    // cases 230.7 and 0.29 guard against cutting off the fraction: their products can land just
    // under 2307 and 29, and truncation would send one step too little.
    struct Case {
        const char* what;
        std::function<bool(AB525&)> run;
        const char* request;
        const char* reply;
    } cases[] = {
        {"read Output Current", [](AB525& d) { return d.readParameter(AB525GeneralParams::OUTPUT_CURRENT) == 5.0f; },
         "0E 03 20 93 24 03 30 09", "8E 00 00 00 F4 01"},
        {"read Fault Status", [](AB525& d) { return d.readParameter(AB525ConfigParams::FAULT_STATUS) == 0.0f; },
         "0E 04 20 93 25 00 8A 01 30 09", "8E 00 00 00 00 00"},
        {"read Fault 1 Code", [](AB525& d) { return d.readParameter(AB525ConfigParams::FAULT1_CODE) == 12.0f; },
         "0E 03 20 93 24 07 30 09", "8E 00 00 00 0C 00"},
        {"read a Logic Preset above 32767: the row's minimum is 0, its word unsigned",
         [](AB525& d) { return d.readParameter(AB525TimingParams::STP_LOGIC[0]) == 40000.0f; },
         "0E 03 20 93 24 B4 30 09", "8E 00 00 00 40 9C"},
        {"write Start Boost 12.5 scaled",
         [](AB525& d) { return d.writeParameter(AB525StartStopParams::START_BOOST, 12.5f, true); },
         "10 04 20 93 25 00 13 02 30 09 7D 00", "90 00 00 00"},
        {"write Frequency Preset 3 30.5 scaled",
         [](AB525& d) { return d.writeParameter(AB525TimingParams::PRESET_FREQ[3], 30.5f, true); },
         "10 04 20 93 25 00 9D 01 30 09 EA 0B", "90 00 00 00"},
        {"write -1.9 unscaled rounds to the nearest whole number",
         [](AB525& d) { return d.writeParameter(AB525StartStopParams::STOP_MODE, -1.9f, false); },
         "10 03 20 93 24 2D 30 09 FE FF", "90 00 00 00"},
        {"write 230.7 scaled goes out as 2307, not one step low",
         [](AB525& d) { return d.writeParameter(AB525StartStopParams::TRANSITION_FREQ, 230.7f, true); },
         "10 04 20 93 25 00 15 02 30 09 03 09", "90 00 00 00"},
        {"write 0.29 scaled goes out as 29",
         [](AB525& d) { return d.writeParameter(AB525TimingParams::PRESET_FREQ[0], 0.29f, true); },
         "10 04 20 93 25 00 9A 01 30 09 1D 00", "90 00 00 00"},
        {"write the negative reading of a Logic Preset goes out as its 16 bits",
         [](AB525& d) { return d.writeParameter(AB525TimingParams::STP_LOGIC[0], -25536.0f, true); },
         "10 03 20 93 24 B4 30 09 40 9C", "90 00 00 00"},
        {"write beyond 16 bits keeps the low 16",
         [](AB525& d) { return d.writeParameter(AB525TimingParams::STP_LOGIC[1], 70000.0f, false); },
         "10 03 20 93 24 B5 30 09 70 11", "90 00 00 00"},
        {"logic mode write", [](AB525& d) { return d.setLogicMode(true); }, "10 03 20 93 24 2F 30 09 0F 00",
         "90 00 00 00"},
        {"step logic mode write", [](AB525& d) { return d.setLogicMode(false); }, "10 03 20 93 24 2F 30 09 0D 00",
         "90 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new fake for each case keeps requests() down to the one request of that case.
        fake = std::make_shared<FakeBackend>();
        talvek::plctag::setBackend(fake);
        // The drive may still hold a tag made through the previous fake. Dropping it makes the
        // next exchange create its tag through the new one.
        drive->disconnect();
        reply(c.reply);
        EXPECT_TRUE(c.run(*drive));
        EXPECT_EQ(requests(), std::vector<std::string>{c.request});
    }
    // The output of all the cases is taken together, after the loop. The printed value is the raw
    // one that went out, not the display value: 30.5 appears as 3050.
    const std::string console = takeOut();
    EXPECT_EQ(countLines(console, "Writing parameter 531 (Start Boost) with value 125"), 1);
    EXPECT_EQ(countLines(console, "Writing parameter 413 (Frequency Preset 3) with value 3050"), 1);
    EXPECT_EQ(countLines(console, "Writing parameter 533 (Break Frequency Threshold) with value 2307"), 1);
    EXPECT_EQ(countLines(console, "Writing parameter 410 (Frequency Preset 0) with value 29"), 1);
    EXPECT_EQ(countLines(console, "Enabling Ethernet IP control"), 1);
    EXPECT_EQ(countLines(console, "Enabling Step logic control"), 1);
}

// Numbers up to 255 fit the one-byte form 24 nn. From 256 the path changes to 25 00 followed by
// two bytes, low byte first: 531 is 2 * 256 + 19, so 13 02. The longer form adds two bytes, which
// is why the length in a full request rises from 3 words to 4. 255 and 256 pin the point of
// change.
TEST_F(Wire, ParameterPathsBelowAndAbove256) {
    EXPECT_EQ(toHex(AB525::parameterPath(3, 9)), "20 93 24 03 30 09");
    EXPECT_EQ(toHex(AB525::parameterPath(255, 9)), "20 93 24 FF 30 09");
    EXPECT_EQ(toHex(AB525::parameterPath(256, 9)), "20 93 25 00 00 01 30 09");
    EXPECT_EQ(toHex(AB525::parameterPath(531, 9)), "20 93 25 00 13 02 30 09");
    EXPECT_EQ(toHex(AB525::parameterPath(65535, 1)), "20 93 25 00 FF FF 30 01");
}

// Encoding takes a value that is already raw and does not scale it, while decoding divides by the
// row's scale. The row with scale 2 shows both: 1.5 is encoded as 1.5, and the same four bytes
// decode to 0.75.
TEST_F(Wire, ValueEncodingByWireType) {
    VFD::Parameter u16{100, 1, VFD::Parameter::UINT16, "u", 0, 65535, false, false, false};
    VFD::Parameter r32{100, 2, VFD::Parameter::REAL32, "r", 0, 100, false, false, false};
    // Type 7 is none of the named wire types. Both directions handle such a row as INT16, which
    // the -1.0 reading and the error text below confirm.
    VFD::Parameter odd{100, 1, 7, "odd", 0, 100, false, false, false};
    EXPECT_EQ(toHex(*AB525::encodeParameterValue(u16, 65535.4)), "FF FF");
    EXPECT_EQ(toHex(*AB525::encodeParameterValue(u16, 65535.5)), "00 00");    // 65536: its low 16 bits
    EXPECT_EQ(toHex(*AB525::encodeParameterValue(u16, 2306.9999)), "03 09");  // the nearest whole number
    EXPECT_EQ(toHex(*AB525::encodeParameterValue(r32, 1.5f)), "00 00 C0 3F");
    EXPECT_EQ(toHex(*AB525::encodeParameterValue(odd, -2.0f)), "FE FF");

    // One buffer serves both widths. FF FF at the front reads as 65535 or -1 depending on the
    // row's type, and the four bytes from offset 2 are the float 1.5.
    const Bytes big = hex("FF FF 00 00 C0 3F");
    EXPECT_EQ(drive->decodeParameterValue(u16, big.data(), 2), 65535.0f);
    EXPECT_EQ(drive->decodeParameterValue(odd, big.data(), 2), -1.0f);
    EXPECT_EQ(drive->decodeParameterValue(r32, big.data() + 2, 4), 0.75f);  // 1.5 / scale 2
    // A scale of 0 must not become a division by zero: the raw 7 comes back unscaled.
    VFD::Parameter zeroScale{1, 0, VFD::Parameter::INT16, "z", 0, 1, false, false, false};
    EXPECT_EQ(drive->decodeParameterValue(zeroScale, hex("07 00 99").data(), 3), 7.0f);  // extra bytes ignored

    // Each size is below what the row's type needs, two bytes for the integer types and four for
    // REAL32. The buffer itself is long enough, so the refusal comes from the size passed in and
    // not from the data.
    struct Short {
        const VFD::Parameter* row;
        std::size_t size;
        const char* message;
    } shorts[] = {{&AB525GeneralParams::OUTPUT_CURRENT, 1, "short INT16 response"},
                  {&odd, 0, "short INT16 response"},
                  {&u16, 1, "short UINT16 response"},
                  {&r32, 3, "short REAL32 response"}};
    // A short reply gives no value instead of a number built from missing bytes, and the message
    // names the type that was used for decoding.
    for (const auto& s : shorts) {
        EXPECT_FALSE(drive->decodeParameterValue(*s.row, big.data(), s.size)) << s.message;
        EXPECT_EQ(drive->lastError(), s.message);
    }
    EXPECT_EQ(countLines(takeErr(), "[AB525 10.0.0.5] short "), 4);
}

// Refusal is different from wrapping. A whole number such as 70000 is still sent as its low 16
// bits, but NaN, the infinities and magnitudes like 1e30 are turned down before a tag is created
// or a "Writing parameter" line is printed.
TEST_F(Wire, ValuesThatCannotBeRepresentedNeverReachTheWire) {
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         1e30f, -1e30f};
    for (float v : bad) {
        EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::STOP_MODE, v, false)) << v;
        EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::START_BOOST, v, true)) << v;
    }
    // A finite display value whose scaled raw value overflows is refused as well.
    EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::START_BOOST, 3.0e38f, true));
    EXPECT_EQ(callCount(), 0u);
    EXPECT_EQ(drive->lastError(), "refusing to write Start Boost: value out of range");
    EXPECT_EQ(countLines(takeOut(), "Writing parameter"), 0);
}

// A start, stop or reset sends the three preparation blocks and then its own three, each waiting
// for its reply. The set point is 30.5 Hz throughout, because the expected blocks have it built
// in.
TEST_F(Wire, ControlSequencesSendTheElevenBlocks) {
    drive->setSpeed(30.5f);
    // Without the control bar the unforced commands below would be refused before anything was
    // sent.
    drive->toggleControlBar(true);

    okReplies(6);
    EXPECT_TRUE(drive->startDrive());
    EXPECT_TRUE(drive->motorOn());
    std::vector<std::string> expected;
    for (auto b : kPrep) expected.push_back(pccc(b));
    for (auto b : kStart) expected.push_back(pccc(b));
    EXPECT_EQ(requests(), expected);

    fake = std::make_shared<FakeBackend>();
    talvek::plctag::setBackend(fake);
    drive->disconnect();
    okReplies(6);
    // The argument says whether the stop is forced. An unforced stop relies on the control bar
    // that was switched on above.
    EXPECT_TRUE(drive->stopDrive(false));
    EXPECT_FALSE(drive->motorOn());
    expected.clear();
    for (auto b : kPrep) expected.push_back(pccc(b));
    for (auto b : kStop) expected.push_back(pccc(b));
    EXPECT_EQ(requests(), expected);

    fake = std::make_shared<FakeBackend>();
    talvek::plctag::setBackend(fake);
    drive->disconnect();
    // The stop before this left the flag off. It is set by hand so that a reset that cleared it
    // would be noticed.
    drive->setMotorOn(true);
    okReplies(6);
    EXPECT_TRUE(drive->resetDrive());
    EXPECT_TRUE(drive->motorOn());  // reset leaves "Motor Running" alone
    // The expected list is still the one from the stop: a reset sends exactly the same six blocks,
    // and only its effect on the motor flag differs.
    EXPECT_EQ(requests(), expected);

    fake = std::make_shared<FakeBackend>();
    talvek::plctag::setBackend(fake);
    drive->disconnect();
    // Direction commands send a single block each and no preparation blocks, so two replies cover
    // both calls.
    okReplies(2);
    EXPECT_TRUE(drive->setDirection(false));
    EXPECT_EQ(drive->virtualValue("GENERAL", "Motor Direction"), 0.0f);
    EXPECT_TRUE(drive->swapDirection(true));
    EXPECT_EQ(drive->virtualValue("GENERAL", "Motor Direction"), 0.0f);  // only setDirection sets the row
    EXPECT_EQ(requests(), (std::vector<std::string>{pccc(kReverse), pccc(kForward)}));
    const std::string console = takeOut();
    EXPECT_EQ(countLines(console, "Swapping direction of AB525 to reverse"), 1);
    EXPECT_EQ(countLines(console, "Swapping direction of AB525 to forward"), 1);
}

// The set point is the frequency times 100, rounded to the nearest whole number and held within 0
// to 65535, with NaN counted as 0. So 50.3 Hz gives 5030 = 0x13A6, sent as A6 13, and 0.009 Hz
// gives 0.9, which rounds up to 1. At 1000 Hz the product would be 100000, and the limit keeps it
// from wrapping round to a much lower speed.
TEST_F(Wire, SpeedSetPointBytes) {
    struct Case {
        float hz;
        const char* bytes;
    } cases[] = {{30.5f, "EA 0B"},   {0.0f, "00 00"},    {0.004f, "00 00"}, {0.009f, "01 00"},       {50.3f, "A6 13"},
                 {655.35f, "FF FF"}, {1000.0f, "FF FF"}, {-5.0f, "00 00"},  {std::nanf(""), "00 00"}};
    for (const auto& c : cases) {
        drive->setSpeed(c.hz);
        EXPECT_EQ(toHex({drive->freqLowByte(), drive->freqHighByte()}), c.bytes) << c.hz;
        // Offsets 32 and 33 are the last two bytes of a 34-byte block. Anyone who changes the
        // block layout has to move these offsets as well.
        for (const Bytes& b : drive->controlBlocks(true)) EXPECT_EQ(toHex({b[32], b[33]}), c.bytes) << c.hz;
        // N41:2 of the direction block is 800 whatever the set point.
        EXPECT_EQ(toHex(drive->directionBlock(true)), kForward);
    }
}

// The motor flag is set to the opposite of what each command would leave behind, so a refused
// command that still touched the flag would be caught. Motor Direction stays at 1 for the same
// reason, and no library call is made at all.
TEST_F(Wire, ControlNeedsTheControlBar) {
    drive->setMotorOn(false);
    EXPECT_FALSE(drive->startDrive());
    EXPECT_FALSE(drive->motorOn());
    EXPECT_FALSE(drive->resetDrive());
    EXPECT_FALSE(drive->swapDirection(true));
    EXPECT_FALSE(drive->setDirection(false));
    EXPECT_EQ(drive->virtualValue("GENERAL", "Motor Direction"), 1.0f);
    drive->setMotorOn(true);
    EXPECT_FALSE(drive->stopDrive(false));
    EXPECT_TRUE(drive->motorOn());
    EXPECT_EQ(callCount(), 0u);

    okReplies(6);
    EXPECT_TRUE(drive->stopDrive(true));  // a forced stop goes out without the control bar
    EXPECT_FALSE(drive->motorOn());
    EXPECT_EQ(requests().size(), 6u);
}

// The sequence ends at the first block the drive refuses. Status 10 in the second reply leaves
// four of the six blocks unsent, so two requests are recorded and the start reports failure.
TEST_F(Wire, AFailedStartKeepsMotorRunningAndStopsAtTheFirstFailure) {
    drive->toggleControlBar(true);
    okReplies(1);
    reply("CB 00 10 00");  // second prep block refused
    EXPECT_FALSE(drive->startDrive());
    EXPECT_TRUE(drive->motorOn());
    EXPECT_EQ(requests().size(), 2u);
    EXPECT_EQ(drive->lastError(), "CIP error status 0x10");
}

// A reply has a header of four bytes: service, a zero, the status, and the number of additional
// 16-bit status words, with data after those words. A drive that answers with an error status is
// still reachable, so the link comes up. A reply that is cut off does not count as an answer and
// leaves the link down. The case that promises two words but holds one is truncated, and three
// bytes are too few for the header.
TEST_F(Wire, ReplyStatusesAndTheirTexts) {
    struct Case {
        const char* reply;
        const char* error;  // empty: success
        bool linkSuccess;
    } cases[] = {
        {"8E 00 05 01 00 00", "CIP error status 0x5", true},
        {"8E 00 08 00", "CIP error status 0x8", true},
        {"8E 00 1E 00", "CIP error status 0x1e", true},
        {"8E 00 00 02 00 00", "CIP response truncated", false},
        {"8E 00 00", "CIP response too short", false},
        {"8E 00 00 01 AA BB F4 01", "", true},  // additional status words are skipped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        drive->setLastError("");
        fakeSteadyMs += 1'000'000;  // past any pause
        // The failure is noted after the first step of the clock and the clock is moved again
        // afterwards. Without the second step the link would still be pausing and the read would
        // be skipped without taking the queued reply.
        drive->noteLinkFailure();   // down: only a counted reply brings it up
        fakeSteadyMs += 1'000'000;
        reply(c.reply);
        auto value = drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT);
        EXPECT_EQ(value.has_value(), std::string(c.error).empty());
        if (value) {
            EXPECT_EQ(*value, 5.0f);
        }
        EXPECT_EQ(drive->lastError(), c.error);
        EXPECT_EQ(drive->linkDown(), !c.linkSuccess);
        // Brings the link back up after the cases that leave it down, so that each case starts
        // from the same state.
        drive->noteLinkSuccess();
    }
    // Only the three replies with a non-zero status match. The truncated and the short reply have
    // other texts.
    EXPECT_EQ(countLines(takeErr(), "[AB525 10.0.0.5] CIP error status 0x"), 3);
}

// A write needs no data after the header, so four bytes with status 0 are a full success, whereas
// a read of the same length would have nothing to decode. Status 0E turns the result to false.
TEST_F(Wire, ASuccessfulWriteReplyWithoutDataIsTrue) {
    reply("90 00 00 00");
    EXPECT_TRUE(drive->writeParameter(AB525StartStopParams::STOP_MODE, 1.0f, false));
    reply("90 00 0E 00");
    EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::STOP_MODE, 1.0f, false));
}

// The first exchange creates the tag by itself, without a call to connect(), so the create is the
// first recorded call and carries the timeout given to the constructor. A drive built with a route
// has it placed as path= between the gateway and the plc type.
TEST_F(Wire, TagCreationAndAttributeString) {
    reply("8E 00 00 00 00 00");
    ASSERT_TRUE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    auto calls = fake->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].op, "create");
    EXPECT_EQ(calls[0].attrs, "protocol=ab-eip&gateway=10.0.0.5&plc=micro800&use_connected_msg=0&name=@raw");
    EXPECT_EQ(calls[0].timeout, 1000);
    EXPECT_TRUE(drive->isConnected());
    EXPECT_EQ(countLines(takeOut(), "Connecting to Powerflex 525 at 10.0.0.5"), 1);

    AB525 routed("10.0.0.6", "Fan", "1,0", "micro800", 1000);
    EXPECT_TRUE(routed.connect());
    EXPECT_EQ(fake->calls().back().attrs,
              "protocol=ab-eip&gateway=10.0.0.6&path=1,0&plc=micro800&use_connected_msg=0&name=@raw");
    routed.disconnect();
    EXPECT_FALSE(routed.isConnected());
    // Disconnecting releases the library's tag as well as changing what isConnected() returns.
    EXPECT_EQ(fake->calls().back().op, "destroy");
    EXPECT_EQ(countLines(takeOut(), "Disconnecting from Powerflex 525"), 1);
}

// Each script breaks one step of an exchange: creating the tag, sizing its buffer, filling it, or
// asking for the size of the reply. Only the failed create says something about the drive's
// reachability, so only that one takes the link down.
TEST_F(Wire, LibraryFailuresAndTheirTexts) {
    struct Case {
        const char* what;
        FakeBackend::Script script;
        const char* error;
        bool linkFailure;
    };
    FakeBackend::Script create, setSize, setBytes, getSize;
    create.createStatus = PLCTAG_ERR_BAD_GATEWAY;
    setSize.setSizeStatus = PLCTAG_ERR_NO_MEM;
    setBytes.setBytesStatus = PLCTAG_ERR_OUT_OF_BOUNDS;
    getSize.getSizeStatus = PLCTAG_ERR_BAD_DATA;
    const Case cases[] = {
        {"create", create, "connect failed: PLCTAG_ERR_BAD_GATEWAY", true},
        {"set_size", setSize, "set_size failed: PLCTAG_ERR_NO_MEM", false},
        {"set_uint8", setBytes, "set_uint8 failed: PLCTAG_ERR_OUT_OF_BOUNDS", false},
        {"get_size", getSize, "get_size failed: PLCTAG_ERR_BAD_DATA", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake = std::make_shared<FakeBackend>();
        talvek::plctag::setBackend(fake);
        drive->disconnect();
        // The create case leaves the link down and pausing. Clearing that here lets the next case
        // reach the library call it is meant to break.
        drive->noteLinkSuccess();
        fake->script("@raw", c.script);
        EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
        EXPECT_EQ(drive->lastError(), c.error);
        EXPECT_EQ(drive->linkDown(), c.linkFailure);
        EXPECT_EQ(countLines(takeErr(), std::string("[AB525 10.0.0.5] ") + c.error), 1);
    }
}

// Three outcomes of a write that is not finished at once: PENDING is polled until it settles, BUSY
// makes the drive write again, and a write that stays pending is given up and reported as a
// timeout.
TEST_F(Wire, PendingAndBusyWritesArePolledForAtMost100Ms) {
    FakeBackend::Step pending;
    pending.status = PLCTAG_STATUS_PENDING;
    // The first poll still finds the write pending and the second finds it done, so a single check
    // would not be enough.
    pending.statusAfter = {PLCTAG_STATUS_PENDING, PLCTAG_STATUS_OK};
    pending.setBuffer = true;
    pending.buffer = hex("8E 00 00 00 F4 01");
    fake->addStep("@raw", pending);
    EXPECT_EQ(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT), 5.0f);

    FakeBackend::Step busy;
    busy.status = PLCTAG_ERR_BUSY;
    fake->addStep("@raw", busy);
    reply("8E 00 00 00 F4 01");  // the write is tried again on BUSY
    EXPECT_EQ(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT), 5.0f);
    // One write for the pending exchange and two for the busy one. Polling a pending write does
    // not send it again.
    EXPECT_EQ(requests().size(), 3u);

    FakeBackend::Step stuck;
    stuck.status = PLCTAG_STATUS_PENDING;
    // The list is long enough that the drive's own time limit ends the wait, not the end of the
    // script.
    stuck.statusAfter.assign(1'000'000, PLCTAG_STATUS_PENDING);
    fake->addStep("@raw", stuck);
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    EXPECT_EQ(drive->lastError(), "raw CIP read failed: PLCTAG_ERR_TIMEOUT");
    // The tag of a write that never finished is dropped, so the next exchange starts with a new
    // one.
    EXPECT_FALSE(drive->isConnected());
}

// Follows one failure through its whole course: the tag is destroyed, the link goes down and
// pauses, calls during the pause return failure without touching anything, and the first exchange
// after it reconnects.
TEST_F(Wire, AFailedWriteDropsTheTagAndSuspendsTheLink) {
    reply("", PLCTAG_ERR_TIMEOUT);
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    EXPECT_EQ(drive->lastError(), "raw CIP read failed: PLCTAG_ERR_TIMEOUT");
    EXPECT_FALSE(drive->isConnected());
    EXPECT_TRUE(drive->linkDown());
    EXPECT_TRUE(drive->linkSuspended());
    EXPECT_EQ(fake->calls().back().op, "destroy");
    // Empties both streams, so that the checks below see only what is printed during the pause.
    takeOut();
    takeErr();

    // Suspended: nothing is sent, printed or recorded.
    const std::size_t before = callCount();
    // A marker text. A skipped call must not overwrite it, otherwise the real cause of the outage
    // would be lost.
    drive->setLastError("kept");
    EXPECT_FALSE(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT));
    EXPECT_FALSE(drive->writeParameter(AB525StartStopParams::STOP_MODE, 1.0f, false));
    // With the control bar on, the pause is the only reason left for the start to fail.
    drive->toggleControlBar(true);
    EXPECT_FALSE(drive->startDrive());
    EXPECT_FALSE(drive->readFaultCode());
    EXPECT_EQ(callCount(), before);
    EXPECT_EQ(drive->lastError(), "kept");
    EXPECT_EQ(takeErr(), "");
    EXPECT_EQ(countLines(takeOut(), "Connecting"), 0);

    // Once the pause has passed the next exchange builds a new tag and brings the link up.
    fakeSteadyMs += 1000;
    reply("8E 00 00 00 F4 01");
    EXPECT_EQ(drive->readParameter(AB525GeneralParams::OUTPUT_CURRENT), 5.0f);
    EXPECT_FALSE(drive->linkDown());
    const std::string console = takeOut();
    EXPECT_EQ(countLines(console, "Connecting to Powerflex 525 at 10.0.0.5"), 1);
    EXPECT_EQ(countLines(console, "[VFD 10.0.0.5] reconnected"), 1);
}

// A failed exchange says what the drive was asked: a read of a parameter, or a write of one or of a control block.
TEST_F(Wire, AFailedExchangeNamesWhatWasAsked) {
    struct Case {
        const char* what;
        std::function<bool(AB525&)> ask;
        const char* error;
    } cases[] = {
        {"parameter read", [](AB525& d) { return d.readParameter(AB525GeneralParams::OUTPUT_CURRENT).has_value(); },
         "raw CIP read failed: PLCTAG_ERR_TIMEOUT"},
        {"fault code read", [](AB525& d) { return d.readFaultCode().has_value(); },
         "raw CIP read failed: PLCTAG_ERR_TIMEOUT"},
        {"parameter write", [](AB525& d) { return d.writeParameter(AB525StartStopParams::STOP_MODE, 1.0f, false); },
         "raw CIP write failed: PLCTAG_ERR_TIMEOUT"},
        {"control block", [](AB525& d) { return d.sendPccc(d.directionBlock(true)); },
         "raw CIP write failed: PLCTAG_ERR_TIMEOUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case ends in a link failure, and the pause can grow with repeated failures. Moving
        // on by its upper limit is enough whatever its present length.
        fakeSteadyMs += VFD::kLinkRetryMaxMs;  // past any pause of the link
        reply("", PLCTAG_ERR_TIMEOUT);
        EXPECT_FALSE(c.ask(*drive));
        EXPECT_EQ(drive->lastError(), c.error);
        EXPECT_EQ(countLines(takeErr(), std::string("[AB525 10.0.0.5] ") + c.error), 1);
    }
}

// Fault Status (394, sent as 8A 01) is read first. A non-zero status means no fault, so the result
// is 0 and the code is not asked for. Only a status of 0 leads to the read of Fault 1 Code (7),
// whose value is the result. If either read is refused there is no result, which callers must keep
// apart from 0.
TEST_F(Wire, FaultCodeReadOrder) {
    struct Case {
        const char* statusReply;
        const char* codeReply;  // null: not asked
        std::optional<int> code;
    } cases[] = {
        {"8E 00 00 00 03 00", nullptr, 0},
        {"8E 00 00 00 00 00", "8E 00 00 00 0C 00", 12},
        {"8E 00 00 00 00 00", "8E 00 00 00 00 00", 0},
        {"8E 00 00 00 00 00", "8E 00 05 00", std::nullopt},
        {"8E 00 05 00", nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statusReply);
        fake = std::make_shared<FakeBackend>();
        talvek::plctag::setBackend(fake);
        drive->disconnect();
        reply(c.statusReply);
        if (c.codeReply) reply(c.codeReply);
        EXPECT_EQ(drive->readFaultCode(), c.code);
        // The list of requests is what proves the order, and also that no second read goes out
        // when the status has already settled the matter.
        std::vector<std::string> expected{"0E 04 20 93 25 00 8A 01 30 09"};
        if (c.codeReply) expected.push_back("0E 03 20 93 24 07 30 09");
        EXPECT_EQ(requests(), expected);
    }
}
