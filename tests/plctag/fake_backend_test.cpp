// The scripted backend behind the plc_tag_* calls, as the drive and controller tests will use it.
#include "plctag/fake_backend.h"

#include <gtest/gtest.h>

#include <memory>

#include "plctag/libplctag.h"

using talvek::plctag::FakeBackend;

namespace {

// Swaps the fake in for the length of a scope. The member is initialised before the constructor
// body runs, so setBackend receives a live object, and the destructor takes it out again even when
// an ASSERT returns early.
struct Installed {
  Installed() { talvek::plctag::setBackend(fake); }
  ~Installed() { talvek::plctag::setBackend(nullptr); }
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
};

const char* kRaw = "protocol=ab-eip&gateway=10.0.0.5&plc=micro800&use_connected_msg=0&name=@raw";

}  // namespace

TEST(FakeBackend, PlaysRepliesAndPendingSequencesAndRecordsWrites) {
  Installed in;
  FakeBackend::Step step;
  step.status = PLCTAG_STATUS_PENDING;
  // Consumed one entry per plc_tag_status call; after the last, the answer falls back to
  // step.status.
  step.statusAfter = {PLCTAG_STATUS_PENDING, PLCTAG_STATUS_OK};
  step.setBuffer = true;
  // Little-endian reply: bytes 4 and 5, F4 01, read as 0x01F4 = 500, and bit 7 is the top bit of
  // 0x8E, which is set.
  step.buffer = {0x8E, 0x00, 0x00, 0x00, 0xF4, 0x01};
  in.fake->addStep("@raw", step);

  std::int32_t h = plc_tag_create(kRaw, 1000);
  ASSERT_GE(h, 0);
  ASSERT_EQ(plc_tag_set_size(h, 2), 0);
  ASSERT_EQ(plc_tag_set_uint8(h, 0, 0x0E), 0);
  ASSERT_EQ(plc_tag_set_uint8(h, 1, 0x03), 0);
  EXPECT_EQ(plc_tag_set_uint8(h, 2, 0x00), PLCTAG_ERR_OUT_OF_BOUNDS);
  EXPECT_EQ(plc_tag_write(h, 1000), PLCTAG_STATUS_PENDING);
  EXPECT_EQ(plc_tag_status(h), PLCTAG_STATUS_PENDING);
  EXPECT_EQ(plc_tag_status(h), PLCTAG_STATUS_OK);
  EXPECT_EQ(plc_tag_status(h), PLCTAG_STATUS_PENDING);  // the write's own status once the sequence is played
  EXPECT_EQ(plc_tag_get_size(h), 6);
  EXPECT_EQ(plc_tag_get_int16(h, 4), 500);
  EXPECT_EQ(plc_tag_get_bit(h, 7), 1);
  // An int32 at offset 4 needs bytes 4 to 7, but the reply has six, so the getter returns its
  // error value.
  EXPECT_EQ(plc_tag_get_int32(h, 4), INT32_MIN);

  auto calls = in.fake->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "create");
  EXPECT_EQ(calls[0].attrs, kRaw);
  EXPECT_EQ(calls[0].timeout, 1000);
  EXPECT_EQ(calls[1].op, "write");
  // The log keeps the two bytes that were sent, although the reply has since replaced the tag's
  // buffer.
  EXPECT_EQ(calls[1].buffer, (FakeBackend::Bytes{0x0E, 0x03}));
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
  EXPECT_EQ(in.fake->liveTags(), 0u);
}

TEST(FakeBackend, ScriptedFailures) {
  Installed in;
  FakeBackend::Script failing;
  failing.createStatus = PLCTAG_ERR_TIMEOUT;
  in.fake->script("Speed", failing);
  FakeBackend::Script sizes;
  sizes.setSizeStatus = PLCTAG_ERR_NO_MEM;
  sizes.getSizeStatus = PLCTAG_ERR_BAD_DATA;
  sizes.setBytesStatus = PLCTAG_ERR_NOT_ALLOWED;
  in.fake->script("@raw", sizes);

  EXPECT_EQ(plc_tag_create("protocol=ab-eip&gateway=1.2.3.4&path=1,0&plc=controllogix&elem_count=1&name=Speed", 5000),
            PLCTAG_ERR_TIMEOUT);
  // There is no gateway here, and the parameter error wins over the timeout scripted for Speed.
  EXPECT_EQ(plc_tag_create("protocol=ab-eip&plc=controllogix&name=Speed", 5000), PLCTAG_ERR_BAD_PARAM);
  std::int32_t h = plc_tag_create(kRaw, 1000);
  ASSERT_GE(h, 0);
  EXPECT_EQ(plc_tag_set_size(h, 4), PLCTAG_ERR_NO_MEM);
  EXPECT_EQ(plc_tag_get_size(h), PLCTAG_ERR_BAD_DATA);
  EXPECT_EQ(plc_tag_set_uint8(h, 0, 1), PLCTAG_ERR_NOT_ALLOWED);
  EXPECT_EQ(plc_tag_read(h, 1000), PLCTAG_STATUS_OK);  // nothing scripted: success
  EXPECT_EQ(plc_tag_read(999, 1000), PLCTAG_ERR_NOT_FOUND);
  plc_tag_destroy(h);
}

TEST(FakeBackend, RemovingItBringsBackTheClient) {
  {
    Installed in;
    EXPECT_GE(plc_tag_create(kRaw, 1000), 0);
  }
  // The client itself; timeout 0 creates without connecting.
  std::int32_t h = plc_tag_create("protocol=ab-eip&gateway=127.0.0.1:9&plc=micro800&name=@raw", 0);
  ASSERT_GE(h, 0);
  // The fake answered an unscripted read of @raw with OK, so this refusal shows that the client is
  // back in place.
  EXPECT_EQ(plc_tag_read(h, 100), PLCTAG_ERR_UNSUPPORTED);
  plc_tag_destroy(h);
}
