// Requests in, replies out, byte for byte, through the simulator's frame handling (no sockets).
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "devsim/simulator.hpp"
#include "devsim_helpers.hpp"

using namespace talvek::devsim;
using namespace devsim_test;

namespace {

// Holds one simulator and one session and passes frames straight to handleFrame() on the test
// thread, so replies can be compared without sockets or timing. A test normally calls
// registerAs(), then setHandle() with the same value, and then cip().
class Harness {
public:
    explicit Harness(Options o) : sim(std::move(o)), session(sim.newSession()) {}
    Simulator::Outcome send(const Bytes& frame) { return sim.handleFrame(*session, frame.data(), frame.size()); }
    Bytes reply(const Bytes& frame) { return send(frame).reply; }
    // Registers with the given handle.
    void registerAs(std::uint32_t handle) {
        // The handle has to be set before registration, which hands it out. It isn't stored for
        // cip(), so the test must also call setHandle(). A failed assertion below leaves this
        // helper but doesn't end the calling test.
        sim.setNextSessionHandle(handle);
        Bytes r = reply(registerSession());
        ASSERT_EQ(sessionOf(r), handle);
    }
    // One CIP request over SendRRData on the registered session; the CIP reply.
    Bytes cip(const Bytes& request) { return cipOf(reply(rrData(handle(), request))); }
    // 0 until setHandle() is called; cip() would then send session 0, which the simulator answers
    // with encapsulation status 0x64 and no CIP data.
    std::uint32_t handle() { return handle_ ? handle_ : 0; }
    void setHandle(std::uint32_t h) { handle_ = h; }

