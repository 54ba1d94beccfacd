// Golden bytes of the client's encoders and decoders, from captured traffic and the wire contract.
#include "plctag/codec.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plctag/libplctag.h"

using namespace talvek::plctag::codec;

namespace {

// Tokens split on white space, and a lone "|" is skipped, so it can mark field borders in the
// golden strings without adding a byte. Empty text gives an empty vector, which the
// malformed-input tests rely on.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) {
    if (tok == "|") continue;
    out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  }
  return out;
}

// Puts lo into the first four bytes of the sender context, low byte first, and leaves the rest
// zero: ctx(0x28480a22) gives 22 0a 48 28 00 00 00 00.
Context ctx(std::uint32_t lo) {
  Context c{};
  for (int i = 0; i < 4; ++i) c[i] = static_cast<std::uint8_t>(lo >> (8 * i));
  return c;
}

// The check inside is an EXPECT, so a reply that does not decode marks the test as failed but the
// caller still goes on with r. Use it only for replies that are well formed as CIP, whatever
// status they carry.
CipReply cip(const std::string& text) {
  Bytes b = hex(text);
  CipReply r;
  EXPECT_EQ(decodeCipReply(b.data(), b.size(), r), PLCTAG_STATUS_OK);
  return r;
}

}  // namespace

TEST(Codec, DriveParameterReadOverDirectUcmm) {
  Bytes request = hex("0E 03 20 93 24 03 30 09");
  // The encapsulation length 0x18 is 24: 16 bytes of interface handle, timeout, item count and two
  // item headers, then the 8 request bytes. The first item is the empty null address that
  // unconnected messages carry, the second (B2) holds the request.
  EXPECT_EQ(sendRRDataFrame(0x11223344, ctx(1), request),
            hex("6F 00 18 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00 01 00 02 00 "
                "00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09"));

  Bytes reply =
      hex("6F 00 16 00 44 33 22 11 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00 01 00 02 00 "
          "00 00 00 00 B2 00 06 00 8E 00 00 00 F4 01");
  EncapHeader h;
  ASSERT_TRUE(decodeHeader(reply.data(), reply.size(), h));
  EXPECT_EQ(h.command, kSendRRData);
  // The length field counts what follows the 24-byte header, here 0x16 = 22 bytes: the same 16
  // bytes of framing and a 6-byte CIP reply.
  EXPECT_EQ(h.length, reply.size() - kHeaderSize);
  EXPECT_EQ(h.session, 0x11223344u);
  Bytes body;
  ASSERT_EQ(decodeRRDataBody(reply.data() + kHeaderSize, h.length, body), PLCTAG_STATUS_OK);
  EXPECT_EQ(body, hex("8E 00 00 00 F4 01"));
  CipReply r = cip("8E 00 00 00 F4 01");
  // A CIP reply repeats the request's service with the top bit set, so 0x0E comes back as 0x8E.
  // The data F4 01 is 500 in little-endian order.
  EXPECT_EQ(r.service, 0x8E);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.data, hex("F4 01"));
}

