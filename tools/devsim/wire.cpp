/*
 * Turns EtherNet/IP, CIP and PCCC bytes into structs and builds replies from structs, with
 * multi-byte numbers little-endian. Decoders pull fields in wire order through a Reader whose
 * failure sticks: after one short read, later reads give zero or empty bytes and the position
 * stays put. That lets a decoder read a run of fields and test ok() once, before it trusts any of
 * them. The layers nest: command data yields items, a CIP message yields a path and data, and
 * these are the kind of bytes the path, connection and PCCC decoders take. Encoders append to a
 * byte vector, so the order of their calls is the wire layout.
 */
#include "devsim/wire.hpp"

#include <algorithm>
#include <cstring>

namespace talvek::devsim::wire {

std::uint8_t Reader::u8() {
    if (!has(1)) {
        ok_ = false;
        return 0;
    }
    return p_[pos_++];
}

std::uint16_t Reader::u16() {
    if (!has(2)) {
        ok_ = false;
        return 0;
    }
    // Bytes 34 12 give 0x1234.
    std::uint16_t v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return v;
}

std::uint32_t Reader::u32() {
    if (!has(4)) {
        ok_ = false;
        return 0;
    }
    std::uint32_t v = 0;
    // Starts at the last byte, the most significant, so 78 56 34 12 becomes 0x12345678.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 4;
    return v;
}

// All or nothing: a request beyond the end returns no bytes and marks the reader failed, not a
// shortened result. Taking 0 bytes succeeds with an empty result unless an earlier read failed.
Bytes Reader::take(std::size_t k) {
    if (!has(k)) {
        ok_ = false;
        return {};
    }
    Bytes out(p_ + pos_, p_ + pos_ + k);
    pos_ += k;
    return out;
}

void Reader::skip(std::size_t k) {
    if (!has(k)) {
        ok_ = false;
        return;
    }
    pos_ += k;
}

void putU8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void putU16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void putU32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void putBytes(Bytes& b, const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); }

std::optional<Header> decodeHeader(const std::uint8_t* data, std::size_t size) {
    // This check covers all 24 bytes read below, so ok() needs no test. The length field is
    // returned as received, without comparison to size.
    if (data == nullptr || size < kHeaderSize) return std::nullopt;
    Reader r(data, size);
    Header h;
    h.command = r.u16();
    h.length = r.u16();
    h.session = r.u32();
    h.status = r.u32();
    for (auto& c : h.context) c = r.u8();
    h.options = r.u32();
    return h;
}

Bytes encodeFrame(Header header, const Bytes& data) {
    Bytes out;
    out.reserve(kHeaderSize + data.size());
    putU16(out, header.command);
    // The header's own length is ignored and the data size written instead, without the 24 header
    // bytes: 10 bytes of data make a 34-byte frame with length 10. The field is 16 bits wide, so
    // data must not exceed 65535 bytes.
    putU16(out, static_cast<std::uint16_t>(data.size()));
    putU32(out, header.session);
    putU32(out, header.status);
    out.insert(out.end(), header.context.begin(), header.context.end());
    putU32(out, header.options);
    putBytes(out, data);
    return out;
}

std::optional<CommandData> decodeCommandData(const std::uint8_t* data, std::size_t size) {
    Reader r(data, size);
    CommandData cd;
    cd.interfaceHandle = r.u32();
    cd.timeout = r.u16();
    std::uint16_t count = r.u16();
    // Needed before the loop: a failed read gives count 0 and left() is 0 after a failure, so a
    // truncated prefix would otherwise pass as an empty list.
    if (!r.ok()) return std::nullopt;
    for (std::uint16_t i = 0; i < count; ++i) {
        Item item;
        item.type = r.u16();
        std::uint16_t len = r.u16();
        item.data = r.take(len);
        // Stops at the first incomplete item, so a large count over little data cannot fill the
        // list with empty items.
        if (!r.ok()) return std::nullopt;
        cd.items.push_back(std::move(item));
    }
    // Bytes left after the announced items make the whole block invalid.
    if (r.left() != 0) return std::nullopt;
    return cd;
}

