// Encoders and decoders of EtherNet/IP encapsulation, CPF and the CIP services the client uses.
// Decoders take untrusted bytes: every length is checked and failures come back as a status.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvek::plctag::codec {

using Bytes = std::vector<std::uint8_t>;
using Context = std::array<std::uint8_t, 8>;

constexpr std::uint16_t kRegisterSession = 0x0065;
constexpr std::uint16_t kUnregisterSession = 0x0066;
constexpr std::uint16_t kSendRRData = 0x006F;
constexpr std::uint16_t kSendUnitData = 0x0070;
constexpr std::size_t kHeaderSize = 24;
constexpr std::uint32_t kEncapInvalidSession = 0x64;

constexpr std::uint16_t kDefaultPort = 44818;
constexpr std::uint16_t kVendorId = 0xF33D;
constexpr std::uint32_t kOriginatorSerial = 0x21504345;
constexpr std::uint32_t kLargeConnectionSize = 4002;
constexpr std::uint32_t kSmallConnectionSize = 508;

struct EncapHeader {
  std::uint16_t command = 0;
  std::uint16_t length = 0;
  std::uint32_t session = 0;
  std::uint32_t status = 0;
  Context context{};
  std::uint32_t options = 0;
};

// Little-endian helpers.
void put16(Bytes& out, std::uint16_t v);
void put32(Bytes& out, std::uint32_t v);
std::uint16_t get16(const std::uint8_t* p);
std::uint32_t get32(const std::uint8_t* p);

// Whole frames: header plus body, the length field taken from the body.
Bytes encapFrame(std::uint16_t command, std::uint32_t session, const Context& ctx, const Bytes& body);
bool decodeHeader(const std::uint8_t* p, std::size_t n, EncapHeader& out);

Bytes registerSessionFrame(const Context& ctx);
Bytes unregisterSessionFrame(std::uint32_t session, const Context& ctx);
Bytes sendRRDataFrame(std::uint32_t session, const Context& ctx, const Bytes& cip);
Bytes sendUnitDataFrame(std::uint32_t session, const Context& ctx, std::uint32_t otoId, std::uint16_t seq,
                        const Bytes& cip);

// CPF bodies of replies; status 0 or a negative PLCTAG_ERR_*.
int decodeRRDataBody(const std::uint8_t* p, std::size_t n, Bytes& cip);
int decodeUnitDataBody(const std::uint8_t* p, std::size_t n, std::uint32_t& connId, std::uint16_t& seq, Bytes& cip);

struct CipReply {
  std::uint8_t service = 0;
  std::uint8_t status = 0;
  std::vector<std::uint16_t> ext;
  Bytes data;
};
// Reply service byte, reserved, general status, extended size in words, extended words, data.
int decodeCipReply(const std::uint8_t* p, std::size_t n, CipReply& out);

// Route path "1,0" as port/link bytes; empty text gives no bytes.
int encodeRoutePath(std::string_view text, Bytes& out);
// Symbolic segments of a Logix tag name with its element indexes.
int encodeTagName(std::string_view name, Bytes& out);

// Connection path for Forward Open/Close: route path then the Message Router.
Bytes connectionPath(const Bytes& route);

struct ForwardOpenRequest {
  std::uint32_t toId = 0;
  std::uint16_t serial = 0;
  std::uint32_t size = kLargeConnectionSize;
  Bytes connPath;
};
Bytes forwardOpen(const ForwardOpenRequest& req, bool large);
struct ForwardOpenReply {
  std::uint32_t otoId = 0;
  std::uint32_t toId = 0;
  std::uint16_t serial = 0;
};
// 0 on success; a rejected open maps to DUPLICATE, NO_RESOURCES, NOT_FOUND, TIMEOUT or REMOTE_ERR.
int decodeForwardOpenReply(const CipReply& reply, ForwardOpenReply& out);
// True when a large open was rejected in a way that asks for the small form.
bool largeOpenUnsupported(const CipReply& reply);
Bytes forwardClose(std::uint16_t serial, const Bytes& connPath);

// Unconnected Send to the Connection Manager, for unconnected requests routed through a backplane.
Bytes unconnectedSend(const Bytes& cip, const Bytes& route);

Bytes readTagFragmented(const Bytes& ioi, std::uint16_t count, std::uint32_t offset);
Bytes writeTag(const Bytes& ioi, const Bytes& type, std::uint16_t count, const Bytes& data);
Bytes listTags(std::uint32_t instance);

// Read Tag (Fragmented) reply data: the type field (2 bytes, or 4 for A0 02 <crc>) and the value bytes.
int splitReadData(const Bytes& data, Bytes& type, std::size_t& valueOffset);
// Walks directory entries; gives the last instance id. Fails on an entry that runs past the data.
int lastInstanceId(const std::uint8_t* p, std::size_t n, std::uint32_t& last, std::size_t& entries);

// General status of a Logix tag read or write as a status value; 0 and 6 give 0.
int logixStatus(std::uint8_t general);
// A connected request whose reply says the connection is gone.
bool connectionDead(const CipReply& reply);

enum class Plc { Micro800, ControlLogix };
struct Attributes {
  std::string host;
  std::uint16_t port = kDefaultPort;
  std::string pathText;
  Bytes route;
  Plc plc = Plc::ControlLogix;
  bool connected = true;
  int elemCount = 1;
  std::string name;
};
int parseAttributes(std::string_view text, Attributes& out);

}  // namespace talvek::plctag::codec
