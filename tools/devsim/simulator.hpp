// Loopback EtherNet/IP device simulator: a PowerFlex 525 style drive, a Logix controller and the
// ListIdentity responder, for tests of the client layer and of discovery.
//
// It decodes every request with its own code (never the client's), so a codec fault on one side
// cannot hide a matching fault on the other.
//
// Threading: each started Simulator runs one poll thread that serves its TCP listener, its UDP
// socket and all of its connections. Every public member may be called from any thread; stop()
// (also run by the destructor) closes every socket and joins the thread, so nothing outlives it.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvek::devsim {

using Bytes = std::vector<std::uint8_t>;

enum class DeviceKind { Drive, Logix };

// ---------------------------------------------------------------------------------------------
// Logix symbol table

struct Tag {
    std::string name;                     // may be empty or repeated, to build odd directories
    std::uint16_t type = 0;               // type word as listed: 0x8000 structure, 0x6000 dimensions, low byte code
    std::uint16_t elementSize = 0;        // bytes per element (structure size for a structure)
    std::array<std::uint32_t, 3> dims{};  // directory attribute 8; dims[0] is the element count of an array
    std::uint32_t instance = 0;           // symbol instance id; 0 = assigned (next free id) when added
    std::uint16_t structHandle = 0;       // structure handle sent as A0 02 <handle> in read replies
    Bytes data;                           // every element, little-endian, back to back
};

struct LogixConfig {
    std::vector<Tag> tags;
    std::size_t directoryPageSize = 100;  // entries per Get_Instance_Attribute_List reply (then status 0x06)
    std::size_t fragmentSize = 0;         // data bytes per Read Tag Fragmented reply; 0 = as the connection allows
    std::size_t maxConnections = 8;       // further Forward Opens fail with 0x01/0x0113 (drives use it too)
};

