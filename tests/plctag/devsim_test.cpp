// The client against the project's device simulator (its own decoder) over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <sstream>
#include <thread>

#include "plctag/TagDirectory.h"
#include "devsim/simulator.hpp"
#include "plctag/libplctag.h"

using namespace talvek::devsim;
using Clock = std::chrono::steady_clock;

namespace {

// Unlike the codec tests' helper, this one knows no "|" separator: such a token would make
// std::stoul throw.
Bytes hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

struct Sim {
  // Starts the simulator at once, so gateway() can ask for its port as soon as the object exists.
  explicit Sim(Options o) : sim(std::move(o)) { sim.start(); }
  std::string gateway() const { return "127.0.0.1:" + std::to_string(sim.tcpPort()); }
  Simulator sim;
};

Options drive() {
  Options o;
  o.kind = DeviceKind::Drive;
  return o;
}

Options logix(const std::string& json) {
  Options o;
  o.kind = DeviceKind::Logix;
  o.logix = parseSymbolTable(json);
  return o;
}

// @raw makes the tag a carrier for CIP requests the caller builds. With connected messaging off
// and no path, they go out as plain unconnected requests.
std::string driveAttrs(const Sim& s) {
  return "protocol=ab-eip&gateway=" + s.gateway() + "&plc=micro800&use_connected_msg=0&name=@raw";
}

// Leaves out use_connected_msg, so the default applies and reads travel over a CIP connection. The
// name comes last and goes in as it stands.
std::string tagAttrs(const Sim& s, const std::string& name) {
  return "protocol=ab-eip&gateway=" + s.gateway() + "&path=1,0&plc=controllogix&elem_count=1&name=" + name;
}

std::string listAttrs(const Sim& s) {
  return "protocol=ab-eip&gateway=" + s.gateway() + "&path=1,0&plc=controllogix&name=@tags";
}

// The drive driver's exchange: size, bytes, write, reply bytes.
int rawExchange(std::int32_t h, const Bytes& request, Bytes& reply, int timeout = 1000) {
  // The size must be set first, because it makes room for the bytes written below.
  if (plc_tag_set_size(h, static_cast<int>(request.size())) < 0) return PLCTAG_ERR_BAD_PARAM;
  for (std::size_t i = 0; i < request.size(); ++i) {
    if (plc_tag_set_uint8(h, static_cast<int>(i), request[i]) != 0) return PLCTAG_ERR_BAD_PARAM;
  }
  // For a raw tag one write does the whole exchange: it sends the buffer and then leaves the reply
  // there. The size is therefore read again afterwards, as the reply is rarely as long as the
  // request.
  int rc = plc_tag_write(h, timeout);
  if (rc != PLCTAG_STATUS_OK) return rc;
  // Cleared only after success, so a failed exchange leaves the caller's earlier reply untouched.
  reply.clear();
  int size = plc_tag_get_size(h);
  for (int i = 0; i < size; ++i) reply.push_back(plc_tag_get_uint8(h, i));
  return PLCTAG_STATUS_OK;
}

// The test that sends these checks their number and the entries 0, 3 and 10 by position, so keep
// order and count when adding one.
const char* kBlocks[] = {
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

// "data" gives the value as little-endian wire bytes. L is 2^53 + 1, a number a double cannot
// hold, so a JSON number parsed as a double would lose the last 1; the same holds for UL and LW.
const char* kAtomicTable = R"({"tags": [
  {"name": "B", "type": "BOOL", "value": true},
  {"name": "S", "type": "SINT", "value": -5},
  {"name": "I", "type": "INT", "value": -1000},
  {"name": "D", "type": "DINT", "value": -1000000},
  {"name": "L", "type": "LINT", "data": "0100000000002000"},
  {"name": "US", "type": "USINT", "value": 251},
  {"name": "UI", "type": "UINT", "value": 64536},
  {"name": "UD", "type": "UDINT", "value": 4293967296},
  {"name": "UL", "type": "ULINT", "data": "ffffffffffffffff"},
  {"name": "R", "type": "REAL", "value": 30.5},
  {"name": "LR", "type": "LREAL", "value": 30.5},
  {"name": "BY", "type": "BYTE", "value": 129},
  {"name": "W", "type": "WORD", "value": 4660},
  {"name": "DW", "type": "DWORD", "value": 305419896},
  {"name": "LW", "type": "LWORD", "data": "efcdab8967452301"},
  {"name": "Counts", "type": "DINT", "dims": [4], "value": [7, 8, 9, 10]},
  {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660,
   "data": "0102030405060708090a0b0c0d0e0f10111213"}]})";

}  // namespace