    // Must stay declared before session: the constructor makes session from sim, and members are
    // destroyed in reverse order, so the session ends while its simulator still exists.
    Simulator sim;
    std::unique_ptr<Simulator::Session, void (*)(Simulator::Session*)> session;

private:
    std::uint32_t handle_ = 0;
};

Options driveOptions() {
    Options o;
    o.kind = DeviceKind::Drive;
    return o;
}

Options logixOptions(const std::string& json) {
    Options o;
    o.kind = DeviceKind::Logix;
    o.logix = parseSymbolTable(json);
    return o;
}

TEST(DevsimGolden, RegisterSessionAndDriveParameterReadFromDesignNote) {
    Harness h(driveOptions());
    h.sim.setNextSessionHandle(0x11223344);
    // The handle 0x11223344 comes back low byte first as 44 33 22 11, and the sender context
    // starting at byte 12 is returned unchanged.
    EXPECT_EQ(h.reply(hex("65 00 04 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")),
              hex("65 00 04 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"));
    ASSERT_TRUE(h.sim.setParameter(3, 500));
    // The path 20 93 24 03 30 09 names class 0x93, instance 3 and attribute 9, where the instance
    // is the parameter number. The byte before it gives the path length in 16-bit words, here 3.
    Bytes request =
        hex("6F 00 18 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09");
    // The value 500 is 0x01F4 and arrives as F4 01. The CIP reply has 6 bytes, so the
    // encapsulation length is 16 + 6 = 22 (0x16).
    EXPECT_EQ(h.reply(request), hex("6F 00 16 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 "
                                    "00 00 00 00 00 00 02 00 00 00 00 00 B2 00 06 00 8E 00 00 00 F4 01"));
    auto recorded = h.sim.requests();
    // RegisterSession is recorded as well, which puts the parameter read at index 1.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].frame, request);
    EXPECT_EQ(recorded[1].cip, hex("0E 03 20 93 24 03 30 09"));
    EXPECT_EQ(recorded[1].service, 0x0E);
    EXPECT_FALSE(recorded[1].connected);
}

TEST(DevsimGolden, DriveParameterObject) {
    Harness h(driveOptions());
    h.registerAs(0x01020304);
    h.setHandle(0x01020304);
    // Gives parameter 7 the value 0C 00 that one of the cases below reads back.
    h.sim.setFault(12);
    struct Case {
        const char* what;
        const char* request;
        const char* reply;
    };
    // The cases share one drive and run in order, so a read after a write sees the written value.
    // Each reply starts with the request's service plus 0x80, a zero byte, the general status and
    // the number of extended status words. Parameter numbers above 255 need the 16-bit instance
    // form: 531 is 0x0213, sent as 25 00 13 02, which makes the path 4 words long.
    const Case cases[] = {
        {"write P531 Start Boost 125", "10 04 20 93 25 00 13 02 30 09 7D 00", "90 00 00 00"},
        {"read P531 back", "0E 04 20 93 25 00 13 02 30 09", "8E 00 00 00 7D 00"},
        {"write P47 = 15", "10 03 20 93 24 2F 30 09 0F 00", "90 00 00 00"},
        {"read P47", "0E 03 20 93 24 2F 30 09", "8E 00 00 00 0F 00"},
        {"read P394 Fault Status", "0E 04 20 93 25 00 8A 01 30 09", "8E 00 00 00 00 00"},
        {"read P7 Fault 1 Code", "0E 03 20 93 24 07 30 09", "8E 00 00 00 0C 00"},
        {"Logic Preset 40000 as low 16 bits", "10 04 20 93 25 00 B4 00 30 09 40 9C", "90 00 00 00"},
        {"Logic Preset reads back negative", "0E 04 20 93 25 00 B4 00 30 09", "8E 00 00 00 40 9C"},
        {"P255 is no parameter", "0E 03 20 93 24 FF 30 09", "8E 00 05 00"},
        {"P256 is no parameter", "0E 04 20 93 25 00 00 01 30 09", "8E 00 05 00"},
        {"output values are read-only", "10 03 20 93 24 03 30 09 01 00", "90 00 0E 00"},
        {"set with one data byte", "10 03 20 93 24 2F 30 09 0F", "90 00 13 00"},
        {"set with three data bytes", "10 03 20 93 24 2F 30 09 0F 00 00", "90 00 15 00"},
        {"get with data", "0E 03 20 93 24 2F 30 09 00", "8E 00 15 00"},
        {"attribute other than 9", "0E 03 20 93 24 03 30 08", "8E 00 14 00"},
        {"service not supported", "01 03 20 93 24 03 30 09", "81 00 08 00"},
        {"unknown class", "0E 03 20 01 24 01 30 01", "8E 00 05 00"},
        {"path runs past the message", "0E 05 20 93 24 03", "8E 00 04 00"},
        {"path is not logical", "0E 02 91 01 41 00", "8E 00 04 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.cip(hex(c.request)), hex(c.reply)) << c.what;
    EXPECT_EQ(h.sim.parameter(531), 125);
    // Parameters are signed 16-bit values: 40000 is 0x9C40, which reads as 40000 - 65536 = -25536.
    EXPECT_EQ(h.sim.parameter(180), -25536);
}

// Every block the driver sends, each answered with CB 00 00 00, the requester id, 4F 00 and the TNS.
TEST(DevsimGolden, PcccBlocksAndDriveState) {
    Harness h(driveOptions());
    h.registerAs(0x0A000001);
    h.setHandle(0x0A000001);
    // Service 0x4B on class 0x67, instance 1. Each block below is appended to this to make one CIP
    // request.
    const Bytes prefix = hex("4B 02 20 67 24 01");
    // The first block writes 5 to N42:3 and the other two write zeros to N41:0 through N41:2. The
    // address travels as text: 4E 34 32 3A 33 is "N42:3".
    const char* prep[] = {
        "07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 34 32 3A 33 00 99 09 03 42 05 00",
        "07 4D 00 31 55 8B 0A 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
        "07 4D 00 31 55 8B 0B 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
    };
    // Each block writes three words from N41:0 on. The command word is 2, 2 and then 0, with the
    // speed reference EA 0B = 0x0BEA = 3050 in the third word each time.
    const char* start[] = {
        "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
        "07 4D 00 31 55 8B 0C 0F 00 06 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
        "07 4D 00 31 55 8B 0D 0F 00 07 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
    };
    // The command word is 9 twice and then 0, again with 3050 as the reference.
    const char* stop[] = {
        "07 4D 00 31 55 8B 0E 0F 00 08 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
        "07 4D 00 31 55 8B 0F 0F 00 09 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
        "07 4D 00 31 55 8C 00 0F 00 0A 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
    };
    // Command word 0x10 selects forward and 0x20 in the next block selects reverse, both with 20
    // 03 = 800 as the reference.
    const char* dirFwd =
        "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 10 00 00 00 20 03";
    const char* dirRev =
        "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 20 00 00 00 20 03";
    auto sendBlock = [&](const char* text) {
        Bytes block = hex(text);
        // The first seven bytes of a block are the requester id, which is echoed whole. Command 0F
        // is answered as 4F, followed by status 00 and the transaction number from bytes 9 and 10.
        Bytes expected = cat({hex("CB 00 00 00"), Bytes(block.begin(), block.begin() + 7), hex("4F 00"),
                              Bytes(block.begin() + 9, block.begin() + 11)});
        EXPECT_EQ(h.cip(cat({prefix, block})), expected) << text;
    };
    auto run = [&](const char* const* seq) {
        // seq is a bare pointer with no size, so each sequence passed in must hold exactly three
        // blocks.
        for (int i = 0; i < 3; ++i) sendBlock(seq[i]);
    };

    // Both sequences are needed for the checks that follow: prep supplies the 5 in N42:3, start
    // supplies the reference and the run command.
    run(prep);
    run(start);
    DriveState s = h.sim.driveState();
    // The last start block has command word 0, so this also shows that the drive keeps running
    // once the command word is released.
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.speedReference, 3050);
    EXPECT_EQ(s.n42[3], 5);
    // Three prep blocks plus three start blocks.
    EXPECT_EQ(s.pcccWrites.size(), 6u);
    EXPECT_EQ(s.pcccWrites[0].file, 42);
    EXPECT_EQ(s.pcccWrites[0].element, 3);
    // Bytes 03 E9 read low byte first.
    EXPECT_EQ(s.pcccWrites[0].tns, 0xE903);
    EXPECT_EQ(h.sim.parameter(1), 3050);  // output frequency follows the reference while running
    EXPECT_EQ(h.sim.parameter(2), 3050);
    // The simulator works these two values out itself, so the test asks just for something above
    // zero while running and for exactly 0 after the stop.
    EXPECT_GT(*h.sim.parameter(3), 0);
    EXPECT_GT(*h.sim.parameter(15), 0);

    sendBlock(dirRev);
    s = h.sim.driveState();
    EXPECT_FALSE(s.forward);
    EXPECT_EQ(s.speedReference, 800);  // the direction block carries N41:2 = 800
    sendBlock(dirFwd);
    EXPECT_TRUE(h.sim.driveState().forward);

    // The drive is still running from the first start, so the checks after this see a real change
    // from running to stopped.
    run(prep);
    run(stop);
    s = h.sim.driveState();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(h.sim.parameter(1), 0);
    EXPECT_EQ(h.sim.parameter(3), 0);
    EXPECT_EQ(h.sim.parameter(15), 0);

    // A faulted drive does not start; the stop sequence (word 9) clears the fault.
    h.sim.setFault(7);
    EXPECT_EQ(h.sim.parameter(7), 7);
    // The simulator must still acknowledge these blocks as usual, because sendBlock() checks every
    // reply. The refusal shows in the drive state and not in the answer.
    run(start);
    EXPECT_FALSE(h.sim.driveState().running);
    run(stop);
    EXPECT_EQ(h.sim.parameter(7), 0);
    run(start);
    EXPECT_TRUE(h.sim.driveState().running);
    // Prep and start gave 6, the direction blocks 2, prep and stop 6, then the refused start, the
    // stop and the last start 3 each: 23 in all. Writes to a faulted drive are therefore recorded
    // too.
    EXPECT_EQ(h.sim.driveState().pcccWrites.size(), 6u + 2 + 6 + 3 + 3 + 3);
}

TEST(DevsimGolden, PcccBadBlocks) {
    Harness h(driveOptions());
    h.registerAs(0x0A000002);
    h.setHandle(0x0A000002);
    struct Case {
        const char* what;
        const char* request;
        const char* reply;
    };
    // Errors come back at two levels. A cut requester id or a wrong instance gives a CIP status
    // (0x13 or 0x05) and nothing more. Once the block's header can be read, the CIP status stays 0
    // and the refusal is status 0x10 after the 4F, with requester id and transaction number
    // echoed. Element 16 is the first one past the file, and function 0x68 in place of 0x67 makes
    // the typed read.
    const Case cases[] = {
        {"block cut inside the requester id", "4B 02 20 67 24 01 07 4D 00", "CB 00 13 00"},
        {"file N7 is not served",
         "4B 02 20 67 24 01 07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 37 3A 30 00 99 09 03 42 05 00",
         "CB 00 00 00 07 4D 00 31 55 8B 09 4F 10 03 E9"},
        {"element past the file",
         "4B 02 20 67 24 01 07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 34 32 3A 31 36 00 99 09 03 42 05 "
         "00",
         "CB 00 00 00 07 4D 00 31 55 8B 09 4F 10 03 E9"},
        {"typed read is not served",
         "4B 02 20 67 24 01 07 4D 00 31 55 8B 09 0F 00 03 E9 68 00 00 01 00 00 24 4E 34 32 3A 33 00 99 09 03 42",
         "CB 00 00 00 07 4D 00 31 55 8B 09 4F 10 03 E9"},
        {"wrong instance of the PCCC object", "4B 02 20 67 24 02 07", "CB 00 05 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.cip(hex(c.request)), hex(c.reply)) << c.what;
    // A refused block must leave no entry among the recorded writes.
    EXPECT_TRUE(h.sim.driveState().pcccWrites.empty());
}

// The Micro800 raw-tag capture: large Forward Open with the short path, one connected request,
// Forward Close with stale interface-handle bytes.
TEST(DevsimGolden, DriveCaptureConnected) {
    Harness h(driveOptions());
    // The handle and the connection id must be the ones in the captured frames, or the later
    // requests would name a session and a connection that don't exist: 0x46EC6DE2 appears there as
    // e2 6d ec 46.
    h.sim.setNextSessionHandle(0x46EC6DE2);
    h.sim.setNextConnectionId(0x3C89AF25);
    h.sim.setParameter(3, 500);
    EXPECT_EQ(h.reply(hex("65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00")),
              hex("65 00 04 00 e2 6d ec 46 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"));
    // Service 0x5B carries 32-bit connection parameters, whose low half a2 0f asks for 4002 bytes.
    // The client sends 0 for the id it will send on and proposes d6 ad 19 73 for the other
    // direction. The reply fills in the first, 25 af 89 3c, and echoes the second.
    EXPECT_EQ(h.reply(hex("6f 00 42 00 e2 6d ec 46 00 00 00 00 6d 0e c0 10 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "01 00 02 00 00 00 00 00 b2 00 32 00 5b 02 20 06 24 01 0a 05 00 00 00 00 d6 ad 19 73 "
                          "06 3a 3d f3 45 43 50 21 01 00 00 00 40 42 0f 00 a2 0f 00 42 40 42 0f 00 a2 0f 00 42 "
                          "a3 02 20 02 24 01")),
              hex("6f 00 2e 00 e2 6d ec 46 00 00 00 00 6d 0e c0 10 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 b2 00 1e 00 "
                  "db 00 00 00 25 af 89 3c d6 ad 19 73 06 3a 3d f3 45 43 50 21 40 42 0f 00 40 42 0f 00 00 00"));
    EXPECT_EQ(h.sim.cipConnectionCount(), 1u);
    // Each side addresses the other by the id the receiver chose: the request carries 25 af 89 3c,
    // the reply d6 ad 19 73. The sequence number 01 00 before the CIP message is echoed.
    EXPECT_EQ(h.reply(hex("70 00 1e 00 e2 6d ec 46 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "01 00 02 00 a1 00 04 00 25 af 89 3c b1 00 0a 00 01 00 0e 03 20 93 24 03 30 09")),
              hex("70 00 1c 00 e2 6d ec 46 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 a1 00 04 00 d6 ad 19 73 b1 00 08 00 01 00 8e 00 00 00 f4 01"));
    // The interface handle holds 02 00 a1 00 here and must be ignored; the reply has zeros in its
    // place. The connection is found by its serial 06 3a, the vendor 3d f3 and the originator
    // serial 45 43 50 21, not by a connection id.
    EXPECT_EQ(h.reply(hex("6f 00 26 00 e2 6d ec 46 00 00 00 00 6e 0e c0 10 00 00 00 00 00 00 00 00 02 00 a1 00 "
                          "01 00 02 00 00 00 00 00 b2 00 16 00 4e 02 20 06 24 01 0a 05 06 3a 3d f3 45 43 50 21 "
                          "02 00 20 02 24 01")),
              hex("6f 00 1e 00 e2 6d ec 46 00 00 00 00 6e 0e c0 10 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 b2 00 0e 00 ce 00 00 00 06 3a 3d f3 45 43 50 21 00 00"));
    EXPECT_EQ(h.sim.cipConnectionCount(), 0u);
    auto recorded = h.sim.requests();
    // RegisterSession, Forward Open, the connected read and Forward Close, so the read is at index
    // 2. Its recorded CIP bytes don't include the sequence number.
    ASSERT_EQ(recorded.size(), 4u);
    EXPECT_TRUE(recorded[2].connected);
    EXPECT_EQ(recorded[2].cip, hex("0e 03 20 93 24 03 30 09"));
}

// The ControlLogix capture: large Forward Open through slot 0, two connected reads of "Speed", Forward Close.
TEST(DevsimGolden, LogixCaptureConnectedReads) {
    Harness h(logixOptions(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
    h.sim.setNextSessionHandle(0x74EC2A11);
    h.sim.setNextConnectionId(0x6E05A603);
    EXPECT_EQ(
        sessionOf(h.reply(hex("65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"))),
        0x74EC2A11u);
    // The connection path is three words long: 01 00 leads through the backplane port to slot 0,
    // then 20 02 24 01 names the Message Router. The reply has the same layout as for a path
    // without the port segment.
    EXPECT_EQ(h.reply(hex("6f 00 44 00 11 2a ec 74 00 00 00 00 22 0a 48 28 00 00 00 00 00 00 00 00 00 00 00 00 "
                          "01 00 02 00 00 00 00 00 b2 00 34 00 5b 02 20 06 24 01 0a 05 00 00 00 00 58 f0 d6 3f "
                          "41 2c 3d f3 45 43 50 21 01 00 00 00 40 42 0f 00 a2 0f 00 42 40 42 0f 00 a2 0f 00 42 "
                          "a3 03 01 00 20 02 24 01")),
              hex("6f 00 2e 00 11 2a ec 74 00 00 00 00 22 0a 48 28 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 b2 00 1e 00 "
                  "db 00 00 00 03 a6 05 6e 58 f0 d6 3f 41 2c 3d f3 45 43 50 21 40 42 0f 00 40 42 0f 00 00 00"));
    for (int seq = 1; seq <= 2; ++seq) {
        Bytes req =
            hex("70 00 26 00 11 2a ec 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                "01 00 02 00 a1 00 04 00 03 a6 05 6e b1 00 12 00 01 00 52 04 91 05 53 70 65 65 64 00 "
                "01 00 00 00 00 00");
        // Byte 44 is the low byte of the sequence number: 24 for the header, 8 up to the items, 8
        // for the address item and 4 for the data item's type and length. The reply has the same
        // layout, so the expected bytes are patched at the same place.
        req[44] = static_cast<std::uint8_t>(seq);
        Bytes expected =
            hex("70 00 20 00 11 2a ec 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                "00 00 00 00 00 00 02 00 a1 00 04 00 58 f0 d6 3f b1 00 0c 00 01 00 "
                "d2 00 00 00 ca 00 00 00 f4 41");
        expected[44] = static_cast<std::uint8_t>(seq);
        EXPECT_EQ(h.reply(req), expected) << seq;
    }
    EXPECT_EQ(h.reply(hex("6f 00 28 00 11 2a ec 74 00 00 00 00 23 0a 48 28 00 00 00 00 00 00 00 00 02 00 a1 00 "
                          "01 00 02 00 00 00 00 00 b2 00 18 00 4e 02 20 06 24 01 0a 05 41 2c 3d f3 45 43 50 21 "
                          "03 00 01 00 20 02 24 01")),
              hex("6f 00 1e 00 11 2a ec 74 00 00 00 00 23 0a 48 28 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 b2 00 0e 00 ce 00 00 00 41 2c 3d f3 45 43 50 21 00 00"));
}

TEST(DevsimGolden, ForwardOpenAndCloseOfDesignNote) {
    // A limit of two lets the test fill the connection table with serials 1 and 2.
    Options o = logixOptions(R"({"maxConnections": 2, "tags": []})");
    o.largeForwardOpen = false;
    Harness h(o);
    h.registerAs(0x00000777);
    h.setHandle(0x00000777);
    h.sim.setNextConnectionId(0xCAFE0001);
    // The part after the originator serial, the same for each open. 40 42 0F 00 is an interval of
    // 1000000 microseconds, and the low nine bits of 0x43FC give a size of 508 bytes.
    const std::string params = "01 00 00 00 40 42 0F 00 FC 43 40 42 0F 00 FC 43 A3 03 01 00 20 02 24 01";
    // Varies nothing but the connection serial. Serial, vendor and originator serial together
    // identify a connection, so equal serials make a duplicate.
    auto fo = [&](const char* serial) {
        return hex(std::string("54 02 20 06 24 01 0A 05 00 00 00 00 78 56 34 12 ") + serial + " 3D F3 0D 0C 0B 0A " +
                   params);
    };
    EXPECT_EQ(h.cip(fo("01 00")),
              hex("D4 00 00 00 01 00 FE CA 78 56 34 12 01 00 3D F3 0D 0C 0B 0A 40 42 0F 00 40 42 0F 00 00 00"));
    // A failed open returns one extended status word, here 0x0100, and then the serial, vendor and
    // originator serial, so the client can tell which request failed.
    EXPECT_EQ(h.cip(fo("01 00")), hex("D4 00 01 01 00 01 01 00 3D F3 0D 0C 0B 0A 00 00")) << "duplicate";
    EXPECT_EQ(head(h.cip(fo("02 00")), 4), hex("D4 00 00 00"));
    // Serials 1 and 2 are open, so a third one gets extended status 0x0113. The request after this
    // one expects 0x0315 with the table still full, which means the connection path has to be
    // checked before the limit.
    EXPECT_EQ(h.cip(fo("03 00")), hex("D4 00 01 01 13 01 03 00 3D F3 0D 0C 0B 0A 00 00")) << "out of connections";
    // Connection path to something other than the Message Router.
    EXPECT_EQ(h.cip(hex("54 02 20 06 24 01 0A 05 00 00 00 00 78 56 34 12 09 00 3D F3 0D 0C 0B 0A 01 00 00 00 "
                        "40 42 0F 00 FC 43 40 42 0F 00 FC 43 A3 02 20 04 24 01")),
              hex("D4 00 01 01 15 03 09 00 3D F3 0D 0C 0B 0A 00 00"));
    // Large Forward Open switched off: the client falls back on status 0x08.
    EXPECT_EQ(h.cip(hex("5B 02 20 06 24 01 0A 05")), hex("DB 00 08 00"));
    // The data ends after the two timing bytes, so the open is refused as too short (0x13) without
    // any echoed serials.
    EXPECT_EQ(h.cip(hex("54 02 20 06 24 01 0A 05 00 00")), hex("D4 00 13 00"));

    const Bytes close1 = hex("4E 02 20 06 24 01 0A 05 01 00 3D F3 0D 0C 0B 0A 03 00 01 00 20 02 24 01");
    EXPECT_EQ(h.cip(close1), hex("CE 00 00 00 01 00 3D F3 0D 0C 0B 0A 00 00"));
    // The first close removed the connection, so closing it again finds nothing and gives extended
    // status 0x0107.
    EXPECT_EQ(h.cip(close1), hex("CE 00 01 01 07 01 01 00 3D F3 0D 0C 0B 0A 00 00"));
    // Serial 2 is untouched by both closes.
    EXPECT_EQ(h.sim.cipConnectionCount(), 1u);
}

// The values are chosen to show up in the replies. 4660 is 0x1234, so the structure handle reads
// 34 12. 9007199254740993 is 2^53 + 1, which a double can't hold, so an integer parsed through
// floating point would come back wrong.
const char* kTable = R"({"fragmentSize": 0, "tags": [
    {"name": "Speed", "type": "REAL", "value": 30.5, "instance": 4660},
    {"name": "Counts", "type": "DINT", "dims": [4], "value": [10, -2, 300, 4]},
    {"name": "Grid", "type": "INT", "dims": [2, 3], "value": [0, 1, 2, 10, 11, 12]},
    {"name": "Flag", "type": "BOOL", "value": true},
    {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a0b0c0d0e0f"},
    {"name": "Big", "type": "LINT", "value": 9007199254740993}]})";

TEST(DevsimGolden, ReadTagReplies) {
    Harness h(logixOptions(kTable));
    h.registerAs(0x00000101);
    h.setHandle(0x00000101);
    struct Case {
        const char* what;
        const char* request;
        const char* reply;
    };
    // A request is the service, the path, an element count and, for service 0x52, a 4-byte offset.
    // Names of odd length get a zero byte of padding, as "Speed" shows and "Counts" doesn't need.
    // Segment 28 02 is index 2. Grid is stored row by row, so [1,2] is element 1 * 3 + 2 = 5,
    // which holds 12 (0C 00). An offset of 4 into the 4-byte Speed already lies past the data and
    // gives 0x05.
    const Case cases[] = {
        {"design note example", "52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00", "D2 00 00 00 CA 00 00 00 F4 41"},
        {"Read Tag without fragment", "4C 04 91 05 53 70 65 65 64 00 01 00", "CC 00 00 00 CA 00 00 00 F4 41"},
        {"array first element", "52 04 91 06 43 6F 75 6E 74 73 01 00 00 00 00 00", "D2 00 00 00 C4 00 0A 00 00 00"},
        {"array element 2", "52 05 91 06 43 6F 75 6E 74 73 28 02 01 00 00 00 00 00", "D2 00 00 00 C4 00 2C 01 00 00"},
        {"two elements", "52 04 91 06 43 6F 75 6E 74 73 02 00 00 00 00 00",
         "D2 00 00 00 C4 00 0A 00 00 00 FE FF FF FF"},
        {"two-dimensional [1,2]", "52 05 91 04 47 72 69 64 28 01 28 02 01 00 00 00 00 00", "D2 00 00 00 C3 00 0C 00"},
        {"BOOL", "52 03 91 04 46 6C 61 67 01 00 00 00 00 00", "D2 00 00 00 C1 00 01"},
        {"structure", "52 04 91 06 52 65 63 69 70 65 01 00 00 00 00 00", "D2 00 00 00 A0 02 34 12 0A 0B 0C 0D 0E 0F"},
        {"LINT", "52 03 91 03 42 69 67 00 01 00 00 00 00 00", "D2 00 00 00 C5 00 01 00 00 00 00 00 20 00"},
        {"unknown tag", "52 04 91 05 53 70 65 65 65 00 01 00 00 00 00 00", "D2 00 04 00"},
        {"index past the end", "52 05 91 06 43 6F 75 6E 74 73 28 04 01 00 00 00 00 00", "D2 00 05 00"},
        {"too many elements", "52 04 91 06 43 6F 75 6E 74 73 05 00 00 00 00 00", "D2 00 05 00"},
        {"index on a scalar", "52 05 91 05 53 70 65 65 64 00 28 00 01 00 00 00 00 00", "D2 00 05 00"},
        {"offset past the data", "52 04 91 05 53 70 65 65 64 00 01 00 04 00 00 00", "D2 00 05 00"},
        {"count 0", "52 04 91 05 53 70 65 65 64 00 00 00 00 00 00 00", "D2 00 20 00"},
        {"no offset", "52 04 91 05 53 70 65 65 64 00 01 00", "D2 00 13 00"},
        {"extra data", "52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00 00", "D2 00 15 00"},
        {"write is not served", "4D 04 91 05 53 70 65 65 64 00 CA 00 01 00 00 00 00 00", "CD 00 08 00"},
    };
    for (const auto& c : cases) EXPECT_EQ(h.cip(hex(c.request)), hex(c.reply)) << c.what;
}

TEST(DevsimGolden, ReadTagFragmentsAtTheConfiguredSize) {
    Harness h(logixOptions(R"({"fragmentSize": 6, "tags": [
        {"name": "Counts", "type": "DINT", "dims": [4], "value": [1, 2, 3, 4]}]})"));
    h.registerAs(0x00000102);
    h.setHandle(0x00000102);
    Bytes data;
    std::uint32_t offset = 0;
    // A limit of 10 keeps a server that never reports the end from looping for good. Three rounds
    // are expected: 16 bytes in pieces of 6, 6 and 4 at offsets 0, 6 and 12, so fragments may cut
    // through a 4-byte element.
    for (int i = 0; i < 10; ++i) {
        Bytes reply = h.cip(cat({hex("52 04 91 06 43 6F 75 6E 74 73 04 00"), le32(offset)}));
        ASSERT_GE(reply.size(), 6u);
        ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 2), hex("D2 00"));
        EXPECT_EQ(Bytes(reply.begin() + 4, reply.begin() + 6), hex("C4 00")) << "every fragment carries the type";
        data.insert(data.end(), reply.begin() + 6, reply.end());
        // The offset counts tag data alone, without the 4-byte reply header and the 2-byte type.
        // Counting those as well would skip data.
        offset += static_cast<std::uint32_t>(reply.size() - 6);
        if (reply[2] == 0x00) break;
        // Status 0x06 means that more data follows. Any other status than 0 would be an error, so
        // the test stops here.
        ASSERT_EQ(reply[2], 0x06);
        EXPECT_EQ(reply.size() - 6, 6u);
    }
    EXPECT_EQ(data, hex("01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00"));
    EXPECT_EQ(offset, 16u);
}

TEST(DevsimGolden, DirectoryEntriesAndPaging) {
    Harness h(logixOptions(R"({"directoryPageSize": 1, "tags": [
        {"name": "Speed", "type": "REAL", "instance": 4660},
        {"name": "Counts", "type": "DINT", "dims": [4], "instance": 4672}]})"));
    h.registerAs(0x00000103);
    h.setHandle(0x00000103);
    // Asks from instance 0 on for attributes 2, 7, 8 and 1: type, element size, dimensions and
    // name. Each entry starts with a 4-byte instance id, here 4660 = 0x1234. With one entry per
    // page, status 0x06 announces more.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 00 00 04 00 02 00 07 00 08 00 01 00")),
              hex("D5 00 06 00 34 12 00 00 CA 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 53 70 65 65 64"));
    // Paging goes on from the last instance plus one, 0x1235. No tag has that instance, so the
    // listing must move on to the next higher one, 0x1240. The type C4 20 is DINT (0xC4) with
    // 0x2000 added for one dimension.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 35 12 04 00 02 00 07 00 08 00 01 00")),
              hex("D5 00 00 00 40 12 00 00 C4 20 04 00 04 00 00 00 00 00 00 00 00 00 00 00 06 00 43 6F 75 6E 74 73"));
    // A start past the last instance is an empty success, not an error, so a client may ask once
    // more after the final entry.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 41 12 04 00 02 00 07 00 08 00 01 00")), hex("D5 00 00 00"));
    // Attributes come back in the order asked.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 41 12 02 00 01 00 02 00")), hex("D5 00 00 00"));
    // With attributes 1 and 2 requested, the name comes first and the type after it.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 00 00 02 00 01 00 02 00")),
              hex("D5 00 06 00 34 12 00 00 05 00 53 70 65 65 64 CA 00"));
    // Attribute 3 isn't offered and gives 0x14. The next request announces two attributes but
    // carries one, which gives 0x13.
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 00 00 01 00 03 00")), hex("D5 00 14 00"));
    EXPECT_EQ(h.cip(hex("55 03 20 6B 25 00 00 00 02 00 01 00")), hex("D5 00 13 00"));
    EXPECT_EQ(h.cip(hex("0E 03 20 6B 25 00 00 00")), hex("8E 00 08 00"));
}

