// The client against a loopback EtherNet/IP target: drive raw requests, controller tags, faults and timeouts.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <sstream>

#include "plctag/TagDirectory.h"
#include "eip_peer.h"
#include "plctag/libplctag.h"
#include "plctag/session.h"

using namespace plctag_test;
using Clock = std::chrono::steady_clock;

namespace {

// Splits on whitespace and parses each token in base 16, so "F4 01" gives {0xF4, 0x01}. A token
// that does not begin with a hex digit makes stoul throw, and one above FF keeps its low byte
// only.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// A PowerFlex-like target: parameters of class 0x93 and Execute PCCC.
struct DriveModel {
  // Both tests and peer work on this one map: the model is handed over with std::ref, so a write
  // through the wire shows up in drive.params. A number that is not a key here is answered as
  // unknown.
  std::map<int, std::uint16_t> params{{3, 500}, {7, 0}, {394, 0}, {531, 0}};
  // Takes a bare CIP request: service, path length in 16-bit words, path, data. The answer starts
  // with the service plus 0x80, a zero, the general status and the count of extra status words.
  Bytes operator()(const Bytes& req) {
    std::uint8_t service = req[0];
    if (service == 0x4B) {
      // The six bytes skipped are the service, the path length and a two-word path. The block must
      // hold at least 11 bytes, because indexes up to 10 are read below.
      Bytes block(req.begin() + 6, req.end());
      Bytes reply{0xCB, 0, 0, 0};
      // The first seven bytes identify the requester and are echoed. Bytes 9 and 10 are the
      // transaction number, which lets the caller match the answer: a block with 0F 00 03 E9 at
      // index 7 gets 4F 00 03 E9 back.
      reply.insert(reply.end(), block.begin(), block.begin() + 7);
      reply.push_back(0x4F);
      reply.push_back(0x00);
      reply.push_back(block[9]);
      reply.push_back(block[10]);
      return reply;
    }
    // Segment 0x24 has a one-byte instance right behind it, otherwise the instance is 16 bits wide
    // after a pad byte. So 25 00 13 02 puts the low byte at index 6 and gives 0x0213 = 531.
    int number = req[4] == 0x24 ? req[5] : rd16(req, 6);
    // Data begins after the two leading bytes and the path. With a path of 4 words that is 2 + 2 *
    // 4 = 10, where 7D 00 sits in the write of parameter 531.
    std::size_t data = 2 + 2 * static_cast<std::size_t>(req[1]);
    // This comes before the service is looked at, so an unknown parameter yields status 0x05 even
    // with an unsupported service. It also keeps params[number] below from inserting new entries.
    if (!params.count(number)) return {static_cast<std::uint8_t>(service | 0x80), 0, 0x05, 0};
    if (service == 0x0E) {
      Bytes reply{0x8E, 0, 0, 0};
      wr16(reply, params[number]);
      return reply;
    }
    if (service == 0x10) {
      params[number] = rd16(req, data);
      return {0x90, 0, 0, 0};
    }
    return {static_cast<std::uint8_t>(service | 0x80), 0, 0x08, 0};
  }
};

// No path and no connected messaging, which makes requests travel directly in SendRRData. With the
// name @raw the tag's buffer holds the CIP request itself.
std::string driveAttrs(const EipPeer& peer) {
  return "protocol=ab-eip&gateway=" + peer.gateway() + "&plc=micro800&use_connected_msg=0&name=@raw";
}

// Path 1,0 is backplane port 1, slot 0. The @tags listing is created without elem_count, so
// callers pass false for it.
std::string tagAttrs(const EipPeer& peer, const std::string& name, bool elemCount = true) {
  return "protocol=ab-eip&gateway=" + peer.gateway() + "&path=1,0&plc=controllogix" +
         (elemCount ? "&elem_count=1" : "") + "&name=" + name;
}

// AB525's exchange: size, bytes, write, then the reply bytes.
int rawExchange(std::int32_t h, const Bytes& request, Bytes& reply) {
  // Setting the size returns the previous size on success, so a negative result is the failure and
  // a positive one is normal from the second exchange on.
  if (plc_tag_set_size(h, static_cast<int>(request.size())) < 0) return PLCTAG_ERR_BAD_PARAM;
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (plc_tag_set_uint8(h, static_cast<int>(i), request[i]) != 0) return PLCTAG_ERR_BAD_PARAM;
  }
  // For a raw tag the write is the whole round trip: it sends the buffer and leaves the reply in
  // its place. The size therefore has to be asked again afterwards, and on failure the caller's
  // reply stays as it was.
  int rc = plc_tag_write(h, 1000);
  if (rc != PLCTAG_STATUS_OK) return rc;
  reply.clear();
  int size = plc_tag_get_size(h);
  for (int i = 0; i < size; ++i) reply.push_back(plc_tag_get_uint8(h, i));
  return PLCTAG_STATUS_OK;
}

