/*
 * Builds and takes apart the byte strings exchanged with a controller, in layers: CIP requests,
 * the CPF item lists that carry them, and the encapsulation frame around those. A request goes
 * outwards, from encodeTagName through readTagFragmented or writeTag into sendUnitDataFrame, or
 * through unconnectedSend into sendRRDataFrame. A reply goes the other way: decodeHeader, one of
 * the two body decoders, decodeCipReply, then the interpreter for that service. parseAttributes
 * turns the attribute text into the settings and route bytes these calls need. The functions hold
 * no state between calls, so sessions, connection ids and sequence numbers are the caller's to
 * track.
 */
#include "plctag/codec.h"

#include <cctype>

#include "plctag/libplctag.h"

namespace talvek::plctag::codec {

namespace {

// Class segment 0x20 with the class, then instance segment 0x24 with the instance. At four bytes
// each path is two words, the 0x02 written after the service code wherever the Connection Manager
// is addressed.
constexpr std::uint8_t kMessageRouterPath[] = {0x20, 0x02, 0x24, 0x01};
constexpr std::uint8_t kConnectionManagerPath[] = {0x20, 0x06, 0x24, 0x01};
// One second, asked for in both directions by forwardOpen. With its x8 multiplier an idle
// connection lapses after about eight seconds.
constexpr std::uint32_t kRpiMicroseconds = 1000000;
// Tick time and timeout ticks as libplctag sends them.
constexpr std::uint8_t kPriorityTick = 0x0A;
// The low nibble of the tick byte is 10, a tick of 2^10 ms, so five ticks allow about 5.1 seconds.
constexpr std::uint8_t kTimeoutTicks = 0x05;

void append(Bytes& out, const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Decimal digits only, no sign, no overflow past max.
bool parseUnsigned(std::string_view s, std::uint64_t max, std::uint64_t& out) {
  // Twenty digits is the longest a 64-bit value can need; leading zeros count towards it. On
  // failure out keeps its old value.
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below max before the next multiplication, so the
    // small limits used here cannot wrap 64 bits. With max 255, "300" goes 3, 30, 300 and fails on
    // the last digit.
    if (v > max) return false;
  }
  out = v;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Picks the shortest element segment that holds the index. The wider forms carry a zero pad byte
// so that the path stays a whole number of 16-bit words: 5 becomes 28 05, and 300 becomes 29 00 2C
// 01.
void putElementSegment(Bytes& out, std::uint32_t index) {
  if (index <= 0xFF) {
    out.push_back(0x28);
    out.push_back(static_cast<std::uint8_t>(index));
  } else if (index <= 0xFFFF) {
    out.push_back(0x29);
    out.push_back(0x00);
    put16(out, static_cast<std::uint16_t>(index));
  } else {
    out.push_back(0x2A);
    out.push_back(0x00);
    put32(out, index);
  }
}

// Items of a CPF list, each checked against the body size. Calls f(type, data, len) per item.
template <typename F>
int walkItems(const std::uint8_t* p, std::size_t n, F&& f) {
  // Interface handle u32, timeout u16, item count u16.
  if (n < 8) return PLCTAG_ERR_BAD_DATA;
  std::uint16_t count = get16(p + 6);
  std::size_t off = 8;
  for (std::uint16_t i = 0; i < count; ++i) {
    // off never exceeds n here, so the unsigned subtraction cannot wrap. Comparing what is left,
    // rather than adding to off, also avoids overflow. Bytes after the last counted item are
    // ignored.
    if (n - off < 4) return PLCTAG_ERR_BAD_DATA;
    std::uint16_t type = get16(p + off);
    std::uint16_t len = get16(p + off + 2);
    off += 4;
    if (n - off < len) return PLCTAG_ERR_BAD_DATA;
    // Runs before later items have been checked, so a callback may already have stored results
    // when the walk ends in an error.
    f(type, p + off, static_cast<std::size_t>(len));
    off += len;
  }
  return PLCTAG_STATUS_OK;
}

}  // namespace

void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(Bytes& out, std::uint32_t v) {
  // Low byte first: 0x000000B2 goes out as B2 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

std::uint32_t get32(const std::uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit. The caller guarantees four readable bytes.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

Bytes encapFrame(std::uint16_t command, std::uint32_t session, const Context& ctx, const Bytes& body) {
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  put16(out, command);
  // Counts the body only, without the 24 header bytes. The field is 16 bits wide, so a body must
  // stay within 65535 bytes.
  put16(out, static_cast<std::uint16_t>(body.size()));
  put32(out, session);
  // Status, zero in a request. The last header field, the options after the context, is zero as
  // well.
  put32(out, 0);
  append(out, ctx.data(), ctx.size());
  put32(out, 0);
  append(out, body.data(), body.size());
  return out;
}

bool decodeHeader(const std::uint8_t* p, std::size_t n, EncapHeader& out) {
  // Only the header has to be present. The length field is handed back as received, and comparing
  // it with the bytes at hand is left to the caller.
  if (n < kHeaderSize) return false;
  out.command = get16(p);
  out.length = get16(p + 2);
  out.session = get32(p + 4);
  out.status = get32(p + 8);
  for (std::size_t i = 0; i < 8; ++i) out.context[i] = p[12 + i];
  out.options = get32(p + 20);
  return true;
}

Bytes registerSessionFrame(const Context& ctx) {
  // The session is 0 because the target assigns one in its reply. The body is protocol version 1
  // followed by zero option flags.
  return encapFrame(kRegisterSession, 0, ctx, Bytes{0x01, 0x00, 0x00, 0x00});
}

Bytes unregisterSessionFrame(std::uint32_t session, const Context& ctx) {
  return encapFrame(kUnregisterSession, session, ctx, Bytes{});
}

Bytes sendRRDataFrame(std::uint32_t session, const Context& ctx, const Bytes& cip) {
  Bytes body;
  body.reserve(16 + cip.size());
  put32(body, 0);  // interface handle
  put16(body, 1);  // timeout, as libplctag sends it
  put16(body, 2);
  // One 32-bit zero covers a whole item header: type 0 and length 0. It is the first of the two
  // items announced above, as an unconnected message needs no address.
  put32(body, 0);  // null address item
  put16(body, 0x00B2);
  put16(body, static_cast<std::uint16_t>(cip.size()));
  append(body, cip.data(), cip.size());
  return encapFrame(kSendRRData, session, ctx, body);
}

Bytes sendUnitDataFrame(std::uint32_t session, const Context& ctx, std::uint32_t otoId, std::uint16_t seq,
                        const Bytes& cip) {
  Bytes body;
  body.reserve(24 + cip.size());
  put32(body, 0);
  put16(body, 1);
  put16(body, 2);
  put16(body, 0x00A1);
  put16(body, 4);
  // The connection is named by the id the target chose, otoId from decodeForwardOpenReply, not by
  // the toId this side proposed.
  put32(body, otoId);
  put16(body, 0x00B1);
  // The sequence number belongs to the data item, hence the two extra bytes: a 10-byte request
  // gives a length of 12.
  put16(body, static_cast<std::uint16_t>(cip.size() + 2));
  put16(body, seq);
  append(body, cip.data(), cip.size());
  return encapFrame(kSendUnitData, session, ctx, body);
}

int decodeRRDataBody(const std::uint8_t* p, std::size_t n, Bytes& cip) {
  bool found = false;
  int rc = walkItems(p, n, [&](std::uint16_t type, const std::uint8_t* d, std::size_t len) {
    // The first data item wins and later ones are skipped. A list that is well formed but has no
    // such item ends as BAD_DATA below.
    if (type == 0x00B2 && !found) {
      cip.assign(d, d + len);
      found = true;
    }
  });
  if (rc != PLCTAG_STATUS_OK) return rc;
  return found ? PLCTAG_STATUS_OK : PLCTAG_ERR_BAD_DATA;
}

int decodeUnitDataBody(const std::uint8_t* p, std::size_t n, std::uint32_t& connId, std::uint16_t& seq, Bytes& cip) {
  bool haveAddress = false;
  bool haveData = false;
  bool bad = false;
  int rc = walkItems(p, n, [&](std::uint16_t type, const std::uint8_t* d, std::size_t len) {
    if (type == 0x00A1 && !haveAddress) {
      if (len != 4) {
        // The callback cannot stop walkItems, so the fault is remembered and turns the result into
        // BAD_DATA at the end, even if a good item of the same type follows. connId, seq and cip
        // mean something only when the status is OK.
        bad = true;
        return;
      }
      connId = get32(d);
      haveAddress = true;
    } else if (type == 0x00B1 && !haveData) {
      if (len < 2) {
        bad = true;
        return;
      }
      seq = get16(d);
      cip.assign(d + 2, d + len);
      haveData = true;
    }
  });
  if (rc != PLCTAG_STATUS_OK) return rc;
  return (!bad && haveAddress && haveData) ? PLCTAG_STATUS_OK : PLCTAG_ERR_BAD_DATA;
}

int decodeCipReply(const std::uint8_t* p, std::size_t n, CipReply& out) {
  if (n < 4) return PLCTAG_ERR_BAD_DATA;
  std::size_t words = p[3];
  // The extended words must fit before any is read. D4 00 01 01 00 01 has one word, 0x0100, and
  // leaves data empty.
  if (n - 4 < 2 * words) return PLCTAG_ERR_BAD_DATA;
  out.service = p[0];
  out.status = p[2];
  out.ext.clear();
  for (std::size_t i = 0; i < words; ++i) out.ext.push_back(get16(p + 4 + 2 * i));
  out.data.assign(p + 4 + 2 * words, p + n);
  return PLCTAG_STATUS_OK;
}

int encodeRoutePath(std::string_view text, Bytes& out) {
  out.clear();
  // A blank route is valid and means no hops. Beyond that each number must be present: "1,0" gives
  // 01 00, while "1," fails because the text after the comma is empty.
  if (trim(text).empty()) return PLCTAG_STATUS_OK;
  while (true) {
    std::size_t comma = text.find(',');
    std::uint64_t v = 0;
    if (!parseUnsigned(trim(text.substr(0, comma)), 255, v)) return PLCTAG_ERR_BAD_PARAM;
    out.push_back(static_cast<std::uint8_t>(v));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // Port and link come in pairs.
  if (out.size() % 2 != 0) return PLCTAG_ERR_BAD_PARAM;
  return PLCTAG_STATUS_OK;
}

// Writes one symbolic segment for each dotted part, followed by an element segment for each index.
// "Foo[3].Bar" becomes 91 03 46 6F 6F 00 28 03 91 03 42 61 72 00. On an error out may hold the
// segments built so far.
int encodeTagName(std::string_view name, Bytes& out) {
  out.clear();
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < name.size() && name[i] != '.' && name[i] != '[' && name[i] != ']' && name[i] != ',') ++i;
    std::size_t len = i - start;
    // Rejects empty parts such as those in "A..B", "A." or an empty name. 255 is the most the
    // length byte can hold.
    if (len == 0 || len > 255) return PLCTAG_ERR_BAD_PARAM;
    out.push_back(0x91);
    out.push_back(static_cast<std::uint8_t>(len));
    append(out, reinterpret_cast<const std::uint8_t*>(name.data() + start), len);
    // The pad keeps the path word-aligned but is not counted in the length byte.
    if (len % 2) out.push_back(0x00);
    if (i < name.size() && name[i] == '[') {
      ++i;
      while (true) {
        std::size_t numStart = i;
        while (i < name.size() && name[i] != ',' && name[i] != ']') ++i;
        if (i == name.size()) return PLCTAG_ERR_BAD_PARAM;
        std::uint64_t index = 0;
        if (!parseUnsigned(trim(name.substr(numStart, i - numStart)), 0xFFFFFFFFu, index)) return PLCTAG_ERR_BAD_PARAM;
        putElementSegment(out, static_cast<std::uint32_t>(index));
        // Steps over the separator in both cases: a comma leads to the next index, a closing
        // bracket ends the list. "A[1,2]" gives two element segments, and "A[]" fails because an
        // index may not be empty.
        if (name[i++] == ']') break;
      }
    }
    if (i == name.size()) break;
    // After a name or its indexes only a dot may follow, so "A]" and "A[1]B" are refused.
    if (name[i] != '.') return PLCTAG_ERR_BAD_PARAM;
    ++i;
  }
  // The path length travels in one byte of words.
  if (out.size() > 255 * 2) return PLCTAG_ERR_TOO_LARGE;
  return PLCTAG_STATUS_OK;
}

Bytes connectionPath(const Bytes& route) {
  Bytes path = route;
  append(path, kMessageRouterPath, sizeof kMessageRouterPath);
  return path;
}

Bytes forwardOpen(const ForwardOpenRequest& req, bool large) {
  Bytes out;
  // The large form differs from the small one only in the service code and in the width of the two
  // connection parameter fields.
  out.push_back(large ? 0x5B : 0x54);
  out.push_back(0x02);
  append(out, kConnectionManagerPath, sizeof kConnectionManagerPath);
  out.push_back(kPriorityTick);
  out.push_back(kTimeoutTicks);
  put32(out, 0);  // O->T id, chosen by the target
  put32(out, req.toId);
  put16(out, req.serial);
  put16(out, kVendorId);
  put32(out, kOriginatorSerial);
  put32(out, 1);  // timeout multiplier x8, three reserved bytes
  for (int dir = 0; dir < 2; ++dir) {
    put32(out, kRpiMicroseconds);
    if (large) {
      // The size is OR-ed into the low bits under the flags, so it must not reach them. In the
      // small form it has nine bits: 508 gives 0x43FC, and anything above 511 would alter the
      // flags.
      put32(out, 0x42000000u | req.size);
    } else {
      put16(out, static_cast<std::uint16_t>(0x4200u | req.size));
    }
  }
  out.push_back(0xA3);  // class 3, application trigger
  out.push_back(static_cast<std::uint8_t>(req.connPath.size() / 2));
  append(out, req.connPath.data(), req.connPath.size());
  return out;
}

int decodeForwardOpenReply(const CipReply& reply, ForwardOpenReply& out) {
  // A reply carries the request's service code with the top bit set: 0x54 comes back as 0xD4 and
  // 0x5B as 0xDB.
  if (reply.service != 0xD4 && reply.service != 0xDB) return PLCTAG_ERR_BAD_DATA;
  if (reply.status != 0) {
    if (reply.status == 0x01 && !reply.ext.empty()) {
      switch (reply.ext[0]) {
        case 0x0100: return PLCTAG_ERR_DUPLICATE;
        case 0x0113: return PLCTAG_ERR_NO_RESOURCES;
        case 0x0107: return PLCTAG_ERR_NOT_FOUND;
        case 0x0203:
        case 0x0204: return PLCTAG_ERR_TIMEOUT;
        default: break;
      }
    }
    return PLCTAG_ERR_REMOTE_ERR;
  }
  // 26 bytes is the fixed part of a successful reply, though only its first ten are used here.
  if (reply.data.size() < 26) return PLCTAG_ERR_BAD_DATA;
  out.otoId = get32(reply.data.data());
  out.toId = get32(reply.data.data() + 4);
  out.serial = get16(reply.data.data() + 8);
  return PLCTAG_STATUS_OK;
}

bool largeOpenUnsupported(const CipReply& reply) {
  if (reply.status == 0x08) return true;
  // 0x0109: invalid connection size.
  return reply.status == 0x01 && !reply.ext.empty() && reply.ext[0] == 0x0109;
}

// serial and connPath have to be those of the matching open: the target finds the connection by
// serial, vendor and originator serial. Unlike the open, a zero byte follows the path size.
Bytes forwardClose(std::uint16_t serial, const Bytes& connPath) {
  Bytes out{0x4E, 0x02};
  append(out, kConnectionManagerPath, sizeof kConnectionManagerPath);
  out.push_back(kPriorityTick);
  out.push_back(kTimeoutTicks);
  put16(out, serial);
  put16(out, kVendorId);
  put32(out, kOriginatorSerial);
  out.push_back(static_cast<std::uint8_t>(connPath.size() / 2));
  out.push_back(0x00);
  append(out, connPath.data(), connPath.size());
  return out;
}

Bytes unconnectedSend(const Bytes& cip, const Bytes& route) {
  Bytes out{0x52, 0x02};
  append(out, kConnectionManagerPath, sizeof kConnectionManagerPath);
  out.push_back(kPriorityTick);
  out.push_back(kTimeoutTicks);
  // The true length of the embedded request; the pad byte added below for an odd length is not
  // part of it.
  put16(out, static_cast<std::uint16_t>(cip.size()));
  append(out, cip.data(), cip.size());
  if (cip.size() % 2) out.push_back(0x00);
  // The route size is in words, which is exact because encodeRoutePath only accepts port and link
  // in pairs.
  out.push_back(static_cast<std::uint8_t>(route.size() / 2));
  out.push_back(0x00);
  append(out, route.data(), route.size());
  return out;
}

Bytes readTagFragmented(const Bytes& ioi, std::uint16_t count, std::uint32_t offset) {
  // Shares service code 0x52 with unconnectedSend; the path after it, a tag here and the
  // Connection Manager there, tells them apart. offset counts bytes into the tag's value, so a
  // long read continues where the last reply stopped.
  Bytes out{0x52, static_cast<std::uint8_t>(ioi.size() / 2)};
  append(out, ioi.data(), ioi.size());
  put16(out, count);
  put32(out, offset);
  return out;
}

Bytes writeTag(const Bytes& ioi, const Bytes& type, std::uint16_t count, const Bytes& data) {
  Bytes out{0x4D, static_cast<std::uint8_t>(ioi.size() / 2)};
  append(out, ioi.data(), ioi.size());
  // The type goes in as raw bytes, the form splitReadData returns, so a structure's four-byte type
  // passes through unchanged.
  append(out, type.data(), type.size());
  put16(out, count);
  append(out, data.data(), data.size());
  return out;
}

Bytes listTags(std::uint32_t instance) {
  Bytes out;
  if (instance <= 0xFFFF) {
    // Service, path size in words, then class 0x6B and the start instance. The 16-bit instance
    // makes the path six bytes, three words; the 32-bit form below makes it eight bytes, four
    // words.
    out = {0x55, 0x03, 0x20, 0x6B, 0x25, 0x00};
    put16(out, static_cast<std::uint16_t>(instance));
  } else {
    out = {0x55, 0x04, 0x20, 0x6B, 0x26, 0x00};
    put32(out, instance);
  }
  // Four attributes: type, element size, dimensions, name.
  for (std::uint16_t v : {4, 2, 7, 8, 1}) put16(out, v);
  return out;
}

int splitReadData(const Bytes& data, Bytes& type, std::size_t& valueOffset) {
  if (data.size() < 2) return PLCTAG_ERR_BAD_DATA;
  // C4 00 is a two-byte atomic type, so its value starts at 2. A0 02 marks a structure, whose two
  // further bytes belong to the type, so its value starts at 4.
  std::size_t typeLen = (data[0] == 0xA0 && data[1] == 0x02) ? 4 : 2;
  if (data.size() < typeLen) return PLCTAG_ERR_BAD_DATA;
  type.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(typeLen));
  valueOffset = typeLen;
  return PLCTAG_STATUS_OK;
}

int lastInstanceId(const std::uint8_t* p, std::size_t n, std::uint32_t& last, std::size_t& entries) {
  std::size_t off = 0;
  entries = 0;
  while (off < n) {
    // The 22-byte head is the instance id (4), type (2), element size (2), three dimensions (12)
    // and name length (2), in the order listTags asks for them.
    if (n - off < 22) return PLCTAG_ERR_BAD_DATA;
    std::size_t len = get16(p + off + 20);
    if (n - off - 22 < len) return PLCTAG_ERR_BAD_DATA;
    // Set only once the whole entry is known to fit. With no data last is left untouched, so look
    // at entries before using it.
    last = get32(p + off);
    off += 22 + len;
    ++entries;
  }
  return PLCTAG_STATUS_OK;
}

int logixStatus(std::uint8_t general) {
  switch (general) {
    case 0x00:
    // 0x06 means more data remains. It counts as success here, so a caller reading in fragments
    // has to look at the general status itself to know whether to continue.
    case 0x06: return PLCTAG_STATUS_OK;
    case 0x02: return PLCTAG_ERR_NO_RESOURCES;
    case 0x03: return PLCTAG_ERR_BAD_PARAM;
    case 0x04: return PLCTAG_ERR_NOT_FOUND;
    case 0x05: return PLCTAG_ERR_BAD_PARAM;
    case 0x07: return PLCTAG_ERR_BAD_CONNECTION;
    case 0x08: return PLCTAG_ERR_UNSUPPORTED;
    case 0x0E:
    case 0x0F: return PLCTAG_ERR_NOT_ALLOWED;
    case 0x13: return PLCTAG_ERR_TOO_SMALL;
    case 0x14: return PLCTAG_ERR_UNSUPPORTED;
    case 0x15: return PLCTAG_ERR_TOO_LARGE;
    case 0x16: return PLCTAG_ERR_NOT_FOUND;
    case 0x1E: return PLCTAG_ERR_PARTIAL;
    case 0x20: return PLCTAG_ERR_BAD_PARAM;
    default: return PLCTAG_ERR_REMOTE_ERR;
  }
}

bool connectionDead(const CipReply& reply) {
  // Only status 0x01 with an extended code can say the connection is gone; other errors concern
  // the request and leave the connection usable.
  if (reply.status != 0x01 || reply.ext.empty()) return false;
  std::uint16_t e = reply.ext[0];
  return e == 0x0100 || e == 0x0107 || e == 0x0203;
}

int parseAttributes(std::string_view text, Attributes& out) {
  // Starts from the defaults, so nothing from an earlier parse survives. On an error out holds
  // whatever was parsed before it.
  out = Attributes{};
  bool haveProtocol = false, haveGateway = false, havePlc = false, haveName = false;
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Doubled or trailing separators are harmless, whereas a part without an equals sign is an
    // error. Keys not known below are skipped without one.
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return PLCTAG_ERR_BAD_PARAM;
    std::string_view key = trim(part.substr(0, eq));
    std::string_view value = trim(part.substr(eq + 1));
    if (equalsNoCase(key, "protocol")) {
      if (!equalsNoCase(value, "ab-eip") && !equalsNoCase(value, "ab_eip")) return PLCTAG_ERR_BAD_PARAM;
      haveProtocol = true;
    } else if (equalsNoCase(key, "gateway")) {
      std::size_t colon = value.rfind(':');
      std::string_view host = value.substr(0, colon);
      if (colon != std::string_view::npos) {
        std::uint64_t port = 0;
        if (!parseUnsigned(value.substr(colon + 1), 65535, port) || port == 0) return PLCTAG_ERR_BAD_PARAM;
        out.port = static_cast<std::uint16_t>(port);
      }
      if (host.empty()) return PLCTAG_ERR_BAD_PARAM;
      out.host = std::string(host);
      haveGateway = true;
    } else if (equalsNoCase(key, "path")) {
      int rc = encodeRoutePath(value, out.route);
      if (rc != PLCTAG_STATUS_OK) return rc;
      out.pathText = std::string(value);
    } else if (equalsNoCase(key, "plc") || equalsNoCase(key, "cpu")) {
      if (equalsNoCase(value, "micro800") || equalsNoCase(value, "micro-800")) {
        out.plc = Plc::Micro800;
      } else if (equalsNoCase(value, "controllogix") || equalsNoCase(value, "compactlogix") ||
                 equalsNoCase(value, "logix") || equalsNoCase(value, "lgx")) {
        out.plc = Plc::ControlLogix;
      } else {
        return PLCTAG_ERR_BAD_DEVICE;
      }
      havePlc = true;
    } else if (equalsNoCase(key, "use_connected_msg")) {
      if (value == "0") {
        out.connected = false;
      } else if (value == "1") {
        out.connected = true;
      } else {
        return PLCTAG_ERR_BAD_PARAM;
      }
    } else if (equalsNoCase(key, "elem_count")) {
      std::uint64_t count = 0;
      if (!parseUnsigned(value, 65535, count) || count == 0) return PLCTAG_ERR_BAD_PARAM;
      out.elemCount = static_cast<int>(count);
    } else if (equalsNoCase(key, "name")) {
      if (value.empty()) return PLCTAG_ERR_BAD_PARAM;
      out.name = std::string(value);
      haveName = true;
    }
  }
  if (!haveProtocol || !haveGateway || !haveName) return PLCTAG_ERR_BAD_PARAM;
  // Checked last, so a missing protocol, gateway or name is reported as BAD_PARAM first. The path
  // stays optional and leaves an empty route.
  if (!havePlc) return PLCTAG_ERR_BAD_DEVICE;
  return PLCTAG_STATUS_OK;
}

}  // namespace talvek::plctag::codec