Bytes encodeCommandData(const std::vector<Item>& items) {
    Bytes out;
    putU32(out, 0);
    putU16(out, 0);
    putU16(out, static_cast<std::uint16_t>(items.size()));
    for (const auto& item : items) {
        putU16(out, item.type);
        putU16(out, static_cast<std::uint16_t>(item.data.size()));
        putBytes(out, item.data);
    }
    return out;
}

std::optional<CipRequest> decodeCip(const Bytes& message) {
    Reader r(message);
    CipRequest req;
    req.service = r.u8();
    std::uint8_t words = r.u8();
    // The path size is in 16-bit words, so 3 means 6 bytes. Whatever follows is the service data,
    // which may be empty.
    req.path = r.take(std::size_t{words} * 2);
    if (!r.ok()) return std::nullopt;
    req.data = r.rest();
    return req;
}

Bytes encodeCipReply(std::uint8_t requestService, std::uint8_t status, const std::vector<std::uint16_t>& ext,
                     const Bytes& data) {
    Bytes out;
    putU8(out, static_cast<std::uint8_t>(requestService | 0x80));
    putU8(out, 0);
    putU8(out, status);
    // Counts 16-bit words, not bytes: one extended status word writes 1 here and then two bytes.
    putU8(out, static_cast<std::uint8_t>(ext.size()));
    for (auto w : ext) putU16(out, w);
    putBytes(out, data);
    return out;
}

// Reads segments until the path ends, so 20 06 24 01 gives class 6 and instance 1. Parts that do
// not occur stay unset, and an empty path is valid with all three unset; callers must check for
// the parts they need.
std::optional<LogicalPath> decodeLogicalPath(const Bytes& path) {
    Reader r(path);
    LogicalPath lp;
    // Refuses a slot that is already filled, so a path naming two classes is rejected instead of
    // the last one winning.
    auto set = [](std::optional<std::uint32_t>& slot, std::uint32_t v) {
        if (slot) return false;
        slot = v;
        return true;
    };
    while (r.left() > 0) {
        std::uint8_t seg = r.u8();
        std::optional<std::uint32_t>* slot = nullptr;
        // The upper six bits choose the slot and the lower two the width of the value. 0x25 is an
        // instance in 16 bits, so 25 00 34 12 gives instance 0x1234.
        switch (seg & 0xFC) {
            case 0x20: slot = &lp.classId; break;
            case 0x24: slot = &lp.instance; break;
            case 0x30: slot = &lp.attribute; break;
            default: return std::nullopt;
        }
        std::uint32_t v = 0;
        switch (seg & 0x03) {
            case 0: v = r.u8(); break;
            case 1:
                r.u8();
                v = r.u16();
                break;  // pad byte first
            case 2:
                r.u8();
                v = r.u32();
                break;
            default: return std::nullopt;
        }
        // A truncated value reads as 0, so ok() is tested first to keep that 0 from being stored
        // as a real one.
        if (!r.ok() || !set(*slot, v)) return std::nullopt;
    }
    return lp;
}

std::string SymbolicPath::joined() const {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += '.';
        out += names[i];
    }
    return out;
}

// Example: 91 03 41 42 43 00 28 02 gives the name "ABC" and index 2. Names come first and indexes
// after them, and at least one name is required.
std::optional<SymbolicPath> decodeSymbolicPath(const Bytes& path) {
    Reader r(path);
    SymbolicPath sp;
    while (r.left() > 0) {
        std::uint8_t seg = r.u8();
        if (seg == 0x91) {
            if (!sp.indexes.empty()) return std::nullopt;  // members of array elements are not modelled
            std::uint8_t len = r.u8();
            Bytes name = r.take(len);
            // Names of odd length carry a pad byte that the length does not count; unless it is
            // skipped, it would be read as the next segment.
            if (len % 2) r.skip(1);
            if (!r.ok()) return std::nullopt;
            sp.names.emplace_back(name.begin(), name.end());
        } else if (seg == 0x28 || seg == 0x29 || seg == 0x2A) {
            if (sp.names.empty()) return std::nullopt;
            std::uint32_t v = 0;
            if (seg == 0x28) {
                v = r.u8();
            } else if (seg == 0x29) {
                r.u8();
                v = r.u16();
            } else {
                r.u8();
                v = r.u32();
            }
            if (!r.ok()) return std::nullopt;
            sp.indexes.push_back(v);
        } else {
            return std::nullopt;
        }
    }
    if (sp.names.empty()) return std::nullopt;
    return sp;
}