// Polls for what the peer's thread records; the limit only ends a broken run.
template <typename F>
bool eventually(F f) {
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Built on first use and shared by the tests that only need "Speed". It is never deleted, so peers
// holding a reference to it cannot outlive it; a test that writes or adds tags uses its own
// LogixModel.
LogixModel& controller() {
  static LogixModel* m = [] {
    auto* model = new LogixModel();
    // Copies the float's bytes in host order. On a little-endian host 30.5 becomes 00 00 F4 41,
    // the order CIP uses on the wire.
    auto f32 = [](float f) {
      Bytes b(4);
      std::memcpy(b.data(), &f, 4);
      return b;
    };
    model->add(0x10, "Speed", 0x00CA, f32(30.5f));
    return model;
  }();
  return *m;
}

}  // namespace

TEST(DriveRawTag, ParameterReadAndWriteGoStraightIntoSendRRData) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0) << plc_tag_decode_error(h);
  // A new raw tag has an empty buffer, since there is no controller value whose size it could
  // take.
  EXPECT_EQ(plc_tag_get_size(h), 0);

  Bytes reply;
  ASSERT_EQ(rawExchange(h, hex("0E 03 20 93 24 03 30 09"), reply), PLCTAG_STATUS_OK);
  // Parameter 3 starts at 500 = 0x01F4, so the value follows the four status bytes as F4 01.
  EXPECT_EQ(reply, hex("8E 00 00 00 F4 01"));
  ASSERT_EQ(rawExchange(h, hex("10 04 20 93 25 00 13 02 30 09 7D 00"), reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("90 00 00 00"));
  // Looks at the model itself, which proves that the write arrived and was not just acknowledged.
  // 0x007D is 125.
  EXPECT_EQ(drive.params[531], 125);
  ASSERT_EQ(rawExchange(h, hex("0E 04 20 93 25 00 13 02 30 09"), reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("8E 00 00 00 7D 00"));

  // Direct UCMM: no Forward Open, no Unconnected Send wrapper.
  EXPECT_EQ(peer.largeOpens + peer.smallOpens, 0);
  auto frames = peer.frames();
  // One RegisterSession and three SendRRData frames; anything more would mean the client sent
  // requests of its own.
  ASSERT_EQ(frames.size(), 4u);
  Bytes first = frames[1];
  // Command 0x006F with length 0x18 = 24: 16 bytes of interface handle, timeout and item headers
  // plus the 8-byte request. The encapsulation header is another 24 bytes, which is why the body
  // starts at index 24.
  EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), hex("6F 00 18 00"));
  EXPECT_EQ(Bytes(first.begin() + 24, first.end()),
            hex("00 00 00 00 01 00 02 00 00 00 00 00 B2 00 08 00 0E 03 20 93 24 03 30 09"));
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
  EXPECT_TRUE(eventually([&] { return peer.unregisters == 1; }));
}

// Some targets refuse a RegisterSession whose sender context is not zero; every session sends zero,
// also the one built again after the target restarted.
TEST(DriveRawTag, RegisterSessionCarriesAZeroSenderContext) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0) << plc_tag_decode_error(h);
  Bytes reply;
  ASSERT_EQ(rawExchange(h, hex("0E 03 20 93 24 03 30 09"), reply), PLCTAG_STATUS_OK);
  peer.restart();
  // An exchange after the restart may fail while the client finds out that its socket is dead. The
  // loop accepts that and stops at the first success, or after 20 attempts.
  for (int i = 0; i < 20 && rawExchange(h, hex("0E 03 20 93 24 03 30 09"), reply) != PLCTAG_STATUS_OK; ++i) {}
  EXPECT_EQ(reply, hex("8E 00 00 00 F4 01"));
  int registers = 0;
  for (const auto& f : peer.frames()) {
    ASSERT_GE(f.size(), 24u);
    // Command 0x0065 is RegisterSession; the other frames may carry what they like in their sender
    // context.
    if (rd16(f, 0) != 0x0065) continue;
    ++registers;
    // The sender context takes bytes 12 to 19 of the header, after command, length, session handle
    // and status.
    EXPECT_EQ(Bytes(f.begin() + 12, f.begin() + 20), Bytes(8, 0)) << "RegisterSession " << registers;
  }
  // One from creating the tag and one from the rebuild, so the zero context has been checked on
  // both.
  EXPECT_EQ(registers, 2);
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
}

TEST(DriveRawTag, CipErrorsComeBackAsReplyBytesWithWriteStatusOk) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0);
  Bytes reply;
  // Instance 0x63 is 99, which the drive model does not have. The exchange itself still succeeds,
  // because for a raw tag the CIP status is part of the data and is left to the caller.
  ASSERT_EQ(rawExchange(h, hex("0E 03 20 93 24 63 30 09"), reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("8E 00 05 00"));
  EXPECT_EQ(plc_tag_status(h), PLCTAG_STATUS_OK);
  // A raw tag has no value to fetch, so reading is refused; exchanges go through the write call.
  EXPECT_EQ(plc_tag_read(h, 1000), PLCTAG_ERR_UNSUPPORTED);
  plc_tag_destroy(h);
}

