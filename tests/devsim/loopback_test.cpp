// The simulator over real sockets on 127.0.0.1, driven by a raw client that sends hand-built frames.
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "devsim/simulator.hpp"
#include "devsim_helpers.hpp"

using namespace talvek::devsim;
using namespace devsim_test;
using namespace std::chrono_literals;

namespace {

// The default options name no port, so tests read the bound one back through tcpPort() once
// start() has returned.
std::unique_ptr<Simulator> startDrive(bool udp = false) {
    Options o;
    o.kind = DeviceKind::Drive;
    o.udp = udp;
    auto sim = std::make_unique<Simulator>(o);
    sim->start();
    return sim;
}

std::unique_ptr<Simulator> startLogix(const std::string& json) {
    Options o;
    o.kind = DeviceKind::Logix;
    o.logix = parseSymbolTable(json);
    auto sim = std::make_unique<Simulator>(o);
    sim->start();
    return sim;
}

// Connects and registers; the session handle.
std::uint32_t openSession(RawClient& c, Simulator& sim) {
    if (c.connect(sim.tcpPort()) != 0) return 0;
    auto r = c.roundTrip(registerSession());
    if (!r || r->size() != 28) return 0;
    return sessionOf(*r);
}

// Service 0E (Get_Attribute_Single) with a path of three words: class 0x93, instance 3, attribute
// 9. The reply service is the request's with the top bit set, hence the 8E in the expected
// answers.
const Bytes kReadP3 = hex("0E 03 20 93 24 03 30 09");

TEST(DevsimLoopback, DriveParametersAndPccc) {
    auto sim = startDrive();
    ASSERT_NE(sim->tcpPort(), 0);
    RawClient c;
    std::uint32_t session = openSession(c, *sim);
    ASSERT_NE(session, 0u);
    EXPECT_EQ(sim->sessionCount(), 1u);

    // 500 is 0x01F4, so the little-endian value in the reply is F4 01.
    sim->setParameter(3, 500);
    auto r = c.roundTrip(rrData(session, kReadP3));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("8E 00 00 00 F4 01"));
    // Parameter numbers above 255 need the 16-bit instance segment: 25 00 13 02 gives 0x0213 =
    // 531. The value 7D 00 is 125.
    r = c.roundTrip(rrData(session, hex("10 04 20 93 25 00 13 02 30 09 7D 00")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("90 00 00 00"));
    EXPECT_EQ(sim->parameter(531), 125);

    // A PCCC command wrapped in CIP service 4B. The seven requestor bytes from 07 to 0B and the
    // transaction number 05 91 come back unchanged in the reply, while command 0F returns as 4F.
    // The last word, EA 0B, is 0x0BEA = 3050, which must turn up as the speed reference.
    const Bytes start1 =
        hex("4B 02 20 67 24 01 07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 "
            "99 09 07 42 02 00 00 00 EA 0B");
    r = c.roundTrip(rrData(session, start1));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("CB 00 00 00 07 4D 00 31 55 8B 0B 4F 00 05 91"));
    EXPECT_TRUE(sim->driveState().running);
    EXPECT_EQ(sim->driveState().speedReference, 3050);

    auto rec = sim->requests();
    // RegisterSession, the read, the write and the start command, in order of arrival. A record
    // holds both the whole frame and the CIP message inside it, and the connection number ties
    // together requests from one socket.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_EQ(rec[0].command, 0x65);
    EXPECT_EQ(rec[3].frame, rrData(session, start1));
    EXPECT_EQ(rec[3].cip, start1);
    EXPECT_EQ(rec[3].connection, rec[0].connection);
    EXPECT_NE(rec[0].connection, 0u);

    c.close();
    // The simulator's thread ends the session; the limit only ends a broken run.
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (sim->sessionCount() != 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sim->sessionCount(), 0u);
}