// The message size is in bytes and leaves out the pad byte after an odd-sized message: size 7
// takes 7 bytes and skips 1. The route size is in words, and one unused byte stands between it and
// the route.
std::optional<UnconnectedSend> decodeUnconnectedSend(const Bytes& data) {
    Reader r(data);
    UnconnectedSend us;
    us.tick = r.u8();
    us.timeoutTicks = r.u8();
    std::uint16_t size = r.u16();
    us.message = r.take(size);
    if (size % 2) r.skip(1);
    std::uint8_t words = r.u8();
    r.skip(1);
    us.route = r.take(std::size_t{words} * 2);
    if (!r.ok() || r.left() != 0) return std::nullopt;
    return us;
}

// The data does not show which form it has, so the caller must pass large to match the service
// requested.
std::optional<ForwardOpen> decodeForwardOpen(const Bytes& data, bool large) {
    Reader r(data);
    ForwardOpen fo;
    fo.large = large;
    fo.tick = r.u8();
    fo.timeoutTicks = r.u8();
    fo.otId = r.u32();
    fo.toId = r.u32();
    fo.serial = r.u16();
    fo.vendor = r.u16();
    fo.originatorSerial = r.u32();
    fo.multiplier = r.u8();
    r.skip(3);
    fo.otRpi = r.u32();
    // The two parameter fields are the only difference between the forms: 4 bytes each when large,
    // otherwise 2. A wrong flag would shift the fields after this one.
    fo.otParams = large ? r.u32() : r.u16();
    fo.toRpi = r.u32();
    fo.toParams = large ? r.u32() : r.u16();
    fo.trigger = r.u8();
    std::uint8_t words = r.u8();
    fo.path = r.take(std::size_t{words} * 2);
    // The path must end exactly where the data does, which also catches most mismatches in layout.
    if (!r.ok() || r.left() != 0) return std::nullopt;
    return fo;
}

std::optional<ForwardClose> decodeForwardClose(const Bytes& data) {
    Reader r(data);
    ForwardClose fc;
    fc.tick = r.u8();
    fc.timeoutTicks = r.u8();
    fc.serial = r.u16();
    fc.vendor = r.u16();
    fc.originatorSerial = r.u32();
    std::uint8_t words = r.u8();
    // A byte to skip follows the word count here; in the Forward Open layout the path follows its
    // count directly.
    r.skip(1);
    fc.path = r.take(std::size_t{words} * 2);
    if (!r.ok() || r.left() != 0) return std::nullopt;
    return fc;
}

std::optional<PcccHeader> decodePcccHeader(const Bytes& block) {
    Reader r(block);
    PcccHeader h;
    std::uint8_t idLen = r.u8();
    // The id length counts its own byte, so 0 is impossible, and it would make the skip below wrap
    // around.
    if (!r.ok() || idLen == 0) return std::nullopt;
    // The length is not yet checked against the block, so the copy is clamped. If the id really is
    // cut short, the skip that follows fails and the block is rejected.
    h.requester = Bytes(block.begin(), block.begin() + std::min<std::size_t>(idLen, block.size()));
    r.skip(idLen - 1u);
    h.command = r.u8();
    h.status = r.u8();
    h.tns = r.u16();
    if (!r.ok()) return std::nullopt;
    // Only command 0x0F carries a function byte. For others function stays 0 and the body starts
    // right after the transaction number.
    if (h.command == 0x0F) {
        h.function = r.u8();
        if (!r.ok()) return std::nullopt;
    }
    h.body = r.rest();
    return h;
}