TEST(Codec, RegisterSessionAsCaptured) {
  // No session exists yet, so the session field is 0 and the target's answer supplies it. The
  // 4-byte body is protocol version 1 and option flags 0; the unregister frame below has no body,
  // hence length 0.
  EXPECT_EQ(registerSessionFrame(Context{}),
            hex("65 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00"));
  EXPECT_EQ(unregisterSessionFrame(0x11223344, Context{}),
            hex("66 00 00 00 44 33 22 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(Codec, LargeForwardOpenForControlLogixAsCaptured) {
  Bytes route;
  ASSERT_EQ(encodeRoutePath("1,0", route), PLCTAG_STATUS_OK);
  ForwardOpenRequest req;
  // The two ids, the serial and the context are fixed to the captured values because they appear
  // in the golden bytes; 0x3fd6f058 shows up as 58 f0 d6 3f.
  req.toId = 0x3fd6f058;
  req.serial = 0x2c41;
  req.connPath = connectionPath(route);
  // The large form (service 5b) has 32-bit connection parameters with the size in the low 16 bits:
  // a2 0f 00 42 carries 0x0fa2 = 4002 bytes. The path length 03 counts 16-bit words, so it covers
  // the six bytes 01 00 20 02 24 01.
  EXPECT_EQ(sendRRDataFrame(0x74ec2a11, ctx(0x28480a22), forwardOpen(req, true)),
            hex("6f 00 44 00 11 2a ec 74 00 00 00 00 22 0a 48 28 00 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00 00 "
                "00 00 00 b2 00 34 00 5b 02 20 06 24 01 0a 05 00 00 00 00 58 f0 d6 3f 41 2c 3d f3 45 43 50 21 01 00 "
                "00 00 40 42 0f 00 a2 0f 00 42 40 42 0f 00 a2 0f 00 42 a3 03 01 00 20 02 24 01"));
}

TEST(Codec, LargeForwardOpenForMicro800AsCaptured) {
  ForwardOpenRequest req;
  req.toId = 0x7319add6;
  req.serial = 0x3a06;
  // Without a route the path is just 20 02 24 01, two words. That makes the request two bytes
  // shorter than the routed one, so the item length falls from 0x34 to 0x32 and the frame length
  // from 0x44 to 0x42.
  req.connPath = connectionPath({});
  EXPECT_EQ(sendRRDataFrame(0x46ec6de2, ctx(0x10c00e6d), forwardOpen(req, true)),
            hex("6f 00 42 00 e2 6d ec 46 00 00 00 00 6d 0e c0 10 00 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00 00 "
                "00 00 00 b2 00 32 00 5b 02 20 06 24 01 0a 05 00 00 00 00 d6 ad 19 73 06 3a 3d f3 45 43 50 21 01 00 "
                "00 00 40 42 0f 00 a2 0f 00 42 40 42 0f 00 a2 0f 00 42 a3 02 20 02 24 01"));
}

TEST(Codec, SmallForwardOpenCarries508Bytes) {
  ForwardOpenRequest req;
  req.toId = 0x11223344;
  req.serial = 0x0102;
  req.size = kSmallConnectionSize;
  req.connPath = connectionPath({0x01, 0x00});
  // The small form (service 54) packs the parameters into 16 bits and leaves nine of them for the
  // size: FC 43 is 0x43FC, and 0x43FC & 0x1FF = 508. A larger size would run into the flag bits
  // above it.
  EXPECT_EQ(forwardOpen(req, false),
            hex("54 02 20 06 24 01 | 0A 05 | 00 00 00 00 | 44 33 22 11 | 02 01 | 3D F3 | 45 43 50 21 | 01 00 00 00 | "
                "40 42 0F 00 | FC 43 | 40 42 0F 00 | FC 43 | A3 | 03 | 01 00 20 02 24 01"));
}

TEST(Codec, ConnectedReadOfSpeedAsCaptured) {
  Bytes ioi;
  ASSERT_EQ(encodeTagName("Speed", ioi), PLCTAG_STATUS_OK);
  Bytes request = readTagFragmented(ioi, 1, 0);
  // "Speed" has five letters, so a 00 pads the segment to an even length; its 8 bytes give the
  // word count 04. The element count (01 00) and the 32-bit byte offset (0) follow the path.
  EXPECT_EQ(request, hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00"));
  // Connected messages name the connection in the A1 item and put a 16-bit sequence number before
  // the CIP bytes in the B1 item. The B1 length 0x12 is therefore 18: 2 for the sequence and 16
  // for the request.
  EXPECT_EQ(sendUnitDataFrame(0x74ec2a11, Context{}, 0x6e05a603, 2, request),
            hex("70 00 26 00 11 2a ec 74 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00 a1 "
                "00 04 00 03 a6 05 6e b1 00 12 00 02 00 52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00"));
}

TEST(Codec, ForwardCloseAsCapturedWithZeroInterfaceHandle) {
  // libplctag leaves stale bytes in the interface handle; ours is 0.
  Bytes route{0x01, 0x00};
  // A close finds its connection by the serial, vendor and originator serial sent in the open, so
  // 41 2c 3d f3 45 43 50 21 must match the open's bytes. Unlike the open, it has a reserved 00
  // between path length and path.
  EXPECT_EQ(sendRRDataFrame(0x74ec2a11, ctx(0x28480a23), forwardClose(0x2c41, connectionPath(route))),
            hex("6f 00 28 00 11 2a ec 74 00 00 00 00 23 0a 48 28 00 00 00 00 00 00 00 00 00 00 00 00 01 00 02 00 00 "
                "00 00 00 b2 00 18 00 4e 02 20 06 24 01 0a 05 41 2c 3d f3 45 43 50 21 03 00 01 00 20 02 24 01"));
  EXPECT_EQ(forwardClose(0x3a06, connectionPath({})),
            hex("4e 02 20 06 24 01 0a 05 06 3a 3d f3 45 43 50 21 02 00 20 02 24 01"));
}

TEST(Codec, ForwardOpenReplies) {
  ForwardOpenReply fo;
  ASSERT_EQ(decodeForwardOpenReply(cip("D4 00 00 00 | 78 56 34 12 | 44 33 22 11 | 41 2C | 3D F3 | 45 43 50 21 | "
                                       "40 42 0F 00 | 40 42 0F 00 | 00 00"),
                                   fo),
            PLCTAG_STATUS_OK);
  // The target picks this id and the originator picks toId. Connected requests must carry the
  // first, and replies come back under the second, so swapping them would break the connection.
  EXPECT_EQ(fo.otoId, 0x12345678u);
  EXPECT_EQ(fo.toId, 0x11223344u);
  EXPECT_EQ(fo.serial, 0x2c41);

  // Bytes 4 and 5 of most rows are the extended status, low byte first: 13 01 is 0x0113. An
  // unlisted one such as 0x0115 falls back to PLCTAG_ERR_REMOTE_ERR. The bad-data rows are a
  // success reply too short for its fields and a success reply to another service.
  struct Case {
    const char* reply;
    int status;
  } cases[] = {
      {"D4 00 01 01 00 01", PLCTAG_ERR_DUPLICATE}, {"D4 00 01 01 13 01", PLCTAG_ERR_NO_RESOURCES},
      {"D4 00 01 01 07 01", PLCTAG_ERR_NOT_FOUND}, {"D4 00 01 01 03 02", PLCTAG_ERR_TIMEOUT},
      {"D4 00 01 01 04 02", PLCTAG_ERR_TIMEOUT},   {"D4 00 01 01 15 01", PLCTAG_ERR_REMOTE_ERR},
      {"DB 00 08 00", PLCTAG_ERR_REMOTE_ERR},      {"D4 00 00 00 01 02 03", PLCTAG_ERR_BAD_DATA},
      {"8E 00 00 00", PLCTAG_ERR_BAD_DATA},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeForwardOpenReply(cip(c.reply), fo), c.status) << c.reply;
  // These two answers mean the target cannot do the large form: service not supported (08), or
  // extended status 0x0109 for the size. Having no connection left (0x0113) must not count, since
  // a smaller open would not cure that.
  EXPECT_TRUE(largeOpenUnsupported(cip("DB 00 08 00")));
  EXPECT_TRUE(largeOpenUnsupported(cip("DB 00 01 01 09 01")));
  EXPECT_FALSE(largeOpenUnsupported(cip("DB 00 01 01 13 01")));
}

TEST(Codec, TagNameEncoding) {
  // Indexes take the smallest element segment that fits: 28 with one byte for 3, 29 00 with two
  // for 300 (2C 01), 2A 00 with four for 70000 (70 11 01 00). A dot starts a new name segment, but
  // the colon in Program:Main does not.
  struct Case {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"Speed", "91 05 53 70 65 65 64 00"},
      {"Ab", "91 02 41 62"},
      {"Arr[3]", "91 03 41 72 72 00 28 03"},
      {"A[300]", "91 01 41 00 29 00 2C 01"},
      {"A[70000]", "91 01 41 00 2A 00 70 11 01 00"},
      {"A[1,2]", "91 01 41 00 28 01 28 02"},
      {"Program:Main.X", "91 0C 50 72 6F 67 72 61 6D 3A 4D 61 69 6E 91 01 58 00"},
      {"S.M[2].V", "91 01 53 00 91 01 4D 00 28 02 91 01 56 00"},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_EQ(encodeTagName(c.name, out), PLCTAG_STATUS_OK) << c.name;
    EXPECT_EQ(out, hex(c.bytes)) << c.name;
  }
  // Only the sign is checked, as errors are negative and these inputs need not share one code.
  // They cover empty names and indexes, unbalanced brackets, text after an index, and an index too
  // large for 32 bits.
  for (const char* bad : {"", ".", "A.", "A..B", "A[", "A[x]", "A]", "A[1]B", "A[]", "A[99999999999]"}) {
    Bytes out;
    EXPECT_LT(encodeTagName(bad, out), 0) << bad;
  }
  Bytes out;
  // The segment stores the name length in one byte, so 255 characters is the longest name part and
  // 256 must be refused, not wrapped to 0.
  EXPECT_EQ(encodeTagName(std::string(256, 'a'), out), PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(encodeTagName(std::string(255, 'a'), out), PLCTAG_STATUS_OK);
}

TEST(Codec, RoutePaths) {
  Bytes out;
  EXPECT_EQ(encodeRoutePath("1,0", out), PLCTAG_STATUS_OK);
  EXPECT_EQ(out, hex("01 00"));
  // An empty route is valid and means the target itself. out still holds 01 00 from the call
  // above, so the check that follows also proves that the encoder clears it.
  EXPECT_EQ(encodeRoutePath("", out), PLCTAG_STATUS_OK);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(encodeRoutePath("1, 2, 2, 10", out), PLCTAG_STATUS_OK);
  EXPECT_EQ(out, hex("01 02 02 0A"));
  // A route is made of port and link pairs with one byte for each number. Hence a lone port, an
  // empty link, 256, letters and a negative number are all refused.
  for (const char* bad : {"1", "1,", "1,256", "a,b", "1,-1"})
    EXPECT_EQ(encodeRoutePath(bad, out), PLCTAG_ERR_BAD_PARAM);
}

TEST(Codec, UnconnectedSendWrapsAndPads) {
  // The wrapper holds the embedded request's length (08 00), the request, the route length in
  // words, a reserved 00 and the route.
  EXPECT_EQ(unconnectedSend(hex("0E 03 20 93 24 03 30 09"), hex("01 00")),
            hex("52 02 20 06 24 01 0A 05 08 00 0E 03 20 93 24 03 30 09 01 00 01 00"));
  // An odd request gets one 00 after it so that the route starts on an even offset. The length
  // field still says 3, because the pad does not belong to the request.
  EXPECT_EQ(unconnectedSend(hex("01 02 03"), hex("01 00")),
            hex("52 02 20 06 24 01 0A 05 03 00 01 02 03 00 01 00 01 00"));
}

TEST(Codec, DirectoryRequestsAndEntries) {
  // The start instance fits a 16-bit segment (25 00) up to 0xFFFF, giving a path of 3 words.
  // 0x12345 needs the 32-bit segment (26 00), and the path grows to 4 words.
  EXPECT_EQ(listTags(0), hex("55 03 20 6B 25 00 00 00 04 00 02 00 07 00 08 00 01 00"));
  EXPECT_EQ(listTags(0x1235), hex("55 03 20 6B 25 00 35 12 04 00 02 00 07 00 08 00 01 00"));
  EXPECT_EQ(listTags(0x12345), hex("55 04 20 6B 26 00 45 23 01 00 04 00 02 00 07 00 08 00 01 00"));

  // One entry is a 4-byte instance id, 2-byte type, 2-byte size, three 4-byte dimensions, a 2-byte
  // name length and the name: 22 bytes plus 5 for "Speed".
  Bytes entry = hex("34 12 00 00 CA 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 05 00 53 70 65 65 64");
  std::uint32_t last = 0;
  std::size_t n = 0;
  ASSERT_EQ(lastInstanceId(entry.data(), entry.size(), last, n), PLCTAG_STATUS_OK);
  EXPECT_EQ(last, 0x1234u);
  EXPECT_EQ(n, 1u);
  Bytes two = entry;
  Bytes second = entry;
  // Only the low id byte differs, so the second entry is instance 0x1240. The decoder must walk
  // over the first entry by its own name length to find it.
  second[0] = 0x40;
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_EQ(lastInstanceId(two.data(), two.size(), last, n), PLCTAG_STATUS_OK);
  EXPECT_EQ(last, 0x1240u);
  EXPECT_EQ(n, 2u);
  // The cuts fall inside the id, inside the name length, right before the name, and one byte short
  // of its end. Each must fail, so a damaged page is never taken as a complete one.
  for (std::size_t cut : {1u, 21u, 22u, 26u}) {
    EXPECT_EQ(lastInstanceId(entry.data(), cut, last, n), PLCTAG_ERR_BAD_DATA) << cut;
  }
}

TEST(Codec, ReadTagReplies) {
  CipReply r = cip("D2 00 00 00 CA 00 00 00 F4 41");
  Bytes type;
  std::size_t at = 0;
  ASSERT_EQ(splitReadData(r.data, type, at), PLCTAG_STATUS_OK);
  EXPECT_EQ(type, hex("CA 00"));
  EXPECT_EQ(at, 2u);
  // Structures have a 4-byte type, A0 02 and a 16-bit handle, where atomic types have two bytes;
  // at tells where the value starts. Status 6 means more data follows, and the bytes already sent
  // must still split normally.
  r = cip("D2 00 06 00 A0 02 34 12 01 02 03");
  ASSERT_EQ(splitReadData(r.data, type, at), PLCTAG_STATUS_OK);
  EXPECT_EQ(r.status, 6);
  EXPECT_EQ(type, hex("A0 02 34 12"));
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(splitReadData(hex("A0 02 34"), type, at), PLCTAG_ERR_BAD_DATA);
  EXPECT_EQ(splitReadData(hex("C4"), type, at), PLCTAG_ERR_BAD_DATA);
  EXPECT_EQ(writeTag(hex("91 01 41 00"), hex("C4 00"), 1, hex("01 00 00 00")),
            hex("4D 02 91 01 41 00 C4 00 01 00 01 00 00 00"));
}

TEST(Codec, CipRepliesWithExtendedStatus) {
  CipReply r = cip("CE 00 01 02 07 01 34 12 AA");
  EXPECT_EQ(r.status, 1);
  // The fourth reply byte counts 16-bit words: 02 covers 07 01 34 12, so the data starts at AA.
  // The connection counts as lost because of 0x0107; the same service with 0x0113 does not.
  EXPECT_EQ(r.ext, (std::vector<std::uint16_t>{0x0107, 0x1234}));
  EXPECT_EQ(r.data, hex("AA"));
  EXPECT_TRUE(connectionDead(r));
  EXPECT_FALSE(connectionDead(cip("CE 00 01 01 13 01")));
  // Four bytes are the least a reply can have. The last two rows promise one and two extended
  // words but end a byte or two early.
  for (const char* bad : {"", "8E", "8E 00 00", "8E 00 00 01 00", "8E 00 00 02 00 00"}) {
    Bytes b = hex(bad);
    EXPECT_EQ(decodeCipReply(b.data(), b.size(), r), PLCTAG_ERR_BAD_DATA) << bad;
  }
}

TEST(Codec, MalformedCpfBodies) {
  Bytes cipOut;
  std::uint32_t id = 0;
  std::uint16_t seq = 0;
  for (const char* bad : {
           "",                                                    // nothing
           "00 00 00 00 01 00",                                   // no item count
           "00 00 00 00 01 00 02 00 00 00 00 00",                 // second item missing
           "00 00 00 00 01 00 02 00 00 00 00 00 B2 00 09 00 8E",  // item longer than the body
           "00 00 00 00 01 00 01 00 00 00 00 00",                 // no data item
       }) {
    Bytes b = hex(bad);
    EXPECT_EQ(decodeRRDataBody(b.data(), b.size(), cipOut), PLCTAG_ERR_BAD_DATA) << bad;
    EXPECT_EQ(decodeUnitDataBody(b.data(), b.size(), id, seq, cipOut), PLCTAG_ERR_BAD_DATA) << bad;
  }
  // The address item yields the connection id. The B1 item is 6 bytes long: the sequence number 7
  // and four CIP bytes, which come out without the sequence.
  Bytes unit = hex("00 00 00 00 00 00 02 00 A1 00 04 00 44 33 22 11 B1 00 06 00 07 00 D2 00 00 00");
  ASSERT_EQ(decodeUnitDataBody(unit.data(), unit.size(), id, seq, cipOut), PLCTAG_STATUS_OK);
  EXPECT_EQ(id, 0x11223344u);
  EXPECT_EQ(seq, 7);
  EXPECT_EQ(cipOut, hex("D2 00 00 00"));
  Bytes shortAddress = hex("00 00 00 00 00 00 02 00 A1 00 02 00 44 33 B1 00 02 00 07 00");
  EXPECT_EQ(decodeUnitDataBody(shortAddress.data(), shortAddress.size(), id, seq, cipOut), PLCTAG_ERR_BAD_DATA);
  EncapHeader h;
  EXPECT_FALSE(decodeHeader(unit.data(), 23, h));
}

TEST(Codec, LogixGeneralStatuses) {
  struct Case {
    std::uint8_t status;
    int result;
  } cases[] = {{0x00, PLCTAG_STATUS_OK},          {0x06, PLCTAG_STATUS_OK},       {0x02, PLCTAG_ERR_NO_RESOURCES},
               {0x03, PLCTAG_ERR_BAD_PARAM},      {0x04, PLCTAG_ERR_NOT_FOUND},   {0x05, PLCTAG_ERR_BAD_PARAM},
               {0x07, PLCTAG_ERR_BAD_CONNECTION}, {0x08, PLCTAG_ERR_UNSUPPORTED}, {0x0E, PLCTAG_ERR_NOT_ALLOWED},
               {0x0F, PLCTAG_ERR_NOT_ALLOWED},    {0x13, PLCTAG_ERR_TOO_SMALL},   {0x14, PLCTAG_ERR_UNSUPPORTED},
               {0x15, PLCTAG_ERR_TOO_LARGE},      {0x16, PLCTAG_ERR_NOT_FOUND},   {0x1E, PLCTAG_ERR_PARTIAL},
               {0x20, PLCTAG_ERR_BAD_PARAM},      {0xFF, PLCTAG_ERR_REMOTE_ERR}};
  // The status is printed as an int, since a uint8_t would stream as a character.
  for (const auto& c : cases) EXPECT_EQ(logixStatus(c.status), c.result) << int(c.status);
}

TEST(Codec, Attributes) {
  Attributes a;
  ASSERT_EQ(parseAttributes("protocol=ab-eip&gateway=10.0.0.5&plc=micro800&use_connected_msg=0&name=@raw", a),
            PLCTAG_STATUS_OK);
  EXPECT_EQ(a.host, "10.0.0.5");
  // The string names no port, so this is the default for EtherNet/IP. An absent path likewise
  // leaves the route empty.
  EXPECT_EQ(a.port, 44818);
  EXPECT_TRUE(a.route.empty());
  EXPECT_EQ(a.plc, Plc::Micro800);
  EXPECT_FALSE(a.connected);
  EXPECT_EQ(a.name, "@raw");

  ASSERT_EQ(parseAttributes("protocol=ab-eip&gateway=127.0.0.1:2222&path=1,0&plc=controllogix&elem_count=1&"
                            "name=Program:Main.Value=3",
                            a),
            PLCTAG_STATUS_OK);
  EXPECT_EQ(a.port, 2222);
  EXPECT_EQ(a.route, (Bytes{1, 0}));
  EXPECT_EQ(a.plc, Plc::ControlLogix);
  // Connected messaging is the default: this string does not set use_connected_msg, while the
  // first one turned it off.
  EXPECT_TRUE(a.connected);
  EXPECT_EQ(a.elemCount, 1);
  // Only the first '=' splits key from value, so a name may contain further ones.
  EXPECT_EQ(a.name, "Program:Main.Value=3");

  struct Case {
    const char* attrs;
    int status;
  } cases[] = {
      {"protocol=ab-eip&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4&plc=controllogix", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4&plc=plc5&name=A", PLCTAG_ERR_BAD_DEVICE},
      {"protocol=ab-eip&gateway=1.2.3.4&name=A", PLCTAG_ERR_BAD_DEVICE},
      {"protocol=modbus-tcp&gateway=1.2.3.4&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"gateway=1.2.3.4&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4:0&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4:65536&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=:44818&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4&path=1&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4&plc=controllogix&elem_count=0&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway=1.2.3.4&plc=controllogix&use_connected_msg=2&name=A", PLCTAG_ERR_BAD_PARAM},
      {"protocol=ab-eip&gateway&plc=controllogix&name=A", PLCTAG_ERR_BAD_PARAM},
      {"", PLCTAG_ERR_BAD_PARAM},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAttributes(c.attrs, a), c.status) << c.attrs;
}

TEST(Codec, ErrorTexts) {
  EXPECT_STREQ(plc_tag_decode_error(PLCTAG_ERR_TIMEOUT), "PLCTAG_ERR_TIMEOUT");
  EXPECT_STREQ(plc_tag_decode_error(PLCTAG_STATUS_OK), "PLCTAG_STATUS_OK");
  EXPECT_STREQ(plc_tag_decode_error(PLCTAG_STATUS_PENDING), "PLCTAG_STATUS_PENDING");
  EXPECT_STREQ(plc_tag_decode_error(-39), "PLCTAG_ERR_BUSY");
  EXPECT_STREQ(plc_tag_decode_error(-6), "PLCTAG_ERR_BAD_GATEWAY");
  // -40 and 2 lie just beyond known codes. Codes without a name give a fixed text, not a null
  // pointer.
  EXPECT_STREQ(plc_tag_decode_error(-40), "Unknown error.");
  EXPECT_STREQ(plc_tag_decode_error(2), "Unknown error.");
}