TEST(DriveRawTag, ElevenPcccBlocksAcceptedInOrder) {
  const char* blocks[] = {
      "07 4D 00 31 55 8B 09 0F 00 03 E9 67 00 00 01 00 00 24 4E 34 32 3A 33 00 99 09 03 42 05 00",
      "07 4D 00 31 55 8B 0A 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
      "07 4D 00 31 55 8B 0B 0F 00 04 E9 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 00 00",
      "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
      "07 4D 00 31 55 8B 0C 0F 00 06 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 02 00 00 00 EA 0B",
      "07 4D 00 31 55 8B 0D 0F 00 07 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
      "07 4D 00 31 55 8B 0E 0F 00 08 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
      "07 4D 00 31 55 8B 0F 0F 00 09 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 09 00 00 00 EA 0B",
      "07 4D 00 31 55 8C 00 0F 00 0A 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 00 00 00 00 EA 0B",
      "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 10 00 00 00 20 03",
      "07 4D 00 31 55 8B 0B 0F 00 05 91 67 00 00 03 00 00 24 4E 34 31 3A 30 00 99 09 07 42 20 00 00 00 20 03",
  };
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0);
  std::vector<Bytes> sent;
  for (const char* text : blocks) {
    Bytes block = hex(text);
    Bytes request = cat(hex("4B 02 20 67 24 01"), block);
    Bytes reply;
    ASSERT_EQ(rawExchange(h, request, reply), PLCTAG_STATUS_OK);
    // Builds the answer from the block that was sent: the requester bytes, then 4F, a zero status
    // and the transaction number. For the first block the tail is 4F 00 03 E9.
    Bytes expected = cat(hex("CB 00 00 00"), Bytes(block.begin(), block.begin() + 7));
    expected = cat(expected, {0x4F, 0x00, block[9], block[10]});
    EXPECT_EQ(reply, expected);
    sent.push_back(request);
  }
  // Compares complete requests in order, so a block that was changed, repeated, dropped or
  // reordered on the way fails here. Repeated transaction numbers in the table must go through
  // too.
  EXPECT_EQ(peer.requests(), sent);
  EXPECT_EQ(peer.connections, 1);
  plc_tag_destroy(h);
}

TEST(ControllerTag, ConnectedReadOpensLargeConnectionAndClosesItOnDestroy) {
  EipPeer peer(std::ref(controller()));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0) << plc_tag_decode_error(h);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_size(h), 4);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  // The second read has to reuse the open connection, which the count of one Forward Open below
  // confirms.
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_EQ(peer.largeOpens, 1);
  EXPECT_EQ(peer.smallOpens, 0);

  auto frames = peer.frames();
  // RegisterSession, the Forward Open and the two reads, in that order; the indexes below rely on
  // it.
  ASSERT_EQ(frames.size(), 4u);
  // Large Forward Open carrying 4002 bytes both ways and the path to slot 0.
  const Bytes& fo = frames[1];
  // The CIP part of an unconnected frame starts at 40: 24 bytes of encapsulation header and 16
  // bytes up to the end of the data item's header.
  Bytes cip(fo.begin() + 40, fo.end());
  EXPECT_EQ(cip[0], 0x5B);
  // Little-endian 0x42000FA2, the parameters for the originator-to-target direction. The low 16
  // bits, 0x0FA2, are the size 4002.
  EXPECT_EQ(Bytes(cip.begin() + 32, cip.begin() + 36), hex("A2 0F 00 42"));
  // A3 is the transport class and 03 the path length in words. The path itself is port 1, slot 0,
  // then class 2, instance 1, the message router.
  EXPECT_EQ(Bytes(cip.end() - 8, cip.end()), hex("A3 03 01 00 20 02 24 01"));
  // Sequence numbers count up per request.
  EXPECT_EQ(Bytes(frames[2].begin() + 44, frames[2].end()),
            hex("01 00 52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00"));
  // In a connected frame the addressed item carries a 4-byte connection ID, so the data begins at
  // 44 rather than 40, with the 16-bit sequence number first.
  EXPECT_EQ(rd16(frames[3], 44), 2);

  ASSERT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
  // With its last tag gone the session closes the connection and unregisters. The peer records
  // this on its own thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return peer.closes == 1 && peer.unregisters == 1; }));
  EXPECT_EQ(plc_tag_read(h, 100), PLCTAG_ERR_NOT_FOUND);
}

TEST(ControllerTag, FallsBackToSmallForwardOpen) {
  EipPeer peer(std::ref(controller()));
  // Has to be set before the first Forward Open is sent, so it stands ahead of the tag's creation.
  peer.rejectLargeOpen = true;
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  EXPECT_EQ(peer.largeOpens, 1);
  EXPECT_EQ(peer.smallOpens, 1);
  auto frames = peer.frames();
  // Frame 1 is the refused large open, so the small one is frame 2.
  Bytes small(frames[2].begin() + 40, frames[2].end());
  EXPECT_EQ(small[0], 0x54);
  // The small form packs its parameters into 16 bits with the size in the low nine: 0x43FC & 0x1FF
  // = 508 bytes.
  EXPECT_EQ(Bytes(small.begin() + 32, small.begin() + 34), hex("FC 43"));
  plc_tag_destroy(h);
}

