// The simulator's own EtherNet/IP and CIP decoders and encoders (server side). Every decoder takes
// untrusted bytes and returns no value rather than reading past the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvek::devsim::wire {

using Bytes = std::vector<std::uint8_t>;

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
    explicit Reader(const Bytes& b) : p_(b.data()), n_(b.size()) {}
    bool has(std::size_t k) const { return ok_ && n_ - pos_ >= k; }
    std::size_t left() const { return ok_ ? n_ - pos_ : 0; }
    std::size_t pos() const { return pos_; }
    bool ok() const { return ok_; }
    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    Bytes take(std::size_t k);
    void skip(std::size_t k);
    Bytes rest() { return take(left()); }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

void putU8(Bytes& b, std::uint8_t v);
void putU16(Bytes& b, std::uint16_t v);
void putU32(Bytes& b, std::uint32_t v);
void putBytes(Bytes& b, const Bytes& v);

// Encapsulation commands and statuses.
inline constexpr std::uint16_t kListServices = 0x0004;
inline constexpr std::uint16_t kListIdentity = 0x0063;
inline constexpr std::uint16_t kRegisterSession = 0x0065;
inline constexpr std::uint16_t kUnRegisterSession = 0x0066;
inline constexpr std::uint16_t kSendRRData = 0x006F;
inline constexpr std::uint16_t kSendUnitData = 0x0070;
inline constexpr std::uint32_t kEncapInvalidCommand = 0x0001;
inline constexpr std::uint32_t kEncapIncorrectData = 0x0003;
inline constexpr std::uint32_t kEncapInvalidSession = 0x0064;
inline constexpr std::uint32_t kEncapUnsupportedRevision = 0x0069;

inline constexpr std::size_t kHeaderSize = 24;

struct Header {
    std::uint16_t command = 0;
    std::uint16_t length = 0;
    std::uint32_t session = 0;
    std::uint32_t status = 0;
    std::array<std::uint8_t, 8> context{};
    std::uint32_t options = 0;
};

std::optional<Header> decodeHeader(const std::uint8_t* data, std::size_t size);
// Header (with length = data size) followed by data.
Bytes encodeFrame(Header header, const Bytes& data);

// Common Packet Format items of SendRRData / SendUnitData.
inline constexpr std::uint16_t kItemNull = 0x0000;
inline constexpr std::uint16_t kItemConnectedAddress = 0x00A1;
inline constexpr std::uint16_t kItemConnectedData = 0x00B1;
inline constexpr std::uint16_t kItemUnconnectedData = 0x00B2;
inline constexpr std::uint16_t kItemIdentity = 0x000C;

struct Item {
    std::uint16_t type = 0;
    Bytes data;
};
struct CommandData {
    std::uint32_t interfaceHandle = 0;
    std::uint16_t timeout = 0;
    std::vector<Item> items;
};
std::optional<CommandData> decodeCommandData(const std::uint8_t* data, std::size_t size);
Bytes encodeCommandData(const std::vector<Item>& items);  // interface handle 0, timeout 0

// CIP message: service, path size in words, path, data.
struct CipRequest {
    std::uint8_t service = 0;
    Bytes path;
    Bytes data;
};
std::optional<CipRequest> decodeCip(const Bytes& message);
// service | 0x80, reserved 0, general status, extended status size, words, data.
Bytes encodeCipReply(std::uint8_t requestService, std::uint8_t status, const std::vector<std::uint16_t>& ext,
                     const Bytes& data);

// Logical path: class, instance, attribute (8/16/32-bit forms), with an optional leading port
// segment. Anything else gives no value.
struct LogicalPath {
    std::optional<std::uint32_t> classId;
    std::optional<std::uint32_t> instance;
    std::optional<std::uint32_t> attribute;
};
std::optional<LogicalPath> decodeLogicalPath(const Bytes& path);

// Symbolic path: ANSI extended symbol segments (0x91) then element segments (0x28/0x29/0x2A).
struct SymbolicPath {
    std::vector<std::string> names;
    std::vector<std::uint32_t> indexes;
    std::string joined() const;  // names joined with '.'
};
std::optional<SymbolicPath> decodeSymbolicPath(const Bytes& path);

// Unconnected Send (0x52 to the connection manager): the embedded message and its route path.
struct UnconnectedSend {
    std::uint8_t tick = 0;
    std::uint8_t timeoutTicks = 0;
    Bytes message;
    Bytes route;
};
std::optional<UnconnectedSend> decodeUnconnectedSend(const Bytes& data);

struct ForwardOpen {
    bool large = false;
    std::uint8_t tick = 0;
    std::uint8_t timeoutTicks = 0;
    std::uint32_t otId = 0;
    std::uint32_t toId = 0;
    std::uint16_t serial = 0;
    std::uint16_t vendor = 0;
    std::uint32_t originatorSerial = 0;
    std::uint8_t multiplier = 0;
    std::uint32_t otRpi = 0;
    std::uint32_t otParams = 0;
    std::uint32_t toRpi = 0;
    std::uint32_t toParams = 0;
    std::uint8_t trigger = 0;
    Bytes path;
    std::uint32_t toSize() const { return large ? (toParams & 0xFFFF) : (toParams & 0x1FF); }
};
std::optional<ForwardOpen> decodeForwardOpen(const Bytes& data, bool large);

struct ForwardClose {
    std::uint8_t tick = 0;
    std::uint8_t timeoutTicks = 0;
    std::uint16_t serial = 0;
    std::uint16_t vendor = 0;
    std::uint32_t originatorSerial = 0;
    Bytes path;
};
std::optional<ForwardClose> decodeForwardClose(const Bytes& data);

// Execute PCCC block: requester id, command header, and for a typed write (0x67) its body.
struct PcccHeader {
    Bytes requester;  // the requester id as sent, length byte included
    std::uint8_t command = 0;
    std::uint8_t status = 0;
    std::uint16_t tns = 0;  // as two bytes on the wire, kept little-endian
    std::uint8_t function = 0;
    Bytes body;  // after the function byte
};
std::optional<PcccHeader> decodePcccHeader(const Bytes& block);

struct PcccTypedWrite {
    std::uint16_t packetOffset = 0;
    std::uint16_t totalElements = 0;
    std::string address;  // e.g. "$N41:0"
    std::uint16_t file = 0;
    std::uint16_t element = 0;
    std::vector<std::int16_t> words;
};
std::optional<PcccTypedWrite> decodePcccTypedWrite(const Bytes& body);
// CMD | 0x40, STS, TNS after the requester id.
Bytes encodePcccReply(const PcccHeader& request, std::uint8_t status);

}  // namespace talvek::devsim::wire
