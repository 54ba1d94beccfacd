// Golden bytes for the simulator's own decoders and encoders, and their refusal of bad input.
#include <gtest/gtest.h>

#include "devsim/wire.hpp"
#include "devsim_helpers.hpp"

using namespace talvek::devsim::wire;
using devsim_test::hex;

namespace {

// The large Forward Open of the ControlLogix capture, from the service byte on.
const char* kCaptureForwardOpen =
    "5b 02 20 06 24 01 0a 05 00 00 00 00 58 f0 d6 3f 41 2c 3d f3 45 43 50 21 01 00 00 00 40 42 0f 00 "
    "a2 0f 00 42 40 42 0f 00 a2 0f 00 42 a3 03 01 00 20 02 24 01";

TEST(DevsimWire, HeaderDecodeAndEncodeRoundTrip) {
    // Fields are little-endian: 18 00 is a length of 24, and 44 33 22 11 is session 0x11223344.
    Bytes frame = hex("6F 00 18 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00");
    auto h = decodeHeader(frame.data(), frame.size());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->command, 0x6F);
    EXPECT_EQ(h->length, 0x18);
    EXPECT_EQ(h->session, 0x11223344u);
    EXPECT_EQ(h->status, 0u);
    EXPECT_EQ(h->context[0], 0x01);
    // The body has the 0x18 bytes that the header announces, so the encoded header must equal the
    // original and the frame must be 24 + 24 = 48 bytes.
    Bytes body(0x18, 0xAB);
    Bytes out = encodeFrame(*h, body);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 24), frame);
    EXPECT_EQ(out.size(), 24u + 0x18);
    // One byte short of a header is refused, and so is a null pointer with length 0.
    EXPECT_FALSE(decodeHeader(frame.data(), 23));
    EXPECT_FALSE(decodeHeader(nullptr, 0));
}

TEST(DevsimWire, CommandDataOfDriveRead) {
    // Four bytes of interface handle, timeout 01 00 and item count 02 00 come first. Then each
    // item has a type, a length and its data: the null item is 00 00 00 00, and B2 00 08 00
    // announces the 8 bytes of the CIP request.
    Bytes data = hex("00 00 00 00 01 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09");
    auto cd = decodeCommandData(data.data(), data.size());
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->timeout, 1);
    ASSERT_EQ(cd->items.size(), 2u);
    EXPECT_EQ(cd->items[0].type, kItemNull);
    EXPECT_TRUE(cd->items[0].data.empty());
    EXPECT_EQ(cd->items[1].type, kItemUnconnectedData);
    EXPECT_EQ(cd->items[1].data, hex("0E 03 20 93 24 03 30 09"));
    // Encoding puts interface 0 and timeout 0 in front of the same items.
    EXPECT_EQ(encodeCommandData(cd->items),
              hex("00 00 00 00 00 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09"));
}

TEST(DevsimWire, CommandDataRejectsBadItemLayouts) {
    // The items have to fill the data exactly. In the second row the length says 9 while 8 bytes
    // remain; in the third, one byte is left after the single item.
    for (const char* bad : {
             "00 00 00 00 01 00",                                                        // no item count
             "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 09 00 0E 03 20 93 24 03 30 09",  // item runs past
             "00 00 00 00 01 00 01 00 00 00 00 00 FF",                                   // trailing byte
             "00 00 00 00 01 00 03 00 00 00 00 00",                                      // missing items
         }) {
        Bytes b = hex(bad);
        EXPECT_FALSE(decodeCommandData(b.data(), b.size())) << bad;
    }
}

TEST(DevsimWire, CipRequestAndReply) {
    // The path size counts 16-bit words: 04 takes the next 8 bytes as path, and what remains, 7D
    // 00, is the service data.
    auto req = decodeCip(hex("10 04 20 93 25 00 13 02 30 09 7D 00"));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->service, 0x10);
    EXPECT_EQ(req->path, hex("20 93 25 00 13 02 30 09"));
    EXPECT_EQ(req->data, hex("7D 00"));
    EXPECT_FALSE(decodeCip(hex("0E 04 20 93 25 00")));  // path shorter than its word count
    EXPECT_FALSE(decodeCip({}));
    // A reply is the service with bit 80 set, a reserved zero, the status, the number of extended
    // status words, those words and then the data. In the next check, 0x0100 therefore appears as
    // a count of 01 followed by 00 01.
    EXPECT_EQ(encodeCipReply(0x0E, 0, {}, hex("F4 01")), hex("8E 00 00 00 F4 01"));
    EXPECT_EQ(encodeCipReply(0x54, 0x01, {0x0100}, {}), hex("D4 00 01 01 00 01"));
}