TEST(ControllerTag, ReadsEveryAtomicType) {
  LogixModel model;
  // The bytes are in wire order and each check reads them with the getter of the matching type.
  // Negative values test sign extension, and the same bytes under an unsigned type give the
  // wrapped value: 18 FC is -1000 or 64536. The 64-bit case uses 2^53 + 1, which a double cannot
  // hold, so a detour through floating point would show.
  struct Case {
    const char* name;
    std::uint16_t type;
    const char* bytes;
    std::function<bool(std::int32_t)> check;
  } cases[] = {
      {"B", 0x00C1, "FF", [](std::int32_t h) { return plc_tag_get_bit(h, 0) == 1; }},
      {"S", 0x00C2, "FB", [](std::int32_t h) { return plc_tag_get_int8(h, 0) == -5; }},
      {"I", 0x00C3, "18 FC", [](std::int32_t h) { return plc_tag_get_int16(h, 0) == -1000; }},
      {"D", 0x00C4, "C0 BD F0 FF", [](std::int32_t h) { return plc_tag_get_int32(h, 0) == -1000000; }},
      {"L", 0x00C5, "01 00 00 00 00 00 20 00",
       [](std::int32_t h) { return plc_tag_get_int64(h, 0) == (std::int64_t{1} << 53) + 1; }},
      {"US", 0x00C6, "FB", [](std::int32_t h) { return plc_tag_get_uint8(h, 0) == 251; }},
      {"UI", 0x00C7, "18 FC", [](std::int32_t h) { return plc_tag_get_uint16(h, 0) == 64536; }},
      {"UD", 0x00C8, "C0 BD F0 FF", [](std::int32_t h) { return plc_tag_get_uint32(h, 0) == 4293967296u; }},
      {"UL", 0x00C9, "FF FF FF FF FF FF FF FF", [](std::int32_t h) { return plc_tag_get_uint64(h, 0) == UINT64_MAX; }},
      {"R", 0x00CA, "00 00 F4 41", [](std::int32_t h) { return plc_tag_get_float32(h, 0) == 30.5f; }},
      {"LR", 0x00CB, "00 00 00 00 00 80 3E 40", [](std::int32_t h) { return plc_tag_get_float64(h, 0) == 30.5; }},
      {"BY", 0x00D1, "81", [](std::int32_t h) { return plc_tag_get_uint8(h, 0) == 0x81; }},
      {"W", 0x00D2, "34 12", [](std::int32_t h) { return plc_tag_get_uint16(h, 0) == 0x1234; }},
      {"DW", 0x00D3, "78 56 34 12", [](std::int32_t h) { return plc_tag_get_uint32(h, 0) == 0x12345678u; }},
      {"LW", 0x00D4, "EF CD AB 89 67 45 23 01",
       [](std::int32_t h) { return plc_tag_get_uint64(h, 0) == 0x0123456789ABCDEFull; }},
  };
  std::uint32_t instance = 1;
  // The model is filled before the peer starts, so no tag is added while requests are being
  // served.
  for (const auto& c : cases) model.add(instance++, c.name, c.type, hex(c.bytes));
  EipPeer peer(std::ref(model));
  for (const auto& c : cases) {
    std::int32_t h = plc_tag_create(tagAttrs(peer, c.name).c_str(), 5000);
    ASSERT_GE(h, 0) << c.name;
    ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK) << c.name;
    // The size must come from the type in the reply, as the attributes name only the tag and one
    // element.
    EXPECT_EQ(plc_tag_get_size(h), static_cast<int>(hex(c.bytes).size())) << c.name;
    EXPECT_TRUE(c.check(h)) << c.name;
    plc_tag_destroy(h);
  }
}

TEST(ControllerTag, StructureInFragmentsAndArrayFirstElement) {
  LogixModel model;
  Bytes udt;
  for (int i = 0; i < 12; ++i) udt.push_back(static_cast<std::uint8_t>(i + 1));
  // Bit 15 of the type marks a structure. Its bytes count from 1 to 12, so a piece placed at the
  // wrong offset is noticed.
  model.add(1, "Recipe", 0x8FCE, udt);
  // 0x20C4 is DINT (0xC4) with the one-dimensional array bit 0x2000, holding 7, 8 and 9.
  model.add(2, "Arr", 0x20C4, hex("07 00 00 00 08 00 00 00 09 00 00 00"));
  // Twelve bytes in pieces of at most 5 arrive as 5 + 5 + 2, so the client must ask again at
  // offsets 5 and 10.
  model.fragment = 5;
  EipPeer peer(std::ref(model));

  std::int32_t s = plc_tag_create(tagAttrs(peer, "Recipe").c_str(), 5000);
  ASSERT_GE(s, 0);
  ASSERT_EQ(plc_tag_read(s, 5000), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_get_size(s), 12);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(plc_tag_get_uint8(s, i), i + 1);
  // Taken before the array tags are read, so the count of three covers the structure alone.
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  // 52 04 91 06 "Recipe" <count u16> <offset u32>
  EXPECT_EQ(rd32(requests[0], 12), 0u);
  EXPECT_EQ(rd32(requests[1], 12), 5u);
  EXPECT_EQ(rd32(requests[2], 12), 10u);

  std::int32_t a = plc_tag_create(tagAttrs(peer, "Arr").c_str(), 5000);
  ASSERT_GE(a, 0);
  ASSERT_EQ(plc_tag_read(a, 5000), PLCTAG_STATUS_OK);
  // An elem_count of 1 limits the read to one 4-byte element although the array holds 12 bytes.
  EXPECT_EQ(plc_tag_get_size(a), 4);
  EXPECT_EQ(plc_tag_get_int32(a, 0), 7);
  std::int32_t a2 = plc_tag_create(tagAttrs(peer, "Arr[2]").c_str(), 5000);
  ASSERT_EQ(plc_tag_read(a2, 5000), PLCTAG_STATUS_OK);
  // Index 2 starts at byte 8 of the array, where 9 is stored.
  EXPECT_EQ(plc_tag_get_int32(a2, 0), 9);
  // One session for all three tags.
  EXPECT_EQ(peer.connections, 1);
  for (auto h : {s, a, a2}) plc_tag_destroy(h);
}