namespace {

// DF1 type/data parameter: type id and size, each inline or in the following bytes.
bool readTypeData(Reader& r, std::uint32_t& type, std::uint32_t& size) {
    // The high half of the flag describes the type, the low half the size. 0x42 means type 4, size
    // 2 inline. 0x99 sets both extension bits with a length of 1, so the next byte is the type and
    // the one after it the size.
    std::uint8_t flag = r.u8();
    type = (flag >> 4) & 0x07;
    if (flag & 0x80) {
        std::uint32_t n = type;
        // Three bits allow up to 7 following bytes, but the result holds 4, and a longer run would
        // shift beyond 32 bits.
        if (n == 0 || n > 4) return false;
        type = 0;
        for (std::uint32_t i = 0; i < n; ++i) type |= std::uint32_t{r.u8()} << (8 * i);
    }
    size = flag & 0x07;
    if (flag & 0x08) {
        std::uint32_t n = size;
        if (n == 0 || n > 4) return false;
        size = 0;
        for (std::uint32_t i = 0; i < n; ++i) size |= std::uint32_t{r.u8()} << (8 * i);
    }
    return r.ok();
}

// Reads digits from position i and leaves i at the first character after them. It fails if there
// are none or the number exceeds 65535; testing after each digit keeps v far below 32-bit
// overflow.
bool parseNumber(const std::string& s, std::size_t& i, std::uint16_t& out) {
    std::size_t start = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
        if (v > 0xFFFF) return false;
        ++i;
    }
    out = static_cast<std::uint16_t>(v);
    return i > start;
}

}  // namespace

std::optional<PcccTypedWrite> decodePcccTypedWrite(const Bytes& body) {
    Reader r(body);
    PcccTypedWrite w;
    w.packetOffset = r.u16();
    w.totalElements = r.u16();
    if (r.u8() != 0x00 || !r.ok()) return std::nullopt;  // only the ASCII logical address form
    while (true) {
        std::uint8_t c = r.u8();
        if (!r.ok()) return std::nullopt;
        if (c == 0) break;
        // Caps the address at 32 characters, so input without a terminator cannot grow it further.
        if (w.address.size() >= 32) return std::nullopt;
        w.address.push_back(static_cast<char>(c));
    }
    std::size_t i = 0;
    const std::string& a = w.address;
    // The '$' is optional: "$N41:0" and "N41:0" both give file 41, element 0.
    if (i < a.size() && a[i] == '$') ++i;
    if (i >= a.size() || a[i] != 'N') return std::nullopt;
    ++i;
    if (!parseNumber(a, i, w.file)) return std::nullopt;
    if (i >= a.size() || a[i] != ':') return std::nullopt;
    ++i;
    // The address must end after the element number, so "N7:0/3" is refused.
    if (!parseNumber(a, i, w.element) || i != a.size()) return std::nullopt;

    std::uint32_t type = 0, size = 0;
    if (!readTypeData(r, type, size)) return std::nullopt;
    std::size_t count = 0;
    if (type == 9) {  // array: element descriptor, then the elements
        std::size_t before = r.pos();
        std::uint32_t etype = 0, esize = 0;
        if (!readTypeData(r, etype, esize) || etype != 4 || esize != 2) return std::nullopt;
        std::size_t descriptor = r.pos() - before;
        // The array size includes the element descriptor. With size 21 and the one-byte descriptor
        // 0x42, 20 bytes remain, which makes 10 words.
        if (size < descriptor || (size - descriptor) % 2 != 0) return std::nullopt;
        count = (size - descriptor) / 2;
    } else if (type == 4 && size == 2) {
        count = 1;
    } else {
        return std::nullopt;
    }
    // The descriptor, the announced total and the bytes present must agree, so a write split over
    // several packets is refused. packetOffset is passed on unchecked.
    if (count == 0 || count != w.totalElements || r.left() != count * 2) return std::nullopt;
    for (std::size_t k = 0; k < count; ++k) w.words.push_back(static_cast<std::int16_t>(r.u16()));
    return w;
}

// The stored requester id already includes its length byte, so it can open the reply as it is.
// Command 0x0F is answered as 0x4F, and the transaction number goes back in the byte order it came
// in.
Bytes encodePcccReply(const PcccHeader& request, std::uint8_t status) {
    Bytes out = request.requester;
    putU8(out, static_cast<std::uint8_t>(request.command | 0x40));
    putU8(out, status);
    putU16(out, request.tns);
    return out;
}

}  // namespace talvek::devsim::wire