TEST(DevsimDrive, ParameterReadAndWrite) {
  Sim s(drive());
  // 500 is 0x01F4, which is why the read below must end in F4 01.
  ASSERT_TRUE(s.sim.setParameter(3, 500));
  std::int32_t h = plc_tag_create(driveAttrs(s).c_str(), 1000);
  ASSERT_GE(h, 0) << plc_tag_decode_error(h);
  Bytes reply;
  ASSERT_EQ(rawExchange(h, hex("0E 03 20 93 24 03 30 09"), reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("8E 00 00 00 F4 01"));
  // The parameter number is a 16-bit instance here, 13 02 = 0x0213 = 531, and the value 7D 00 is
  // 125. A number above 255 needs this longer segment, which makes the path 4 words where
  // parameter 3 takes 3.
  ASSERT_EQ(rawExchange(h, hex("10 04 20 93 25 00 13 02 30 09 7D 00"), reply), PLCTAG_STATUS_OK);
  ASSERT_GE(reply.size(), 4u);
  EXPECT_EQ(reply[2], 0);
  EXPECT_EQ(s.sim.parameter(531), 125);
  ASSERT_EQ(rawExchange(h, hex("0E 04 20 93 25 00 8A 01 30 09"), reply), PLCTAG_STATUS_OK);
  EXPECT_EQ(reply, hex("8E 00 00 00 00 00"));
  // A CIP error is the caller's to read; the write itself succeeded.
  ASSERT_EQ(rawExchange(h, hex("0E 03 20 93 24 FE 30 09"), reply), PLCTAG_STATUS_OK);
  // Byte 2 of a CIP reply is its general status. The length is asserted first so that the index
  // stays inside the reply.
  ASSERT_GE(reply.size(), 4u);
  EXPECT_NE(reply[2], 0);

  auto requests = s.sim.requests();
  ASSERT_GE(requests.size(), 2u);
  // One request from the creation of the tag precedes the first exchange in the log, so that
  // exchange has index 1.
  EXPECT_EQ(requests[1].command, 0x6F);
  EXPECT_FALSE(requests[1].connected);
  EXPECT_FALSE(requests[1].unconnectedSend);
  EXPECT_EQ(requests[1].cip, hex("0E 03 20 93 24 03 30 09"));
  // With use_connected_msg=0 the client must not open a CIP connection, not even one it leaves
  // unused.
  EXPECT_EQ(s.sim.cipConnectionCount(), 0u);
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
}

TEST(DevsimDrive, ElevenPcccBlocksAcceptedInOrder) {
  Sim s(drive());
  std::int32_t h = plc_tag_create(driveAttrs(s).c_str(), 1000);
  ASSERT_GE(h, 0);
  for (const char* text : kBlocks) {
    Bytes block = hex(text);
    Bytes reply;
    // Wraps the block in a CIP request: service 4B to class 0x67, instance 1, with a path of two
    // words.
    Bytes request = hex("4B 02 20 67 24 01");
    request.insert(request.end(), block.begin(), block.end());
    ASSERT_EQ(rawExchange(h, request, reply), PLCTAG_STATUS_OK);
    Bytes expected = hex("CB 00 00 00");
    // The reply repeats the block's first seven bytes, then has command 0F with the reply bit 0x40
    // set, a zero status and the transaction number from bytes 9 and 10. That number ties a reply
    // to its block.
    expected.insert(expected.end(), block.begin(), block.begin() + 7);
    expected.insert(expected.end(), {0x4F, 0x00, block[9], block[10]});
    EXPECT_EQ(reply, expected) << text;
  }
  DriveState st = s.sim.driveState();
  ASSERT_EQ(st.pcccWrites.size(), 11u);
  // Comparing the transaction numbers by index proves the order of arrival as well as the content.
  for (std::size_t i = 0; i < 11; ++i) {
    Bytes block = hex(kBlocks[i]);
    EXPECT_EQ(st.pcccWrites[i].tns, static_cast<std::uint16_t>(block[9] | (block[10] << 8))) << i;
  }
  EXPECT_EQ(st.pcccWrites[0].file, 42);
  EXPECT_EQ(st.pcccWrites[3].words, (std::vector<std::int16_t>{2, 0, 3050}));
  EXPECT_EQ(st.pcccWrites[10].words, (std::vector<std::int16_t>{32, 0, 800}));
  plc_tag_destroy(h);
}

TEST(DevsimLogix, ReadsEveryAtomicTypeAStructureAndAnArraysFirstElement) {
  Options o = logix(kAtomicTable);
  // Eight bytes let the largest atomic types arrive in one reply, while the 19-byte structure has
  // to be put together from several.
  o.logix.fragmentSize = 8;
  Sim s(std::move(o));
  // size is the number of value bytes expected after a read, without the type bytes that come
  // first on the wire. check receives the handle and reads the value through the public getters.
  struct Case {
    const char* name;
    int size;
    std::function<bool(std::int32_t)> check;
  } cases[] = {
      {"B", 1, [](std::int32_t h) { return plc_tag_get_bit(h, 0) == 1; }},
      {"S", 1, [](std::int32_t h) { return plc_tag_get_int8(h, 0) == -5; }},
      {"I", 2, [](std::int32_t h) { return plc_tag_get_int16(h, 0) == -1000; }},
      {"D", 4, [](std::int32_t h) { return plc_tag_get_int32(h, 0) == -1000000; }},
      {"L", 8, [](std::int32_t h) { return plc_tag_get_int64(h, 0) == (std::int64_t{1} << 53) + 1; }},
      {"US", 1, [](std::int32_t h) { return plc_tag_get_uint8(h, 0) == 251; }},
      {"UI", 2, [](std::int32_t h) { return plc_tag_get_uint16(h, 0) == 64536; }},
      {"UD", 4, [](std::int32_t h) { return plc_tag_get_uint32(h, 0) == 4293967296u; }},
      {"UL", 8, [](std::int32_t h) { return plc_tag_get_uint64(h, 0) == UINT64_MAX; }},
      {"R", 4, [](std::int32_t h) { return plc_tag_get_float32(h, 0) == 30.5f; }},
      {"LR", 8, [](std::int32_t h) { return plc_tag_get_float64(h, 0) == 30.5; }},
      {"BY", 1, [](std::int32_t h) { return plc_tag_get_uint8(h, 0) == 129; }},
      {"W", 2, [](std::int32_t h) { return plc_tag_get_uint16(h, 0) == 0x1234; }},
      {"DW", 4, [](std::int32_t h) { return plc_tag_get_uint32(h, 0) == 0x12345678u; }},
      {"LW", 8, [](std::int32_t h) { return plc_tag_get_uint64(h, 0) == 0x0123456789ABCDEFull; }},
      {"Counts", 4, [](std::int32_t h) { return plc_tag_get_int32(h, 0) == 7; }},
      {"Counts[2]", 4, [](std::int32_t h) { return plc_tag_get_int32(h, 0) == 9; }},
      {"Recipe", 19, [](std::int32_t h) { return plc_tag_get_uint8(h, 0) == 1 && plc_tag_get_uint8(h, 18) == 0x13; }},
  };
  // Each tag gets its own handle, but all use the same simulator, so the request log searched
  // below covers the whole loop.
  for (const auto& c : cases) {
    std::int32_t h = plc_tag_create(tagAttrs(s, c.name).c_str(), 5000);
    ASSERT_GE(h, 0) << c.name;
    ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK) << c.name;
    EXPECT_EQ(plc_tag_get_size(h), c.size) << c.name;
    EXPECT_TRUE(c.check(h)) << c.name;
    plc_tag_destroy(h);
  }
  // The 19-byte structure came in three fragments of at most 8 bytes.
  int recipeReads = 0;
  for (const auto& r : s.sim.requests()) {
    // In a read request the name starts at byte 4, after service, path length, segment type and
    // name length. The size test comes first so that the range up to byte 10 exists.
    if (r.service == 0x52 && r.cip.size() > 10 && std::string(r.cip.begin() + 4, r.cip.begin() + 10) == "Recipe") {
      ++recipeReads;
    }
  }
  // 8 + 8 + 3 = 19. More reads would mean a fragment was asked for twice.
  EXPECT_EQ(recipeReads, 3);
}