TEST(ControllerTag, WriteUsesTheTypeOfTheController) {
  LogixModel model;
  model.add(1, "Count", 0x00C4, hex("01 00 00 00"));
  EipPeer peer(std::ref(model));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Count").c_str(), 5000);
  ASSERT_GE(h, 0);
  // The buffer is sized and filled without a read first, and no attribute names a type. The C4 00
  // in the request must therefore have been learned from the controller.
  ASSERT_EQ(plc_tag_set_size(h, 4), 0);
  ASSERT_EQ(plc_tag_set_int32(h, 0, 4242), PLCTAG_STATUS_OK);
  ASSERT_EQ(plc_tag_write(h, 5000), PLCTAG_STATUS_OK);
  // Only the last request is compared, since others may precede the write. Name and pad byte are
  // followed by the type C4 00, the count 1 and 4242 = 0x1092 as 92 10 00 00.
  EXPECT_EQ(peer.requests().back(), hex("4D 04 91 05 43 6F 75 6E 74 00 C4 00 01 00 92 10 00 00"));
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_int32(h, 0), 4242);
  plc_tag_destroy(h);
}

TEST(ControllerTag, BrowsesTheDirectoryPageByPage) {
  LogixModel model;
  // Instance numbers step by 3, so a client that continues by counting entries instead of using
  // the last instance would ask for the wrong place.
  for (std::uint32_t i = 0; i < 250; ++i) model.add(0x100 + 3 * i, "Tag" + std::to_string(i), 0x00C4, Bytes(4));
  model.page = 100;
  EipPeer peer(std::ref(model));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "@tags", false).c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  // Read by the controller code's own parser.
  std::vector<std::string> names;
  for (const auto& entry : readTagDirectory(h)) {
    EXPECT_EQ(entry.type, 0x00C4);
    names.push_back(entry.name);
  }
  ASSERT_EQ(names.size(), 250u);
  EXPECT_EQ(names.front(), "Tag0");
  EXPECT_EQ(names.back(), "Tag249");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Starts at instance 0 of class 0x6B and asks for four attributes: 2, 7, 8 and 1. The order
  // matters, because the reply lists the values in the same order.
  EXPECT_EQ(requests[0], hex("55 03 20 6B 25 00 00 00 04 00 02 00 07 00 08 00 01 00"));
  // The next page begins one past the last instance received. The first page ends with entry 99 at
  // 0x100 + 297, so the second starts at 0x100 + 298.
  EXPECT_EQ(rd16(requests[1], 6), 0x100 + 3 * 99 + 1);
  EXPECT_EQ(rd16(requests[2], 6), 0x100 + 3 * 199 + 1);
  EXPECT_EQ(plc_tag_write(h, 1000), PLCTAG_ERR_UNSUPPORTED);
  plc_tag_destroy(h);
}

TEST(ControllerTag, ControllerErrorsMapToStatuses) {
  EipPeer peer(std::ref(controller()));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Missing").c_str(), 5000);
  ASSERT_GE(h, 0);
  EXPECT_EQ(plc_tag_read(h, 5000), PLCTAG_ERR_NOT_FOUND);
  // The failed read stays recorded on the handle, so a caller can fetch the status later.
  EXPECT_EQ(plc_tag_status(h), PLCTAG_ERR_NOT_FOUND);
  EXPECT_STREQ(plc_tag_decode_error(plc_tag_status(h)), "PLCTAG_ERR_NOT_FOUND");
  plc_tag_destroy(h);
}