TEST(DevsimWire, LogicalPaths) {
    // An empty optional means that the path must not yield that part, which is not the same as a
    // value of zero.
    struct Case {
        const char* path;
        std::optional<std::uint32_t> cls, inst, attr;
    };
    // The low two bits of a segment byte give the width of its value. 24 takes one byte, so 255 is
    // its largest instance; 25 takes a pad byte and two bytes, so 25 00 8A 01 is 0x018A = 394; 26
    // takes a pad byte and four, giving 0x10001.
    const Case cases[] = {
        {"20 93 24 03 30 09", 0x93, 3, 9},
        {"20 93 24 FF 30 09", 0x93, 255, 9},
        {"20 93 25 00 00 01 30 09", 0x93, 256, 9},
        {"20 93 25 00 8A 01 30 09", 0x93, 394, 9},
        {"20 6B 25 00 34 12", 0x6B, 0x1234, std::nullopt},
        {"20 06 24 01", 6, 1, std::nullopt},
        {"21 00 93 00 26 00 01 00 01 00", 0x93, 0x10001, std::nullopt},
    };
    for (const auto& c : cases) {
        auto lp = decodeLogicalPath(hex(c.path));
        ASSERT_TRUE(lp) << c.path;
        EXPECT_EQ(lp->classId, c.cls) << c.path;
        EXPECT_EQ(lp->instance, c.inst) << c.path;
        EXPECT_EQ(lp->attribute, c.attr) << c.path;
    }
    // In order: a segment without its value, a 16-bit value cut in half, the class given twice, a
    // symbolic name instead of a logical path, and a segment whose width bits are 3, which none of
    // the accepted forms use.
    for (const char* bad : {"20", "25 00 01", "20 93 20 94", "91 05 53 70 65 65 64 00", "23 01"})
        EXPECT_FALSE(decodeLogicalPath(hex(bad))) << bad;
}

TEST(DevsimWire, SymbolicPaths) {
    // The name has 5 letters, so a 00 pads the segment to an even length; the pad is not part of
    // the name.
    auto sp = decodeSymbolicPath(hex("91 05 53 70 65 65 64 00"));
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->joined(), "Speed");
    EXPECT_TRUE(sp->indexes.empty());

    // Six letters need no pad. The three indexes use the three widths: 28 02 is 2, 29 00 01 01 is
    // 0x101, and 2A 00 00 00 01 00 is 0x10000.
    sp = decodeSymbolicPath(hex("91 06 43 6F 75 6E 74 73 28 02 29 00 01 01 2A 00 00 00 01 00"));
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->joined(), "Counts");
    EXPECT_EQ(sp->indexes, (std::vector<std::uint32_t>{2, 0x101, 0x10000}));

    // Two name segments, of 12 letters and 1, are joined with a dot; the colon belongs to the
    // first name.
    sp = decodeSymbolicPath(hex("91 0C 50 72 6F 67 72 61 6D 3A 4D 61 69 6E 91 01 58 00"));
    ASSERT_TRUE(sp);
    EXPECT_EQ(sp->joined(), "Program:Main.X");

    // In order: the pad byte is missing, 6 letters are announced but 2 are there, an index comes
    // without a name, an index lacks its value, and a logical class stands where a name is needed.
    for (const char* bad : {"91 05 53 70 65 65 64", "91 06 53 70", "28 01", "91 01 41 00 28", "20 6B"})
        EXPECT_FALSE(decodeSymbolicPath(hex(bad))) << bad;
}