// Parses the JSON symbol table; throws std::runtime_error with a readable message on bad input.
//   {"directoryPageSize": 2, "fragmentSize": 100, "maxConnections": 4,
//    "tags": [
//      {"name": "Speed", "type": "REAL", "value": 30.5},
//      {"name": "Counts", "type": "DINT", "dims": [4], "value": [1, 2, 3, 4]},
//      {"name": "Flag", "type": "BOOL", "value": true},
//      {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a0b0c0d"},
//      {"name": "Odd", "typeWord": 224, "data": "00", "instance": 77}]}
// Types: BOOL SINT INT DINT LINT USINT UINT UDINT ULINT REAL LREAL BYTE WORD DWORD LWORD STRUCT.
// "typeWord" overrides the listed type word as given (system bit, unknown codes). "data" is hex
// and replaces "value". Missing array elements are 0.
LogixConfig parseSymbolTable(const std::string& json);
LogixConfig loadSymbolTable(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Drive

// One Execute PCCC typed write the drive accepted.
struct PcccWrite {
    std::uint16_t file = 0;     // 41 for "$N41:0"
    std::uint16_t element = 0;  // 0 for "$N41:0"
    std::uint16_t tns = 0;      // transaction number as sent (little-endian on the wire)
    std::vector<std::int16_t> words;
};

struct DriveState {
    bool running = false;
    bool forward = true;
    std::int16_t speedReference = 0;  // N41:2, Hz x 100
    std::int16_t faultCode = 0;       // parameter 7
    std::array<std::int16_t, 16> n41{};
    std::array<std::int16_t, 16> n42{};
    std::vector<PcccWrite> pcccWrites;  // accepted typed writes, oldest first (the newest 5000-10000 are kept)
};

// ---------------------------------------------------------------------------------------------
// Faults and recorded requests

enum class RefuseMode {
    None,           // serve normally
    Refuse,         // listener closed: connect() fails with ECONNREFUSED
    CloseOnAccept,  // accept, then close at once
};

enum class FaultKind {
    Hang,          // request dropped, never answered; the connection stays open
    Close,         // request dropped and the TCP connection closed, no reply
    DropMidReply,  // request executed; only the first keepBytes of the framed reply are sent, then close
    ShortReply,    // request executed; the CIP reply is cut to keepBytes (framing lengths stay consistent);
                   // for ListIdentity and other frames without CIP the whole frame is cut
    CipStatus,     // not executed; reply service|0x80, 0, generalStatus, extended words, then data
    EncapStatus,   // not executed; reply header with status encapStatus and no data
    Delay,         // executed; the reply leaves after delay
};

struct Fault {
    FaultKind kind = FaultKind::Hang;
    std::optional<std::uint16_t> command;  // encapsulation command to match (0x65, 0x6F, 0x70, 0x63); none = any
    std::optional<std::uint8_t> service;   // CIP service to match (after Unconnected Send is unwrapped); none = any
    int skip = 0;                          // matching requests let through before the fault applies
    int count = 1;                         // requests affected; -1 = every one from then on
    std::size_t keepBytes = 0;
    std::uint8_t generalStatus = 0;
    std::vector<std::uint16_t> extendedStatus;
    Bytes data;  // reply data after the status (CipStatus), e.g. a partial listing
    std::uint32_t encapStatus = 0;
    std::chrono::milliseconds delay{0};
};

struct Request {
    std::uint64_t connection = 0;  // TCP connection number from 1, in accept order; 0 for UDP
    bool udp = false;
    std::uint16_t command = 0;     // encapsulation command; 0 when the header itself was unreadable
    Bytes frame;                   // the whole frame as received, header included
    Bytes cip;                     // CIP request after unwrapping Unconnected Send; empty when none
    bool connected = false;        // came by SendUnitData
    bool unconnectedSend = false;  // came wrapped in Unconnected Send (0x52)
    std::uint8_t service = 0;      // cip[0] when cip is not empty
    bool faulted = false;          // a fault was applied to it
};

// ---------------------------------------------------------------------------------------------
// Simulator

struct Identity {
    std::uint16_t vendor = 1;
    std::uint16_t deviceType = 0;   // 0 = by kind: 0x7B drive, 0x0E controller
    std::uint16_t productCode = 0;  // 0 = by kind
    std::uint8_t revisionMajor = 1;
    std::uint8_t revisionMinor = 1;
    std::uint16_t status = 0;
    std::uint32_t serial = 0x0A0B0C0D;
    std::string productName;  // empty = "PowerFlex 525" or "1769-L32E/B LOGIX5332E"
    std::uint8_t state = 3;
};

struct Options {
    DeviceKind kind = DeviceKind::Drive;
    std::string address = "127.0.0.1";  // TCP bind address
    std::uint16_t tcpPort = 0;          // 0 = ephemeral
    bool tcp = true;
    bool udp = false;           // answer ListIdentity over UDP
    std::string udpAddress;     // empty = address. For a unicast address other than 127/8 a second
                                // socket on 255.255.255.255 (same port) takes broadcasts, answered from
                                // the unicast address: each device on its own veth address in a test
                                // namespace is discovered under that address. 0.0.0.0 also works.
    std::uint16_t udpPort = 0;  // 0 = ephemeral; 44818 for discovery in a namespace
    Identity identity;
    LogixConfig logix;                                           // Logix only
    bool largeForwardOpen = true;                                // false: 0x5B answers general status 0x08
    std::optional<std::chrono::milliseconds> connectionTimeout;  // none = from RPI and multiplier
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Binds and starts serving; throws std::system_error when a socket cannot be bound.
    void start();
    // Closes every socket, joins the thread; sessions and CIP connections are forgotten, the
    // device model (parameters, tags, drive state) and the recorded requests stay. Idempotent.
    void stop();
    // stop() then start() on the same ports, like a device reboot.
    void restart();
    bool running() const;

    std::uint16_t tcpPort() const;  // the bound port, valid after start()
    std::uint16_t udpPort() const;
    const Options& options() const;

    // Recorded requests, oldest first. Past 100000 the older half is dropped, so a long-running
    // program does not grow without bound.
    std::vector<Request> requests() const;
    std::size_t requestCount() const;
    void clearRequests();
    // Waits until at least n requests have been recorded; false on timeout.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

    // Faults are matched in the order injected; the first one that matches a request applies.
    void injectFault(Fault fault);
    void clearFaults();
    void setRefuse(RefuseMode mode);
    // Forgets every CIP connection (TCP stays up): the next connected request gets 0x01/0x0107.
    void dropCipConnections();
    std::size_t cipConnectionCount() const;
    std::size_t sessionCount() const;  // open registered TCP sessions

    // Drive model (kind Drive).
    std::optional<std::int16_t> parameter(std::uint16_t number) const;
    // Sets a stored value directly, read-only ones included; false for an unknown number.
    bool setParameter(std::uint16_t number, std::int16_t value);
    DriveState driveState() const;
    // Trips (code != 0: stops the drive, parameter 7 = code) or clears (0) a fault.
    void setFault(std::int16_t code);

    // Logix model (kind Logix).
    std::vector<Tag> tags() const;
    void setTags(std::vector<Tag> tags);                   // instances 0 are assigned
    bool setTagData(const std::string& name, Bytes data);  // first tag of that name; false when none

    // Pure request handling, without sockets, for golden-byte tests and fuzzing: one complete
    // frame in, the bytes that would be sent back out (empty = no reply; close = the TCP
    // connection would be closed). `session` carries one connection's state between calls;
    // it must not outlive the Simulator, which need not be started.
    struct Session;
    struct Outcome {
        Bytes reply;
        bool close = false;
        std::chrono::milliseconds delay{0};
    };
    std::unique_ptr<Session, void (*)(Session*)> newSession();
    Outcome handleFrame(Session& session, const std::uint8_t* data, std::size_t size);
    Outcome handleDatagram(const std::uint8_t* data, std::size_t size);

    // Session handles are handed out from this value up (tests compare exact bytes).
    void setNextSessionHandle(std::uint32_t handle);
    // O->T connection ids chosen by this target are handed out from this value up.
    void setNextConnectionId(std::uint32_t id);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Largest frame the simulator reads: the header plus its 16-bit length.
inline constexpr std::size_t kMaxFrame = 24 + 0xFFFF;

}  // namespace talvek::devsim
