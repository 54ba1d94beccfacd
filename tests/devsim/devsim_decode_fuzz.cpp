// Feeds arbitrary bytes to the simulator's request handling: frames to a drive and a controller
// (both with a registered session and an open connection, so deep paths are reachable), datagrams,
// and the individual decoders.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "devsim/simulator.hpp"
#include "devsim/wire.hpp"

using namespace talvek::devsim;

namespace {

struct Target {
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Simulator::Session, void (*)(Simulator::Session*)> session{nullptr, nullptr};
};

Bytes registerFrame() {
    return {0x65, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
}

Target make(DeviceKind kind) {
    Options o;
    o.kind = kind;
    o.connectionTimeout = std::chrono::hours(1);
    if (kind == DeviceKind::Logix) {
        o.logix = parseSymbolTable(R"({"directoryPageSize": 2, "fragmentSize": 3, "tags": [
            {"name": "Speed", "type": "REAL", "value": 1.5},
            {"name": "A", "type": "DINT", "dims": [2, 3], "value": [1, 2, 3]},
            {"name": "S", "type": "STRUCT", "template": 10, "handle": 7, "data": "01020304"},
            {"name": "", "type": "BOOL"}]})");
    }
    Target t;
    t.sim = std::make_unique<Simulator>(o);
    t.sim->setNextSessionHandle(0x01020304);
    t.sim->setNextConnectionId(0x0A0B0C0D);
    t.session = t.sim->newSession();
    Bytes reg = registerFrame();
    t.sim->handleFrame(*t.session, reg.data(), reg.size());
    // Forward Open so that SendUnitData with id 0D 0C 0B 0A reaches the device.
    Bytes fo = {0x6f, 0,    0x40, 0,    4,    3,    2,    1,    0,    0, 0,    0, 0,    0, 0,    0,    0,    0,
                0,    0,    0,    0,    0,    0,    0,    0,    0,    0, 1,    0, 2,    0, 0,    0,    0,    0,
                0xb2, 0,    0x30, 0,    0x54, 2,    0x20, 6,    0x24, 1, 0x0a, 5, 0,    0, 0,    0,    1,    0,
                0,    0,    1,    0,    0x3d, 0xf3, 1,    0,    0,    0, 1,    0, 0,    0, 0x40, 0x42, 0x0f, 0,
                0xfc, 0x43, 0x40, 0x42, 0x0f, 0,    0xfc, 0x43, 0xa3, 3, 1,    0, 0x20, 2, 0x24, 1};
    t.sim->handleFrame(*t.session, fo.data(), fo.size());
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Target drive = make(DeviceKind::Drive);
    static Target logix = make(DeviceKind::Logix);
    if (size == 0) return 0;
    Target& t = (data[0] & 1) ? logix : drive;
    const std::uint8_t* p = data + 1;
    std::size_t n = size - 1;
    t.sim->handleFrame(*t.session, p, n);
    t.sim->handleDatagram(p, n);
    // A frame wrapped in a valid header with this session and SendRRData / SendUnitData, so the
    // CPF and CIP decoders see the input too.
    for (std::uint16_t cmd : {std::uint16_t{0x6f}, std::uint16_t{0x70}}) {
        wire::Header h;
        h.command = cmd;
        h.session = 0x01020304;
        Bytes body(p, p + std::min<std::size_t>(n, 0xFFFF));
        Bytes frame = wire::encodeFrame(h, body);
        t.sim->handleFrame(*t.session, frame.data(), frame.size());
    }
    Bytes b(p, p + n);
    wire::decodeLogicalPath(b);
    wire::decodeSymbolicPath(b);
    wire::decodeUnconnectedSend(b);
    wire::decodeForwardOpen(b, true);
    wire::decodeForwardClose(b);
    if (auto h = wire::decodePcccHeader(b)) wire::decodePcccTypedWrite(h->body);
    wire::decodePcccTypedWrite(b);
    t.sim->clearRequests();  // keeps memory flat over a long run
    return 0;
}