TEST(DevsimWire, ForwardOpenOfCapture) {
    auto req = decodeCip(hex(kCaptureForwardOpen));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->service, 0x5B);
    // True selects the large form, with 4-byte connection parameters instead of 2-byte ones. Read
    // as the small form, the path size would come from offset 35, which holds 0F: 15 words, or 30
    // bytes, where 10 remain.
    auto fo = decodeForwardOpen(req->data, true);
    ASSERT_TRUE(fo);
    EXPECT_EQ(fo->tick, 0x0A);
    EXPECT_EQ(fo->timeoutTicks, 0x05);
    EXPECT_EQ(fo->otId, 0u);
    EXPECT_EQ(fo->toId, 0x3FD6F058u);
    EXPECT_EQ(fo->serial, 0x2C41);
    EXPECT_EQ(fo->vendor, 0xF33D);
    EXPECT_EQ(fo->originatorSerial, 0x21504345u);
    EXPECT_EQ(fo->multiplier, 1);
    EXPECT_EQ(fo->otRpi, 1000000u);
    EXPECT_EQ(fo->otParams, 0x42000FA2u);
    // In the large form the size is the low 16 bits of the parameters: 0x42000FA2 gives 0x0FA2 =
    // 4002.
    EXPECT_EQ(fo->toSize(), 4002u);
    EXPECT_EQ(fo->trigger, 0xA3);
    EXPECT_EQ(fo->path, hex("01 00 20 02 24 01"));
    // The same bytes read as a small Forward Open do not line up.
    EXPECT_FALSE(decodeForwardOpen(req->data, false));
    // Without its last byte the path has 5 of the 6 bytes that its size of 3 words calls for.
    Bytes cut(req->data.begin(), req->data.end() - 1);
    EXPECT_FALSE(decodeForwardOpen(cut, true));
}

TEST(DevsimWire, SmallForwardOpenAndForwardClose) {
    auto fo = decodeForwardOpen(hex("0A 05 00 00 00 00 78 56 34 12 01 00 3D F3 0D 0C 0B 0A 01 00 00 00 "
                                    "40 42 0F 00 FC 43 40 42 0F 00 FC 43 A3 03 01 00 20 02 24 01"),
                                false);
    ASSERT_TRUE(fo);
    EXPECT_EQ(fo->toId, 0x12345678u);
    // In the small form the size is the low 9 bits: 0x43FC & 0x1FF = 0x1FC = 508.
    EXPECT_EQ(fo->toSize(), 508u);
    EXPECT_EQ(fo->path, hex("01 00 20 02 24 01"));

    // The path size of 3 words is followed by a reserved zero, which must not end up in the path.
    // The last check drops two path bytes, leaving 4 of 6.
    auto fc = decodeForwardClose(hex("0a 05 41 2c 3d f3 45 43 50 21 03 00 01 00 20 02 24 01"));
    ASSERT_TRUE(fc);
    EXPECT_EQ(fc->serial, 0x2C41);
    EXPECT_EQ(fc->vendor, 0xF33D);
    EXPECT_EQ(fc->originatorSerial, 0x21504345u);
    EXPECT_EQ(fc->path, hex("01 00 20 02 24 01"));
    EXPECT_FALSE(decodeForwardClose(hex("0a 05 41 2c 3d f3 45 43 50 21 03 00 01 00 20 02")));
}