TEST(DevsimLogix, BrowsesWithPaging) {
  std::string json = R"({"directoryPageSize": 7, "tags": [)";
  // A comma goes before each entry but the first. The names count up from Tag0, so a lost,
  // repeated or misplaced entry shows in the comparison below.
  for (int i = 0; i < 50; ++i)
    json += std::string(i ? "," : "") + R"({"name": "Tag)" + std::to_string(i) + R"(", "type": "DINT", "value": 1})";
  json += "]}";
  Sim s(logix(json));
  std::int32_t h = plc_tag_create(listAttrs(s).c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  std::vector<std::string> names;
  for (const auto& entry : readTagDirectory(h)) {
    EXPECT_EQ(entry.type, 0x00C4);
    names.push_back(entry.name);
  }
  // An ASSERT, because the loop after it indexes 50 names.
  ASSERT_EQ(names.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(names[static_cast<std::size_t>(i)], "Tag" + std::to_string(i));
  int pages = 0;
  for (const auto& r : s.sim.requests()) pages += r.service == 0x55;
  // 50 entries at 7 a page give seven full pages and one with a single entry. Each page needs its
  // own request, starting behind the last instance already received.
  EXPECT_EQ(pages, 8);
  plc_tag_destroy(h);
}

TEST(DevsimLogix, FallsBackToSmallForwardOpen) {
  Options o = logix(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})");
  o.largeForwardOpen = false;
  Sim s(std::move(o));
  std::int32_t h = plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0) << plc_tag_decode_error(h);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  std::vector<std::uint8_t> opens;
  for (const auto& r : s.sim.requests()) {
    if (r.service == 0x5B || r.service == 0x54) opens.push_back(r.service);
  }
  // Just one try of each form, large first: the refusal must lead to the small form within the
  // same create call, with no error to the caller.
  EXPECT_EQ(opens, (std::vector<std::uint8_t>{0x5B, 0x54}));
  plc_tag_destroy(h);
}