TEST(Facade, BadAttributesAndUnknownHandles) {
  EXPECT_EQ(plc_tag_create("protocol=ab-eip&plc=controllogix&name=A", 100), PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(plc_tag_create("protocol=ab-eip&gateway=127.0.0.1&plc=slc&name=A", 100), PLCTAG_ERR_BAD_DEVICE);
  // The two dots leave an empty member name, so the tag path cannot be encoded.
  EXPECT_EQ(plc_tag_create("protocol=ab-eip&gateway=127.0.0.1&plc=controllogix&name=A..B", 100), PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(plc_tag_create(nullptr, 100), PLCTAG_ERR_NULL_PTR);
  EXPECT_EQ(plc_tag_read(987654, 100), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_write(987654, 100), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_destroy(987654), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_get_size(987654), PLCTAG_ERR_NOT_FOUND);
  EXPECT_EQ(plc_tag_set_size(987654, 4), PLCTAG_ERR_NOT_FOUND);
  // A getter has no separate status result, so it reports failure with the smallest value of its
  // type.
  EXPECT_EQ(plc_tag_get_int32(987654, 0), INT32_MIN);
  EXPECT_EQ(plc_tag_set_uint8(987654, 0, 1), PLCTAG_ERR_NOT_FOUND);
}

TEST(Facade, GettersAndSettersStayInBounds) {
  // Created without waiting for a connection, so no peer is needed.
  std::int32_t h = plc_tag_create("protocol=ab-eip&gateway=127.0.0.1:9&plc=micro800&name=@raw", 0);
  ASSERT_GE(h, 0);
  EXPECT_EQ(plc_tag_set_size(h, -1), PLCTAG_ERR_BAD_PARAM);
  EXPECT_EQ(plc_tag_set_size(h, 3), 0);
  // The result is the size before the call, here 3. The buffer is now 2 bytes, the limit for the
  // checks that follow.
  EXPECT_EQ(plc_tag_set_size(h, 2), 3);
  // Stored low byte first as EF BE, whatever the host's byte order.
  EXPECT_EQ(plc_tag_set_uint16(h, 0, 0xBEEF), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_uint8(h, 0), 0xEF);
  EXPECT_EQ(plc_tag_get_int16(h, 0), static_cast<std::int16_t>(0xBEEF));
  // Four bytes do not fit into two. The sentinel could also be a real value, so the status on the
  // next line is what tells them apart.
  EXPECT_EQ(plc_tag_get_int32(h, 0), INT32_MIN);
  EXPECT_EQ(plc_tag_status(h), PLCTAG_ERR_OUT_OF_BOUNDS);
  // Offset 1 lies inside the buffer, but the second byte would not: the whole width is checked,
  // not just the start.
  EXPECT_EQ(plc_tag_get_uint16(h, 1), UINT16_MAX);
  EXPECT_EQ(plc_tag_get_uint8(h, -1), UINT8_MAX);
  EXPECT_EQ(plc_tag_get_float64(h, 0), DBL_MIN);
  EXPECT_EQ(plc_tag_set_int32(h, 0, 1), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_set_uint8(h, 2, 1), PLCTAG_ERR_OUT_OF_BOUNDS);
  // Bits count from the low end of byte 0, so bit 15 is the top bit of BE, which is 1. Bit 4 of EF
  // is 0, and setting it turns that byte into FF.
  EXPECT_EQ(plc_tag_get_bit(h, 15), 1);
  EXPECT_EQ(plc_tag_get_bit(h, 4), 0);
  EXPECT_EQ(plc_tag_set_bit(h, 4, 1), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_get_uint8(h, 0), 0xFF);
  EXPECT_EQ(plc_tag_get_bit(h, 16), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_set_bit(h, -1, 1), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_set_float32(h, 0, 1.0f), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
}

TEST(Failures, RefusedConnectionIsBadGateway) {
  std::uint16_t port;
  {
    // The peer lives just long enough to obtain a port number. Once the block ends its listener is
    // gone, and connecting there is refused.
    EipPeer gone([](const Bytes&) { return Bytes{}; });
    port = gone.port();
  }
  std::string attrs =
      "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(port) + "&plc=micro800&use_connected_msg=0&name=@raw";
  EXPECT_EQ(plc_tag_create(attrs.c_str(), 1000), PLCTAG_ERR_BAD_GATEWAY);
}

TEST(Failures, TimeoutAbortsAndTheNextCallRebuildsTheSession) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0);
  // Set after the tag exists, so that registering the session succeeds and the next request is the
  // one left unanswered.
  peer.fault(Fault::Hang);
  Bytes reply;
  auto start = Clock::now();
  ASSERT_EQ(plc_tag_set_size(h, 8), 0);
  Bytes request = hex("0E 03 20 93 24 03 30 09");
  // The bytes are stored by hand because rawExchange has a fixed timeout of 1000 ms and this write
  // needs 300.
  for (int i = 0; i < 8; ++i) plc_tag_set_uint8(h, i, request[static_cast<std::size_t>(i)]);
  EXPECT_EQ(plc_tag_write(h, 300), PLCTAG_ERR_TIMEOUT);
  auto took = Clock::now() - start;
  // The lower bound is 10 ms under the timeout to allow for clock rounding; the upper one shows
  // that the call did not hang.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  EXPECT_EQ(plc_tag_status(h), PLCTAG_ERR_TIMEOUT);
  EXPECT_STREQ(plc_tag_decode_error(plc_tag_status(h)), "PLCTAG_ERR_TIMEOUT");
  ASSERT_EQ(rawExchange(h, request, reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("8E 00 00 00 F4 01"));
  // A second connection means the old socket was given up, so a late answer to the aborted request
  // cannot be taken for the reply to the next one.
  EXPECT_EQ(peer.connections, 2);
  plc_tag_destroy(h);
}

TEST(Failures, ASecondCallerWaitsNoLongerThanItsOwnTimeout) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t a = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  // The same attributes as the first tag, so both handles share one session and compete for it.
  std::int32_t b = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  peer.fault(Fault::Hang);
  plc_tag_set_size(a, 2);
  plc_tag_set_size(b, 2);
  const std::size_t framesBefore = peer.frames().size();
  std::atomic<bool> slowDone{false};
  // From here to the join the checks must be EXPECT: an ASSERT would return while the thread is
  // still joinable, which ends the process through std::terminate. The thread also refers to
  // locals of this test.
  std::thread slow([&] {
    EXPECT_EQ(plc_tag_write(a, 2000), PLCTAG_ERR_TIMEOUT);
    slowDone = true;
  });
  // The first caller's request is at the peer, which never answers: it holds the session until its own time-out.
  EXPECT_TRUE(peer.waitForFrames(framesBefore + 1));
  EXPECT_EQ(plc_tag_write(b, 200), PLCTAG_ERR_TIMEOUT);
  EXPECT_FALSE(slowDone.load()) << "the second caller gave up at its own time-out, not when the first let go";
  // Joined before the handles are destroyed, since the thread is still inside a write on the first
  // one.
  slow.join();
  plc_tag_destroy(a);
  plc_tag_destroy(b);
}

TEST(Failures, PeerRestartBetweenTwoReadsOfOneHandle) {
  for (bool connected : {true, false}) {
    EipPeer peer(std::ref(controller()));
    std::string attrs = tagAttrs(peer, "Speed") + (connected ? "" : "&use_connected_msg=0");
    std::int32_t h = plc_tag_create(attrs.c_str(), 5000);
    ASSERT_GE(h, 0);
    ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
    peer.restart();
    int first = plc_tag_read(h, 5000);
    // The first read after a restart may either recover by itself or report the loss; both are
    // accepted. The one after it has to succeed.
    int second = first == PLCTAG_STATUS_OK ? first : plc_tag_read(h, 5000);
    EXPECT_EQ(second, PLCTAG_STATUS_OK) << connected;
    EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
    EXPECT_EQ(peer.connections, 2);
    plc_tag_destroy(h);
  }
}

TEST(Failures, BadFramesGiveCleanErrorsAndTheSessionRecovers) {
  struct Case {
    Fault fault;
    int status;
  } cases[] = {
      {Fault::Close, PLCTAG_ERR_BAD_CONNECTION},      {Fault::Garbage, PLCTAG_ERR_BAD_DATA},
      {Fault::ShortFrame, PLCTAG_ERR_BAD_CONNECTION}, {Fault::WrongCommand, PLCTAG_ERR_BAD_DATA},
      {Fault::BadCpf, PLCTAG_ERR_BAD_DATA},
  };
  for (bool connected : {true, false}) {
    for (const auto& c : cases) {
      // A fresh peer for each combination, so neither a fault nor a connection count carries over
      // to the next.
      EipPeer peer(std::ref(controller()));
      std::string attrs = tagAttrs(peer, "Speed") + (connected ? "" : "&use_connected_msg=0");
      std::int32_t h = plc_tag_create(attrs.c_str(), 5000);
      ASSERT_GE(h, 0);
      peer.fault(c.fault);
      EXPECT_EQ(plc_tag_read(h, 1000), c.status) << static_cast<int>(c.fault) << " connected " << connected;
      // The same handle must work again at once, without being created anew.
      ASSERT_EQ(plc_tag_read(h, 1000), PLCTAG_STATUS_OK) << static_cast<int>(c.fault);
      EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
      plc_tag_destroy(h);
    }
  }
}

TEST(Failures, DeadSessionIsRebuiltAndTheRequestSentOnce) {
  EipPeer peer(std::ref(controller()));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  peer.fault(Fault::BadSession);
  // The caller sees no error: the client registers a new session and repeats the request within
  // this call, which the second connection confirms.
  EXPECT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_EQ(peer.connections, 2);
  // Twice in a row: the rebuilt session is not retried again.
  peer.fault(Fault::BadSession, 2);
  // The first refusal leads to a rebuild and the second is passed on as an error. This bound keeps
  // a target that always refuses from causing endless reconnects; the next call then works.
  EXPECT_EQ(plc_tag_read(h, 5000), PLCTAG_ERR_REMOTE_ERR);
  EXPECT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  plc_tag_destroy(h);
}

TEST(Failures, ConnectionReportedDeadIsReopened) {
  // The peer's handler uses both locals from its own thread. They are declared before the peer, so
  // they are destroyed after it.
  int dead = 1;
  std::mutex mu;
  EipPeer peer([&](const Bytes& req) {
    std::lock_guard<std::mutex> lk(mu);
    // The first request gets general status 0x01 with one extra word, 07 01 = 0x0107, the code for
    // a connection that was not found. Later requests go on to the controller.
    if (dead-- > 0) return Bytes{0xD2, 0x00, 0x01, 0x01, 0x07, 0x01};
    return controller()(req);
  });
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  // The second open replaces the connection the peer disowned, and the read still succeeds within
  // the one call.
  EXPECT_EQ(peer.largeOpens, 2);
  plc_tag_destroy(h);
}

TEST(Failures, EndlessPartialRepliesEnd) {
  // Status 0x06 says more will follow, yet the reply brings no entries, so there is no last
  // instance to continue from.
  EipPeer listing([](const Bytes&) { return Bytes{0xD5, 0, 0x06, 0}; });
  std::int32_t h = plc_tag_create(tagAttrs(listing, "@tags", false).c_str(), 5000);
  ASSERT_GE(h, 0);
  // The bad reply status, not a timeout, shows that the client notices the lack of progress
  // itself.
  EXPECT_EQ(plc_tag_read(h, 2000), PLCTAG_ERR_BAD_REPLY);
  plc_tag_destroy(h);
  // The same for a value read: the type C4 00 arrives without data, so the offset would never
  // advance.
  EipPeer read([](const Bytes&) { return Bytes{0xD2, 0, 0x06, 0, 0xC4, 0x00}; });
  h = plc_tag_create(tagAttrs(read, "X").c_str(), 5000);
  ASSERT_GE(h, 0);
  EXPECT_EQ(plc_tag_read(h, 2000), PLCTAG_ERR_BAD_REPLY);
  plc_tag_destroy(h);
}

TEST(Session, ReopensAnIdleConnectionBeforeItTimesOut) {
  EipPeer peer(std::ref(controller()));
  talvek::plctag::SessionConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = peer.port();
  cfg.route = {1, 0};
  // Much shorter than the pause below, so the connection counts as idle after it. This test uses
  // the session class directly because it has to set this value.
  cfg.idleReopen = std::chrono::milliseconds(50);
  talvek::plctag::Session session(cfg);
  Bytes reply;
  // Evaluated per request, because the session takes a point in time rather than a duration; one
  // shared value would also count the pause.
  auto deadline = [] { return Clock::now() + std::chrono::seconds(2); };
  Bytes request = hex("52 04 91 05 53 70 65 65 64 00 01 00 00 00 00 00");
  ASSERT_EQ(session.request(request, reply, deadline()), PLCTAG_STATUS_OK);
  ASSERT_EQ(session.request(request, reply, deadline()), PLCTAG_STATUS_OK);
  EXPECT_EQ(peer.largeOpens, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  ASSERT_EQ(session.request(request, reply, deadline()), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("D2 00 00 00 CA 00 00 00 F4 41"));
  EXPECT_EQ(peer.largeOpens, 2);
  // Just the CIP connection is closed and opened again. The TCP connection and the registered
  // session stay, so the peer still counts one connection.
  EXPECT_EQ(peer.closes, 1);
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(session.connectionSize(), 4002u);
}

TEST(Failures, LateAnswerWithAnOldSequenceNumberIsSkipped) {
  EipPeer peer(std::ref(controller()));
  std::int32_t h = plc_tag_create(tagAttrs(peer, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  peer.fault(Fault::StaleFirst);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  // The outdated answer is dropped and the client keeps reading for the right one; treating it as
  // an error would have cost a reconnect.
  EXPECT_EQ(peer.connections, 1);
  plc_tag_destroy(h);
}

TEST(Sessions, ConnectionIsNotInheritedByChildProcesses) {
  DriveModel drive;
  EipPeer peer(std::ref(drive));
  std::int32_t h = plc_tag_create(driveAttrs(peer).c_str(), 1000);
  ASSERT_GE(h, 0);
  int found = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // Walks the descriptors of this process, which holds both ends. The listening socket has no
    // remote address and fails here.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) continue;
    // The peer's accepted socket has the client's port as its remote port, so this leaves the
    // client's end alone.
    if (ntohs(addr.sin_port) != peer.port()) continue;
    ++found;
    // Close-on-exec keeps a started program from holding the socket open after the client has
    // closed it.
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
  }
  EXPECT_EQ(found, 1);
  plc_tag_destroy(h);
}

TEST(Sessions, SharedPerGatewayPathAndMode) {
  EipPeer peer(std::ref(controller()));
  std::vector<std::int32_t> handles;
  // Two equal tags and the listing share one session. Changing the messaging mode or leaving out
  // the path gives a separate one, so five tags need three.
  for (const std::string& attrs : {tagAttrs(peer, "Speed"), tagAttrs(peer, "Speed"), tagAttrs(peer, "@tags", false),
                                   tagAttrs(peer, "Speed") + "&use_connected_msg=0",
                                   "protocol=ab-eip&gateway=" + peer.gateway() + "&plc=controllogix&name=Speed"}) {
    std::int32_t h = plc_tag_create(attrs.c_str(), 5000);
    ASSERT_GE(h, 0) << attrs;
    handles.push_back(h);
  }
  // Connected with path 1,0; unconnected with path 1,0; connected without a path.
  EXPECT_EQ(peer.connections, 3);
  // Unconnected with a path goes through Unconnected Send to the backplane.
  ASSERT_EQ(plc_tag_read(handles[3], 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(handles[3], 0), 30.5f);
  auto frames = peer.frames();
  // The wrapper is service 52 on class 6, instance 1, the connection manager. After two timing
  // bytes comes the length 10 00 = 16 of the read of "Speed" inside it.
  EXPECT_EQ(Bytes(frames.back().begin() + 40, frames.back().begin() + 50), hex("52 02 20 06 24 01 0A 05 10 00"));
  // A route of one word with its reserved byte, then port 1, slot 0.
  EXPECT_EQ(Bytes(frames.back().end() - 4, frames.back().end()), hex("01 00 01 00"));
  for (auto h : handles) plc_tag_destroy(h);
  // One for each session, sent once the last tag using it is destroyed.
  EXPECT_TRUE(eventually([&] { return peer.unregisters == 3; }));
}