TEST(DevsimWire, UnconnectedSend) {
    // Read Tag Fragmented "Speed" wrapped for backplane slot 0.
    auto us = decodeUnconnectedSend(hex("0A 05 10 00 52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00 01 00 01 00"));
    ASSERT_TRUE(us);
    // The length 10 00 takes 16 bytes as the message. Then 01 00 is the route size, 1 word, with
    // its reserved byte, and the final 01 00 is the route.
    EXPECT_EQ(us->message, hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00"));
    EXPECT_EQ(us->route, hex("01 00"));
    // An odd message length is followed by a pad byte.
    us = decodeUnconnectedSend(hex("0A 05 03 00 AA BB CC 00 01 00 01 00"));
    ASSERT_TRUE(us);
    // If the pad were not skipped, its 00 would be read as the route size and the route would come
    // out empty.
    EXPECT_EQ(us->message, hex("AA BB CC"));
    EXPECT_FALSE(decodeUnconnectedSend(hex("0A 05 10 00 52 04")));
}

// One captured-style block with the file number and words that it must decode to; `name` tells the
// blocks apart in failure messages.
struct PcccBlock {
    const char* name;
    const char* bytes;
    std::uint16_t file;
    std::vector<std::int16_t> words;
};

TEST(DevsimWire, AllDriverPcccBlocks) {
    // In prep1, 4E 34 32 3A 33 00 is the text N42:3 with its closing zero. The 03 in 99 09 03 42
    // counts the type byte 42 and one 2-byte word; with three words it is 1 + 3 x 2 = 07. Words
    // are little-endian, so EA 0B is 0x0BEA = 3050.
    const PcccBlock blocks[] = {
        {"prep1", "07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 34 32 3A 33 00 99 09 03 42 05 00", 42, {5}},
        {"prep2",
         "07 4D 00 31 55 8B 0A 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
         41,
         {0, 0, 0}},
        {"start1",
         "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
         41,
         {2, 0, 3050}},
        {"stop3",
         "07 4D 00 31 55 8C 00 0F 00 0A 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
         41,
         {0, 0, 3050}},
        {"dirRev",
         "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 20 00 00 00 20 03",
         41,
         {32, 0, 800}},
    };
    for (const auto& b : blocks) {
        Bytes block = hex(b.bytes);
        auto h = decodePcccHeader(block);
        ASSERT_TRUE(h) << b.name;
        // The first byte, 07, is the length of the requester id and counts itself, so the id is
        // the first 7 bytes.
        EXPECT_EQ(h->requester, Bytes(block.begin(), block.begin() + 7)) << b.name;
        EXPECT_EQ(h->command, 0x0F);
        EXPECT_EQ(h->function, 0x67);
        // Command and status take bytes 7 and 8, so the TNS is at 9 and 10, low byte first: 03 E9
        // in prep1 is 0xE903.
        EXPECT_EQ(h->tns, static_cast<std::uint16_t>(block[9] | block[10] << 8));
        auto w = decodePcccTypedWrite(h->body);
        ASSERT_TRUE(w) << b.name;
        EXPECT_EQ(w->file, b.file) << b.name;
        // The element is the number after the colon: 3 in N42:3, 0 in N41:0.
        EXPECT_EQ(w->element, b.file == 42 ? 3 : 0) << b.name;
        EXPECT_EQ(w->words, b.words) << b.name;
        // The reply echoes the requester id and TNS with the reply command bit.
        Bytes expected = Bytes(block.begin(), block.begin() + 7);
        // 4F is command 0F with reply bit 40 set, and the 00 after it is the status passed in.
        expected.insert(expected.end(), {0x4F, 0x00, block[9], block[10]});
        EXPECT_EQ(encodePcccReply(*h, 0), expected) << b.name;
    }
}

TEST(DevsimWire, PcccTypedWriteRefusesInconsistentBlocks) {
    const char* body = "00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B";
    // The unchanged body has to decode first; otherwise the refusals below could come from a fault
    // in the body they are derived from.
    ASSERT_TRUE(decodePcccTypedWrite(hex(body)));
    // The word count and the array size have to agree: 3 words need a size of 7, and 2 words one
    // of 5, so changing either alone is refused.
    for (const char* bad : {
             "00 00 02 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",  // count says 2 words
             "00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 05 42 02 00 00 00 EA 0B",  // array size too small
             "00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA",     // truncated data
             "00 00 03 00 00 24 42 33 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",     // not an N file
             "00 00 03 00 00 24 4E 34 31 3A 30",                                   // unterminated address
             "00 00 03 00 00 24 4E 34 31 30 00 99 09 07 42 02 00 00 00 EA 0B",     // no colon
             "00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 44 02 00 00 00 EA 0B",  // 4-byte elements
             "00 00",
         })
        EXPECT_FALSE(decodePcccTypedWrite(hex(bad))) << bad;
    // The length byte promises a 7-byte requester id, but the input ends after 6.
    EXPECT_FALSE(decodePcccHeader(hex("07 4D 00 31 55 8B")));
    EXPECT_FALSE(decodePcccHeader(hex("00 0F 00 01 00")));
}

}  // namespace