TEST(DevsimFailures, TimeoutThenRecovery) {
  Sim s(logix(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
  std::int32_t h = plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  Fault f;
  f.kind = FaultKind::Hang;
  // Limits the hang to Read Tag Fragmented, so opening and closing connections still work and the
  // recovery can succeed.
  f.service = 0x52;
  s.sim.injectFault(f);
  auto start = Clock::now();
  EXPECT_EQ(plc_tag_read(h, 300), PLCTAG_ERR_TIMEOUT);
  // A generous upper limit for a 300 ms timeout. It catches a read that ignores its timeout
  // without failing on a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(2000));
  // The same handle must work again after a timeout, with no need to destroy and create the tag.
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  plc_tag_destroy(h);
}

TEST(DevsimFailures, RestartBetweenTwoReadsOfOneHandle) {
  Sim s(logix(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
  std::int32_t h = plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  s.sim.restart();
  int failures = 0;
  int rc = plc_tag_read(h, 5000);
  // One failed read is allowed, since the client may learn only from using the old connection that
  // it is gone. The second read must then connect anew.
  if (rc != PLCTAG_STATUS_OK) {
    ++failures;
    rc = plc_tag_read(h, 5000);
  }
  EXPECT_EQ(rc, PLCTAG_STATUS_OK);
  EXPECT_LE(failures, 1);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  plc_tag_destroy(h);
}

TEST(DevsimFailures, DroppedCipConnectionIsReopened) {
  Sim s(logix(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
  std::int32_t h = plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  // Drops only the CIP connection. Unlike after a restart, the very next read must succeed, so the
  // client has to reopen and repeat the request inside that call.
  s.sim.dropCipConnections();
  ASSERT_EQ(plc_tag_read(h, 5000), PLCTAG_STATUS_OK);
  EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  // Exactly one connection may remain; a higher count would mean the client opened spare ones.
  EXPECT_EQ(s.sim.cipConnectionCount(), 1u);
  plc_tag_destroy(h);
}

TEST(DevsimFailures, BrokenRepliesGiveCleanErrors) {
  struct Case {
    const char* what;
    Fault fault;
    int status;
  };
  // Builds faults for service 0x52 only. A kind needs at most one of the two extra values, so both
  // default to 0.
  auto make = [](FaultKind kind, std::size_t keep = 0, std::uint32_t encap = 0) {
    Fault f;
    f.kind = kind;
    f.service = 0x52;
    f.keepBytes = keep;
    f.encapStatus = encap;
    return f;
  };
  Case cases[] = {
      {"close", make(FaultKind::Close), PLCTAG_ERR_BAD_CONNECTION},
      {"drop mid reply", make(FaultKind::DropMidReply, 30), PLCTAG_ERR_BAD_CONNECTION},
      {"short reply", make(FaultKind::ShortReply, 3), PLCTAG_ERR_BAD_DATA},
      {"encapsulation status", make(FaultKind::EncapStatus, 0, 0x03), PLCTAG_ERR_REMOTE_ERR},
  };
  Sim s(logix(R"({"tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})"));
  std::int32_t h = plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000);
  ASSERT_GE(h, 0);
  for (const auto& c : cases) {
    s.sim.injectFault(c.fault);
    EXPECT_EQ(plc_tag_read(h, 2000), c.status) << c.what;
    // A good read follows each broken one on the same handle. It shows that no fault leaves the
    // client stuck or with stale bytes, and it gives the next case a clean start.
    ASSERT_EQ(plc_tag_read(h, 2000), PLCTAG_STATUS_OK) << c.what;
    EXPECT_FLOAT_EQ(plc_tag_get_float32(h, 0), 30.5f);
  }
  Fault cip;
  cip.kind = FaultKind::CipStatus;
  cip.service = 0x52;
  // A CIP error arrives in a well-formed reply, so it maps through the general status: 0x05
  // becomes PLCTAG_ERR_BAD_PARAM.
  cip.generalStatus = 0x05;
  s.sim.injectFault(cip);
  EXPECT_EQ(plc_tag_read(h, 2000), PLCTAG_ERR_BAD_PARAM);
  plc_tag_destroy(h);
}

TEST(DevsimFailures, RefusedAndClosedOnAccept) {
  Sim s(drive());
  s.sim.setRefuse(RefuseMode::Refuse);
  // Without a TCP connection the error is a bad gateway; one that is accepted and then lost is a
  // bad connection. The two codes let a caller tell a missing device from one that hangs up.
  EXPECT_EQ(plc_tag_create(driveAttrs(s).c_str(), 1000), PLCTAG_ERR_BAD_GATEWAY);
  s.sim.setRefuse(RefuseMode::CloseOnAccept);
  EXPECT_EQ(plc_tag_create(driveAttrs(s).c_str(), 1000), PLCTAG_ERR_BAD_CONNECTION);
  s.sim.setRefuse(RefuseMode::None);
  EXPECT_GE(plc_tag_create(driveAttrs(s).c_str(), 1000), 0);
}

TEST(DevsimFailures, CreateGivesUpWhenRegisterSessionIsNeverAnswered) {
  Sim s(drive());
  Fault f;
  f.kind = FaultKind::Hang;
  // Chosen by encapsulation command, not by CIP service, because registering a session carries no
  // CIP request.
  f.command = 0x65;
  s.sim.injectFault(f);
  auto start = Clock::now();
  EXPECT_EQ(plc_tag_create(driveAttrs(s).c_str(), 300), PLCTAG_ERR_TIMEOUT);
  auto took = Clock::now() - start;
  // Ten milliseconds of slack for timer rounding. The lower limit shows that create really waited
  // and did not fail early.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(2000));
  std::int32_t h = plc_tag_create(driveAttrs(s).c_str(), 1000);
  ASSERT_GE(h, 0);
  plc_tag_destroy(h);
}

TEST(DevsimFailures, ConnectionRefusedByTheControllerIsReported) {
  Options o = logix(R"({"maxConnections": 0, "tags": [{"name": "Speed", "type": "REAL", "value": 30.5}]})");
  Sim s(std::move(o));
  // The failure shows up in create, not in the first read, so the connection is opened there. The
  // timeout of 5000 ms plays no part, as the controller answers with a refusal.
  EXPECT_EQ(plc_tag_create(tagAttrs(s, "Speed").c_str(), 5000), PLCTAG_ERR_NO_RESOURCES);
}