TEST(DevsimLoopback, LogixForwardOpenReadDirectoryForwardClose) {
    // A page size of 1 spreads the three tags over several directory replies, so the loop below
    // has to follow the continuation status.
    auto sim = startLogix(R"({"directoryPageSize": 1, "tags": [
        {"name": "Speed", "type": "REAL", "value": 30.5},
        {"name": "Counts", "type": "DINT", "dims": [3], "value": [7, 8, 9]},
        {"name": "Flag", "type": "BOOL", "value": true}]})");
    RawClient c;
    std::uint32_t session = openSession(c, *sim);
    ASSERT_NE(session, 0u);
    // Large Forward Open. The client leaves the O->T connection ID zero for the target to fill in
    // and proposes 58 f0 d6 3f for T->O. The triad 41 2c, 3d f3, 45 43 50 21 (connection serial,
    // vendor, originator serial) identifies the connection again when it is closed.
    const Bytes fo =
        hex("5b 02 20 06 24 01 0a 05 00 00 00 00 58 f0 d6 3f 41 2c 3d f3 45 43 50 21 01 00 00 00 40 42 0f 00 "
            "a2 0f 00 42 40 42 0f 00 a2 0f 00 42 a3 03 01 00 20 02 24 01");
    auto r = c.roundTrip(rrData(session, fo));
    ASSERT_TRUE(r);
    Bytes reply = cipOf(*r);
    // Four bytes of reply header, two 4-byte connection IDs, the 8-byte triad, two 4-byte packet
    // intervals and two closing bytes make 30.
    ASSERT_EQ(reply.size(), 30u);
    ASSERT_EQ(head(reply, 4), hex("DB 00 00 00"));
    // The ID the simulator picked, little-endian; connected requests must carry it as their
    // address.
    std::uint32_t otId = reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24;
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), hex("58 f0 d6 3f"));
    EXPECT_EQ(sim->cipConnectionCount(), 1u);

    // A fragmented read of one element of "Speed" at offset 0; the 00 after the five letters pads
    // the name to an even length. In the reply, CA 00 is the REAL type and 00 00 F4 41 is
    // 0x41F40000 = 30.5.
    r = c.roundTrip(unitData(session, otId, 1, hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("D2 00 00 00 CA 00 00 00 F4 41"));
    // Offset 36 is the connected address item's ID: 24 header bytes, 8 up to the item count, 4 of
    // item type and length. Replies carry the client's T->O ID, not the one it sent to.
    EXPECT_EQ(Bytes(r->begin() + 36, r->begin() + 40), hex("58 f0 d6 3f"));

    // Directory over Unconnected Send with route 1,0, one entry per page.
    std::vector<std::string> names;
    std::uint16_t next = 0;
    // The cap only stops a directory that never reports its end.
    for (int page = 0; page < 10; ++page) {
        // Asks for attributes 2, 7, 8 and 1 in that order, starting at instance next. The name
        // comes last, so the fields before it keep fixed offsets.
        Bytes inner = cat({hex("55 03 20 6B 25 00"), le16(next), hex("04 00 02 00 07 00 08 00 01 00")});
        Bytes wrapped = cat({hex("52 02 20 06 24 01 0A 05"), le16(static_cast<std::uint16_t>(inner.size())), inner,
                             hex("01 00 01 00")});
        r = c.roundTrip(rrData(session, wrapped));
        ASSERT_TRUE(r);
        Bytes d = cipOf(*r);
        ASSERT_GE(d.size(), 4u);
        // An entry is a 4-byte instance, 2 bytes for attribute 2, 2 for attribute 7 and 12 for
        // attribute 8. After the 4-byte reply header that puts the name length at 24 and the text
        // at 26. A shorter reply has no entry, but its status still counts.
        if (d.size() >= 26) {
            std::size_t len = d[24] | d[25] << 8;
            ASSERT_EQ(d.size(), 26 + len);
            names.emplace_back(d.begin() + 26, d.end());
            // The start instance is inclusive, so resuming at the last one seen would return the
            // same tag again.
            next = static_cast<std::uint16_t>((d[4] | d[5] << 8) + 1);
        }
        // Status 0x00 ends the listing; 0x06 means more entries remain.
        if (d[2] == 0x00) break;
        ASSERT_EQ(d[2], 0x06);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Speed", "Counts", "Flag"}));

    // Forward Close finds the connection by the triad from the open, not by a connection ID, and
    // the reply echoes it.
    r = c.roundTrip(rrData(session, hex("4e 02 20 06 24 01 0a 05 41 2c 3d f3 45 43 50 21 03 00 01 00 20 02 24 01")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("ce 00 00 00 41 2c 3d f3 45 43 50 21 00 00"));
    EXPECT_EQ(sim->cipConnectionCount(), 0u);
}

int udpSocket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // With this 0.4 s receive timeout, a missing reply makes recv fail and listIdentity return
    // nullopt rather than block. The caller closes the descriptor.
    timeval tv{0, 400000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::optional<Bytes> listIdentity(int fd, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ListIdentity is a bare 24-byte header: command 0x63, all else zero.
    Bytes req(24, 0);
    req[0] = 0x63;
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::uint8_t buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return Bytes(buf, buf + n);
}

TEST(DevsimLoopback, ListIdentityOverUdp) {
    Options o;
    o.kind = DeviceKind::Logix;
    o.udp = true;
    o.identity.productName = "1756-L83E/B ControlLogix";
    Simulator sim(o);
    sim.start();
    ASSERT_NE(sim.udpPort(), 0);
    int fd = udpSocket();
    auto reply = listIdentity(fd, sim.udpPort());
    ASSERT_TRUE(reply);
    ASSERT_GE(reply->size(), 64u);
    EXPECT_EQ((*reply)[0], 0x63);
    EXPECT_EQ((*reply)[1], 0x00);
    // The name's length byte sits at 62, after the header, the item header, the socket address and
    // the fixed identity fields. The last character is therefore at 62 + len, which the next check
    // keeps inside the reply.
    std::size_t len = (*reply)[62];
    ASSERT_LT(62 + len, reply->size());
    EXPECT_EQ(std::string(reply->begin() + 63, reply->begin() + 63 + static_cast<std::ptrdiff_t>(len)),
              "1756-L83E/B ControlLogix");
    // The socket address names the TCP port.
    EXPECT_EQ(((*reply)[34] << 8) | (*reply)[35], sim.tcpPort());

    Fault hang;
    hang.kind = FaultKind::Hang;
    hang.command = 0x63;
    sim.injectFault(hang);
    EXPECT_FALSE(listIdentity(fd, sim.udpPort())) << "no answer while hanging";
    Fault cut;
    cut.kind = FaultKind::ShortReply;
    // For this reply keepBytes counts from the start of the whole frame.
    cut.keepBytes = 40;
    sim.injectFault(cut);
    reply = listIdentity(fd, sim.udpPort());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), 40u);
    EXPECT_TRUE(listIdentity(fd, sim.udpPort())) << "faults used up";
    ::close(fd);
    auto rec = sim.requests();
    // The hung request is recorded too, though it got no answer.
    ASSERT_EQ(rec.size(), 4u);
    EXPECT_TRUE(rec[0].udp);
    EXPECT_EQ(rec[0].command, 0x63);
}

struct FaultCase {
    const char* name;
    Fault fault;
};

// The command limits the fault to SendRRData (0x6F). What keep counts depends on the kind: frame
// bytes for DropMidReply, CIP bytes for a ShortReply to SendRRData.
Fault make(FaultKind kind, std::size_t keep = 0) {
    Fault f;
    f.kind = kind;
    f.keepBytes = keep;
    f.command = 0x6F;
    return f;
}

TEST(DevsimLoopback, FaultHangKeepsTheConnectionAndOthersServed) {
    auto sim = startDrive();
    RawClient a, b;
    std::uint32_t sa = openSession(a, *sim);
    std::uint32_t sb = openSession(b, *sim);
    ASSERT_NE(sa, 0u);
    ASSERT_NE(sb, 0u);
    EXPECT_NE(sa, sb);
    sim->injectFault(make(FaultKind::Hang));
    ASSERT_TRUE(a.send(rrData(sa, kReadP3)));
    EXPECT_FALSE(a.readFrame(300ms)) << "hung request is never answered";
    // An open socket is what tells a hang from a close.
    EXPECT_FALSE(a.eof());
    auto r = b.roundTrip(rrData(sb, kReadP3));
    ASSERT_TRUE(r) << "a hang on one connection does not stall another";
    r = a.roundTrip(rrData(sa, kReadP3));
    ASSERT_TRUE(r) << "the same connection answers the next request";
    EXPECT_EQ(head(cipOf(*r), 4), hex("8E 00 00 00"));
}

TEST(DevsimLoopback, FaultsSeenByTheClient) {
    auto sim = startDrive();
    sim->setParameter(3, 500);
    {
        SCOPED_TRACE("close");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        sim->injectFault(make(FaultKind::Close));
        ASSERT_TRUE(c.send(rrData(s, kReadP3)));
        EXPECT_TRUE(c.closedByPeer());
    }
    {
        SCOPED_TRACE("drop mid reply");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        sim->injectFault(make(FaultKind::DropMidReply, 10));
        ASSERT_TRUE(c.send(rrData(s, kReadP3)));
        Bytes got = c.readBytes(100, 3000ms);
        // The ten bytes end two bytes into the status field. The length still announces the full
        // 0x16 = 22 data bytes, so the client can tell the reply was cut.
        EXPECT_EQ(got, cat({hex("6F 00 16 00"), le32(s), hex("00 00")}));
        EXPECT_TRUE(c.eof());
    }
    {
        SCOPED_TRACE("short reply");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        sim->injectFault(make(FaultKind::ShortReply, 3));
        auto r = c.roundTrip(rrData(s, kReadP3));
        ASSERT_TRUE(r);
        EXPECT_EQ(cipOf(*r), hex("8E 00 00"));
    }
    {
        SCOPED_TRACE("CIP status with extended words");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        Fault f = make(FaultKind::CipStatus);
        f.generalStatus = 0x1E;
        f.extendedStatus = {0x0001, 0xABCD};
        sim->injectFault(f);
        auto r = c.roundTrip(rrData(s, kReadP3));
        ASSERT_TRUE(r);
        // After general status 1E comes the count of extended words, 02, then each word
        // little-endian: 0xABCD as CD AB.
        EXPECT_EQ(cipOf(*r), hex("8E 00 1E 02 01 00 CD AB"));
    }
    {
        SCOPED_TRACE("encapsulation status");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        Fault f = make(FaultKind::EncapStatus);
        f.encapStatus = 0x0064;
        sim->injectFault(f);
        auto r = c.roundTrip(rrData(s, kReadP3));
        ASSERT_TRUE(r);
        // An encapsulation error is the header alone; its status is at offset 8.
        EXPECT_EQ(r->size(), 24u);
        EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 12), hex("64 00 00 00"));
    }
    {
        SCOPED_TRACE("delay");
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        Fault f = make(FaultKind::Delay);
        f.delay = 300ms;
        sim->injectFault(f);
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(c.send(rrData(s, kReadP3)));
        EXPECT_FALSE(c.readFrame(100ms)) << "not before the delay";
        auto r = c.readFrame(3000ms);
        ASSERT_TRUE(r);
        // Timed from before the send, with 50 ms of slack under the 300 ms delay.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);
        EXPECT_EQ(cipOf(*r), hex("8E 00 00 00 F4 01"));
    }
    {
        SCOPED_TRACE("RegisterSession refused by status");
        RawClient c;
        ASSERT_EQ(c.connect(sim->tcpPort()), 0);
        Fault f;
        f.kind = FaultKind::EncapStatus;
        f.command = 0x65;
        f.encapStatus = 0x0069;
        sim->injectFault(f);
        auto r = c.roundTrip(registerSession());
        ASSERT_TRUE(r);
        EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 12), hex("69 00 00 00"));
    }
}