TEST(DevsimGolden, DirectoryFaultsForTheClientsEdgeCases) {
    Harness h(logixOptions(R"({"tags": [{"name": "Speed", "type": "REAL", "instance": 4660}]})"));
    h.registerAs(0x00000105);
    h.setHandle(0x00000105);
    const Bytes list = hex("55 03 20 6B 25 00 00 00 04 00 02 00 07 00 08 00 01 00");
    // An entry cut inside its dimensions.
    Fault cut;
    cut.kind = FaultKind::ShortReply;
    cut.service = 0x55;
    // Counted from the start of the CIP reply: 4 bytes of header, 4 of instance id, 2 of type, 2
    // of element size and the first 2 of the 12 dimension bytes.
    cut.keepBytes = 14;
    h.sim.injectFault(cut);
    EXPECT_EQ(h.cip(list), hex("D5 00 00 00 34 12 00 00 CA 00 04 00 00 00"));
    // A partial listing whose continuation never comes: status 0x06 with the first entry, every time.
    Fault partial;
    partial.kind = FaultKind::CipStatus;
    partial.service = 0x55;
    partial.generalStatus = 0x06;
    // A count of -1 keeps the fault active for each matching request until clearFaults(); the cut
    // fault above applied once.
    partial.count = -1;
    // A complete entry for instance 1 named "A". It replaces the real listing, so a client that
    // follows the 0x06 gets the same entry again.
    partial.data = hex("01 00 00 00 C4 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 41");
    h.sim.injectFault(partial);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(h.cip(list), hex("D5 00 06 00 01 00 00 00 C4 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 41"));
    h.sim.clearFaults();
    EXPECT_EQ(head(h.cip(list), 4), hex("D5 00 00 00"));
}

