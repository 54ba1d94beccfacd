// Discovery set-up: devices on their own veth addresses inside a network namespace that the test
// makes (user + network namespace, no root), answering a 255.255.255.255 ListIdentity broadcast
// each from its own address. The test re-runs itself inside the namespace; without unprivileged
// namespaces it is skipped.
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "devsim/simulator.hpp"
#include "../OwnNamespaces.h"
#include "devsim_helpers.hpp"

using namespace talvek::devsim;
using namespace devsim_test;

namespace {

// Sends one ListIdentity broadcast from a UDP socket bound to `source` and gathers the answers
// into a map from the answering device's address to its product name. The outer test starts the
// inner one in fresh namespaces; the inner one builds the veth pair, starts two simulators on one
// end and calls this from the other. An empty map means that the bind failed or nobody answered.
std::map<std::string, std::string> broadcastFrom(const std::string& source) {
    std::map<std::string, std::string> found;
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    // Half a second of silence ends the receive loop below; without this limit recvfrom would
    // block after the last answer.
    timeval tv{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    // On Linux the bound source address also picks the interface that a limited broadcast leaves
    // by; the set-up below adds no default route that could do so.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return found;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(44818);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    Bytes req(24, 0);
    req[0] = 0x63;
    ::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    while (true) {
        std::uint8_t buf[512];
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
        // Catches both the -1 of a timeout and a reply too short to hold a name. The name length
        // sits at 24 + 2 + 4 + 2 + 16 + 14 = 62, after the header, item count, item header,
        // version, socket address and device fields.
        if (n < 64) break;
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        found[text] = std::string(reinterpret_cast<char*>(buf) + 63, buf[62]);
    }
    ::close(fd);
    return found;
}

TEST(DevsimNamespace, BroadcastDiscoveryOnVethAddresses) {
    talvek_test::runInOwnNamespaces("DevsimNamespaceInside.*", {.mapRoot = true});
}

TEST(DevsimNamespaceInside, BroadcastDiscoveryOnVethAddresses) {
    if (!talvek_test::insideOwnNamespaces()) GTEST_SKIP() << "runs inside the namespace that DevsimNamespace sets up";
    // The && chain makes a failure in one step a non-zero status. Both device addresses go on v1,
    // so one broadcast from v0 must reach two sockets behind one interface.
    ASSERT_EQ(std::system("PATH=$PATH:/usr/sbin:/sbin; ip link add v0 type veth peer name v1 && "
                          "ip addr add 10.99.0.1/24 dev v0 && ip addr add 10.99.0.2/24 dev v1 && "
                          "ip addr add 10.99.0.3/24 dev v1 && ip link set v0 up && ip link set v1 up"),
              0);
    Options d;
    d.kind = DeviceKind::Drive;
    d.address = "10.99.0.2";
    d.udp = true;
    d.udpPort = 44818;
    d.identity.productName = "PowerFlex 525 at .2";
    Options l = d;
    l.kind = DeviceKind::Logix;
    l.address = "10.99.0.3";
    l.identity.productName = "1769-L32E at .3";
    Simulator drive(d), logix(l);
    // Both must be listening before the broadcast, which is sent once and not repeated.
    drive.start();
    logix.start();
    auto found = broadcastFrom("10.99.0.1");
    EXPECT_EQ(found, (std::map<std::string, std::string>{{"10.99.0.2", "PowerFlex 525 at .2"},
                                                         {"10.99.0.3", "1769-L32E at .3"}}));
    // The map would hide a second answer from the same address; the request counts show that each
    // device took the broadcast once.
    EXPECT_EQ(drive.requestCount(), 1u);
    EXPECT_EQ(logix.requestCount(), 1u);
}

}  // namespace