TEST(DevsimLoopback, RefuseAndCloseOnAccept) {
    auto sim = startDrive();
    const std::uint16_t port = sim->tcpPort();
    sim->setRefuse(RefuseMode::Refuse);
    RawClient c;
    EXPECT_EQ(c.connect(port), ECONNREFUSED);
    sim->setRefuse(RefuseMode::CloseOnAccept);
    // The connect itself succeeds; the client only learns of the refusal when the peer closes.
    ASSERT_EQ(c.connect(port), 0);
    EXPECT_TRUE(c.closedByPeer());
    sim->setRefuse(RefuseMode::None);
    EXPECT_NE(openSession(c, *sim), 0u);
    EXPECT_EQ(sim->tcpPort(), port);
}

TEST(DevsimLoopback, GarbageAndTruncatedFramesNeverBreakTheServer) {
    auto sim = startDrive();
    // A fixed seed sends the same junk on every run.
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        RawClient c;
        ASSERT_EQ(c.connect(sim->tcpPort()), 0);
        Bytes junk(1 + rng() % 3000);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        c.send(junk);
        c.readBytes(1 << 16, 20ms);  // whatever comes back (error replies) is fine
    }
    {
        // Header promising more than is sent, then the client goes away.
        RawClient c;
        ASSERT_EQ(c.connect(sim->tcpPort()), 0);
        // The length field promises 0xFF = 255 data bytes, but only two follow.
        c.send(hex("6F 00 FF 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 02"));
    }
    {
        // A frame whose data disagrees with its own CPF lengths gets an error status, not a crash.
        RawClient c;
        std::uint32_t s = openSession(c, *sim);
        ASSERT_NE(s, 0u);
        Bytes bad = rrData(s, kReadP3);
        // The real length is 8. The header's own length stays correct, so the stream keeps in step
        // and the same connection can carry the good frame next.
        bad[38] = 0x40;  // B2 item length past the frame
        auto r = c.roundTrip(bad);
        ASSERT_TRUE(r);
        EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 12), hex("03 00 00 00"));
        // A frame arriving one byte at a time is still served.
        Bytes good = rrData(s, kReadP3);
        for (auto byte : good) {
            ASSERT_TRUE(c.send(Bytes{byte}));
            std::this_thread::sleep_for(1ms);
        }
        r = c.readFrame();
        ASSERT_TRUE(r);
        EXPECT_EQ(head(cipOf(*r), 4), hex("8E 00 00 00"));
    }
    EXPECT_TRUE(sim->running());
    RawClient c;
    EXPECT_NE(openSession(c, *sim), 0u) << "still serving after the garbage";
}