TEST(DevsimGolden, DirectoryPagesBySizeAndKeepsOddNames) {
    // Duplicate and empty names are served as configured, for the client's edge cases.
    std::string json =
        R"({"directoryPageSize": 0, "tags": [{"name": "", "type": "DINT"}, {"name": "Dup", "type": "DINT"},
        {"name": "Dup", "type": "REAL"})";
    // With the three tags above this makes 43 entries. The long names matter: the last one has 30
    // characters, so its entry takes 22 + 30 = 52 bytes and at most nine such entries fit in the
    // 500 bytes after the reply header. That forces several pages.
    for (int i = 0; i < 40; ++i)
        json += R"(, {"name": "Tag_with_a_fairly_long_name_)" + std::to_string(i) + R"(", "type": "INT"})";
    json += "]}";
    Harness h(logixOptions(json));
    h.registerAs(0x00000104);
    h.setHandle(0x00000104);
    std::vector<std::string> names;
    std::uint32_t next = 0;
    int pages = 0;
    // The bound ends the test if the listing never reports its end.
    while (pages < 50) {
        Bytes reply = h.cip(cat(
            {hex("55 03 20 6B 25 00"), le16(static_cast<std::uint16_t>(next)), hex("04 00 02 00 07 00 08 00 01 00")}));
        ASSERT_GE(reply.size(), 4u);
        ++pages;
        EXPECT_LE(reply.size(), 504u) << "an unconnected reply stays within 504 bytes";
        std::size_t pos = 4;
        // 22 is the fixed part of an entry: instance id 4, type 2, element size 2, dimensions 12
        // and name length 2. The name follows directly, without padding.
        while (pos + 22 <= reply.size()) {
            std::uint32_t inst = reply[pos] | reply[pos + 1] << 8 | reply[pos + 2] << 16 | reply[pos + 3] << 24;
            std::size_t len = reply[pos + 20] | reply[pos + 21] << 8;
            names.emplace_back(reply.begin() + static_cast<std::ptrdiff_t>(pos + 22),
                               reply.begin() + static_cast<std::ptrdiff_t>(pos + 22 + len));
            pos += 22 + len;
            // The next page starts one above the last instance seen, so no entry is read twice.
            next = inst + 1;
        }
        // Entries must fill the reply exactly; one split between two pages would leave pos
        // elsewhere.
        EXPECT_EQ(pos, reply.size());
        if (reply[2] == 0x00) break;
        ASSERT_EQ(reply[2], 0x06);
    }
    EXPECT_GT(pages, 1);
    // All 43 entries arrive, the empty name and both "Dup" tags included, in the order of the
    // table.
    ASSERT_EQ(names.size(), 43u);
    EXPECT_EQ(names[0], "");
    EXPECT_EQ(names[1], "Dup");
    EXPECT_EQ(names[2], "Dup");
    EXPECT_EQ(names[42], "Tag_with_a_fairly_long_name_39");
}

TEST(DevsimGolden, ListIdentityReply) {
    Options o = driveOptions();
    o.identity.productName = "PowerFlex 525";
    Harness h(o);
    const Bytes request = hex("63 00 00 00 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00");
    // The length 0x35 = 53 is the item count (2), the item type and length (4) and the item itself
    // (0x2F = 47). The socket address inside is big-endian, unlike the other fields. The sender
    // context 01 to 08 is echoed.
    const Bytes expected =
        hex("63 00 35 00 00 00 00 00 00 00 00 00 01 02 03 04 05 06 07 08 00 00 00 00 "
            "01 00 0C 00 2F 00 01 00 00 02 00 00 7F 00 00 01 00 00 00 00 00 00 00 00 "
            "01 00 7B 00 90 00 01 01 00 00 0D 0C 0B 0A 0D 50 6F 77 65 72 46 6C 65 78 20 35 32 35 03");
    Simulator::Outcome udp = h.sim.handleDatagram(request.data(), request.size());
    EXPECT_EQ(udp.reply, expected);
    // The name sits where discovery reads it: length at 62, name from 63, one byte after it.
    ASSERT_GE(udp.reply.size(), 64u);
    // The length byte sits at 24 (header) + 6 (count, item type and length) + 32 (fields before
    // the name) = 62.
    EXPECT_EQ(udp.reply[62], 13);
    EXPECT_EQ(std::string(udp.reply.begin() + 63, udp.reply.begin() + 76), "PowerFlex 525");
    EXPECT_LT(62u + udp.reply[62], udp.reply.size());
    // The same answer over TCP, without a session.
    EXPECT_EQ(h.reply(request), expected);
    // Other datagrams get no answer.
    Bytes other = hex("65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00");
    EXPECT_TRUE(h.sim.handleDatagram(other.data(), other.size()).reply.empty());
    // A ListIdentity cut to 10 bytes is shorter than a header and is dropped without an answer.
    EXPECT_TRUE(h.sim.handleDatagram(request.data(), 10).reply.empty());
}