TEST(DevsimLoopback, StopIsPromptAndRestartKeepsPortAndModel) {
    auto sim = startDrive(true);
    const std::uint16_t tcp = sim->tcpPort();
    const std::uint16_t udp = sim->udpPort();
    sim->setParameter(41, 777);
    RawClient hung, partial;
    std::uint32_t s = openSession(hung, *sim);
    ASSERT_NE(s, 0u);
    sim->injectFault(make(FaultKind::Hang));
    ASSERT_TRUE(hung.send(rrData(s, kReadP3)));
    // Waits for RegisterSession and the hung read to arrive, so the restart really meets a pending
    // hang.
    ASSERT_TRUE(sim->waitForRequests(2, 2000ms));
    ASSERT_EQ(partial.connect(tcp), 0);
    // Five bytes of a 24-byte header leave this connection waiting in mid-frame.
    partial.send(hex("6F 00 10 00 00"));

    auto t0 = std::chrono::steady_clock::now();
    sim->restart();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(hung.closedByPeer()) << "a restart drops every connection";
    EXPECT_TRUE(partial.closedByPeer());
    EXPECT_EQ(sim->tcpPort(), tcp);
    EXPECT_EQ(sim->udpPort(), udp);
    RawClient c;
    std::uint32_t s2 = openSession(c, *sim);
    ASSERT_NE(s2, 0u);
    // Instance 0x29 is parameter 41, and 09 03 is 0x0309 = 777, the value set before the restart.
    auto r = c.roundTrip(rrData(s2, hex("0E 03 20 93 24 29 30 09")));
    ASSERT_TRUE(r);
    EXPECT_EQ(cipOf(*r), hex("8E 00 00 00 09 03"));
    // The old handle is sent over the new connection, so only the handle can be the cause of
    // status 0x64.
    r = c.roundTrip(rrData(s, kReadP3));
    ASSERT_TRUE(r);
    EXPECT_EQ(Bytes(r->begin() + 8, r->begin() + 12), hex("64 00 00 00")) << "old session handle is gone";

    sim->stop();
    EXPECT_FALSE(sim->running());
    EXPECT_TRUE(c.closedByPeer());
    RawClient after;
    EXPECT_EQ(after.connect(tcp), ECONNREFUSED);
    sim->stop();  // idempotent
}

TEST(DevsimLoopback, BindFailureThrows) {
    auto first = startDrive();
    Options o;
    o.tcpPort = first->tcpPort();
    Simulator second(o);
    // SO_REUSEADDR does not allow two listeners on one port.
    EXPECT_THROW(second.start(), std::system_error);
    Options bad;
    bad.address = "not-an-address";
    Simulator third(bad);
    EXPECT_THROW(third.start(), std::system_error);
    EXPECT_FALSE(third.running());
}

}  // namespace