TEST(DevsimGolden, EncapsulationErrors) {
    Harness h(driveOptions());
    struct Case {
        const char* what;
        const char* request;
        const char* reply;
        bool close;
    };
    // A frame shorter than a header or with a wrong length closes the connection without a reply,
    // since the byte stream can no longer be split into frames. The other errors come back in the
    // status field and leave it open. The reply to protocol version 2 also carries the supported
    // version, 1. None of the refused registrations may count, because the same session registers
    // successfully after this loop.
    const Case cases[] = {
        {"shorter than a header", "6F 00 00 00 00", "", true},
        {"length disagrees with the frame",
         "65 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00", "", true},
        {"SendRRData before RegisterSession",
         "6F 00 18 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09",
         "6F 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"unknown command", "99 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
         "99 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"protocol version 2", "65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00",
         "65 00 04 00 00 00 00 00 69 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00", false},
        {"RegisterSession data cut", "65 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00",
         "65 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
    };
    for (const auto& c : cases) {
        auto out = h.send(hex(c.request));
        EXPECT_EQ(out.reply, hex(c.reply)) << c.what;
        EXPECT_EQ(out.close, c.close) << c.what;
    }

    h.registerAs(0x00000200);
    // These need the registered handle 0x200, sent as 00 02 00 00. An unknown connection isn't an
    // encapsulation error: the status stays 0 and the CIP reply carries 0x01 with extended status
    // 0x0107. UnRegisterSession has to stay last, as it ends the session the others use.
    const Case after[] = {
        {"wrong session handle",
         "6F 00 18 00 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09",
         "6F 00 00 00 01 02 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"item length runs past the frame",
         "6F 00 18 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 09 00 0E 03 20 93 24 03 30 09",
         "6F 00 00 00 00 02 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"SendRRData with a connected address item",
         "6F 00 18 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 01 00 02 00 A1 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09",
         "6F 00 00 00 00 02 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"second RegisterSession on one connection",
         "65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00",
         "65 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", false},
        {"SendUnitData on an unknown connection",
         "70 00 1e 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 01 00 02 00 a1 00 04 00 25 af 89 3c b1 00 0a 00 07 00 0e 03 20 93 24 03 30 09",
         "70 00 1c 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
         "00 00 00 00 00 00 02 00 a1 00 04 00 00 00 00 00 b1 00 08 00 07 00 8e 00 01 01 07 01",
         false},
        {"UnRegisterSession", "66 00 00 00 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "", true},
    };
    for (const auto& c : after) {
        auto out = h.send(hex(c.request));
        EXPECT_EQ(out.reply, hex(c.reply)) << c.what;
        EXPECT_EQ(out.close, c.close) << c.what;
    }
}

TEST(DevsimGolden, UnconnectedSendIsUnwrapped) {
    Harness h(logixOptions(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
    h.registerAs(0x00000300);
    h.setHandle(0x00000300);
    // Service 0x52 also means a fragmented tag read; here the path 20 06 24 01 to the Connection
    // Manager makes it an Unconnected Send. After the two timing bytes, 10 00 gives the length of
    // the inner request, 16 bytes, and the route path follows it.
    Bytes wrapped = hex("52 02 20 06 24 01 0A 05 10 00 52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00 01 00 01 00");
    EXPECT_EQ(h.cip(wrapped), hex("D2 00 00 00 CA 00 00 00 F4 41"));
    auto rec = h.sim.requests().back();
    // The record describes the inner request, without the wrapper and the route, and marks how it
    // arrived.
    EXPECT_TRUE(rec.unconnectedSend);
    EXPECT_EQ(rec.service, 0x52);
    EXPECT_EQ(rec.cip, hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00"));
    // An Unconnected Send inside an Unconnected Send is refused.
    EXPECT_EQ(h.cip(hex("52 02 20 06 24 01 0A 05 08 00 52 02 20 06 24 01 0A 05 01 00 01 00")), hex("D2 00 08 00"));
    // The drive answers the wrapped form too.
    Harness d(driveOptions());
    d.registerAs(0x00000301);
    d.setHandle(0x00000301);
    d.sim.setParameter(3, 500);
    // The route path is empty here (length 0), which the drive accepts.
    EXPECT_EQ(d.cip(hex("52 02 20 06 24 01 0A 05 08 00 0E 03 20 93 24 03 30 09 00 00")), hex("8E 00 00 00 F4 01"));
}

TEST(DevsimGolden, FaultsShapeTheReply) {
    Harness h(driveOptions());
    h.registerAs(0x00000400);
    h.setHandle(0x00000400);
    h.sim.setParameter(3, 500);
    const Bytes read = hex("0E 03 20 93 24 03 30 09");
    const Bytes write = hex("10 03 20 93 24 2F 30 09 0F 00");

    Fault cip;
    cip.kind = FaultKind::CipStatus;
    // The fault matches writes alone. The read below passes and doesn't use it up, so it is still
    // there for the first write.
    cip.service = 0x10;
    cip.generalStatus = 0x01;
    cip.extendedStatus = {0x0100, 0x0203};
    h.sim.injectFault(cip);
    EXPECT_EQ(h.cip(read), hex("8E 00 00 00 F4 01")) << "other services pass";
    // The third 02 hex pair's place holds the number of extended status words, two here, each sent
    // low byte first: 0x0100 as 00 01 and 0x0203 as 03 02.
    EXPECT_EQ(h.cip(write), hex("90 00 01 02 00 01 03 02"));
    EXPECT_EQ(h.sim.parameter(47), 15) << "a refused set is not executed";
    EXPECT_EQ(h.cip(write), hex("90 00 00 00")) << "count 1";

    Fault shortReply;
    shortReply.kind = FaultKind::ShortReply;
    shortReply.keepBytes = 3;
    // The first matching request passes untouched and the second gets the fault.
    shortReply.skip = 1;
    h.sim.injectFault(shortReply);
    EXPECT_EQ(h.cip(read), hex("8E 00 00 00 F4 01")) << "skipped";
    // A shortened reply is still a well-formed frame: the item length is 3 and the encapsulation
    // length 16 + 3 = 19 (0x13), so a client sees a short CIP reply and not a broken stream.
    EXPECT_EQ(h.reply(rrData(0x400, read)),
              hex("6F 00 13 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                  "00 00 00 00 00 00 02 00 00 00 00 00 B2 00 03 00 8E 00 00"));

    Fault encap;
    encap.kind = FaultKind::EncapStatus;
    encap.encapStatus = 0x65;
    encap.command = 0x6F;
    h.sim.injectFault(encap);
    EXPECT_EQ(h.reply(rrData(0x400, read)),
              hex("6F 00 00 00 00 04 00 00 65 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));

    Fault drop;
    drop.kind = FaultKind::DropMidReply;
    // Here keepBytes counts from the start of the whole frame: the 24-byte header and 6 data bytes
    // are sent although the header announces 22 (0x16). The client is left waiting for the rest
    // when the connection closes.
    drop.keepBytes = 30;
    h.sim.injectFault(drop);
    auto out = h.send(rrData(0x400, read));
    EXPECT_TRUE(out.close);
    EXPECT_EQ(out.reply,
              Bytes(hex("6F 00 16 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));

    Fault hang;
    hang.kind = FaultKind::Hang;
    hang.count = 2;
    h.sim.injectFault(hang);
    // A hang gives neither a reply nor a close, so a real client would run into its own timeout.
    // The read after the loop is answered because both counts are used up.
    for (int i = 0; i < 2; ++i) {
        out = h.send(rrData(0x400, write));
        EXPECT_TRUE(out.reply.empty());
        EXPECT_FALSE(out.close);
    }
    EXPECT_EQ(h.cip(read), hex("8E 00 00 00 F4 01"));

    Fault close;
    close.kind = FaultKind::Close;
    h.sim.injectFault(close);
    out = h.send(rrData(0x400, read));
    EXPECT_TRUE(out.reply.empty());
    EXPECT_TRUE(out.close);

    Fault delay;
    delay.kind = FaultKind::Delay;
    delay.delay = std::chrono::milliseconds(250);
    h.sim.injectFault(delay);
    out = h.send(rrData(0x400, read));
    // The wait is handed back in the outcome together with the complete reply.
    EXPECT_EQ(out.delay, std::chrono::milliseconds(250));
    EXPECT_EQ(cipOf(out.reply), hex("8E 00 00 00 F4 01"));

    // Partial-listing style reply: status with data.
    Fault partial;
    partial.kind = FaultKind::CipStatus;
    partial.generalStatus = 0x06;
    partial.data = hex("01 02");
    h.sim.injectFault(partial);
    EXPECT_EQ(h.cip(read), hex("8E 00 06 00 01 02"));

    auto recorded = h.sim.requests();
    int faulted = 0;
    for (const auto& r : recorded) faulted += r.faulted ? 1 : 0;
    // One each for the CIP status, the short reply, the encapsulation status, the drop, the close,
    // the delay and the partial listing, plus two for the hang. Requests that a filter or skip let
    // through aren't counted.
    EXPECT_EQ(faulted, 9);
}

TEST(DevsimGolden, DroppedAndExpiredConnections) {
    Options o = logixOptions(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})");
    // Short enough to expire during the 120 ms sleep below. The first read must still arrive
    // within 50 ms of the open.
    o.connectionTimeout = std::chrono::milliseconds(50);
    Harness h(o);
    h.registerAs(0x00000500);
    h.setHandle(0x00000500);
    h.sim.setNextConnectionId(0x00C0FFEE);
    Bytes fo =
        hex("54 02 20 06 24 01 0A 05 00 00 00 00 78 56 34 12 01 00 3D F3 0D 0C 0B 0A 01 00 00 00 "
            "40 42 0F 00 FC 43 40 42 0F 00 FC 43 A3 03 01 00 20 02 24 01");
    ASSERT_EQ(head(h.cip(fo), 4), hex("D4 00 00 00"));
    const Bytes read = hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00");
    EXPECT_EQ(cipOf(h.reply(unitData(0x500, 0x00C0FFEE, 1, read))), hex("D2 00 00 00 CA 00 00 00 F4 41"));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    Bytes dead = h.reply(unitData(0x500, 0x00C0FFEE, 2, read));
    EXPECT_EQ(cipOf(dead), hex("D2 00 01 01 07 01"));
    // Byte 36 is the id in the address item: 24 for the header, 8 up to the items and 4 for the
    // item's type and length. The expired connection's id is still known, whereas a connection
    // that was never opened gets 0 there.
    EXPECT_EQ(Bytes(dead.begin() + 36, dead.begin() + 40), hex("78 56 34 12")) << "T->O id of the dead connection";
    EXPECT_EQ(h.sim.cipConnectionCount(), 0u);

    // The same serial can be opened again, because an expired connection no longer counts as a
    // duplicate.
    ASSERT_EQ(head(h.cip(fo), 4), hex("D4 00 00 00"));
    EXPECT_EQ(h.sim.cipConnectionCount(), 1u);
    h.sim.dropCipConnections();
    EXPECT_EQ(h.sim.cipConnectionCount(), 0u);
    EXPECT_EQ(cipOf(h.reply(unitData(0x500, 0x00C0FFEF, 3, read))), hex("D2 00 01 01 07 01"));
}

TEST(DevsimGolden, ConnectionsEndWithTheirSession) {
    Harness h(logixOptions(R"({"tags": []})"));
    h.registerAs(0x00000600);
    h.setHandle(0x00000600);
    Bytes fo =
        hex("54 02 20 06 24 01 0A 05 00 00 00 00 78 56 34 12 01 00 3D F3 0D 0C 0B 0A 01 00 00 00 "
            "40 42 0F 00 FC 43 40 42 0F 00 FC 43 A3 03 01 00 20 02 24 01");
    ASSERT_EQ(head(h.cip(fo), 4), hex("D4 00 00 00"));
    EXPECT_EQ(h.sim.cipConnectionCount(), 1u);
    EXPECT_EQ(h.sim.sessionCount(), 1u);
    // Runs the deleter that came with the session, which must end its CIP connections as well,
    // without a Forward Close from the client.
    h.session.reset();
    EXPECT_EQ(h.sim.cipConnectionCount(), 0u);
    EXPECT_EQ(h.sim.sessionCount(), 0u);
}

}  // namespace
