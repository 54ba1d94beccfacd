// Many threads reading through one shared session; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "devsim/simulator.hpp"
#include "eip_peer.h"
#include "plctag/libplctag.h"

using namespace plctag_test;

namespace {

// Tags built here differ only in name, which lets the client put them all on one session.
std::string attrs(const EipPeer& peer, const std::string& name) {
  return "protocol=ab-eip&gateway=" + peer.gateway() + "&path=1,0&plc=controllogix&elem_count=1&name=" + name;
}

}  // namespace

TEST(PlctagConcurrency, FiftyThreadsShareOneSession) {
  LogixModel model;
  for (int i = 0; i < 10; ++i) {
    Bytes v(4);
    // Tag Ti holds 1000 + i, so a reply delivered to the wrong tag shows up as a wrong value and
    // not just as a failed read.
    std::int32_t value = 1000 + i;
    std::memcpy(v.data(), &value, 4);
    model.add(static_cast<std::uint32_t>(i + 1), "T" + std::to_string(i), 0x00C4, v);
  }
  // std::ref makes the peer use this model rather than a copy, so the model is declared first and
  // outlives it.
  EipPeer peer(std::ref(model));
  std::int32_t shared = plc_tag_create(attrs(peer, "T0").c_str(), 5000);
  ASSERT_GE(shared, 0);

  constexpr int kThreads = 50;
  constexpr int kReads = 40;
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the rest can be references
    // since every thread is joined before they go out of scope.
    threads.emplace_back([&, t] {
      int tagNo = t % 10;
      std::int32_t own = plc_tag_create(attrs(peer, "T" + std::to_string(tagNo)).c_str(), 5000);
      if (own < 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kReads; ++i) {
        // Every other read goes through the handle all threads share.
        bool viaShared = i % 2 == 1;
        // Thread 13 has tagNo 3: its even reads use its own handle and expect 1003, its odd ones
        // use the shared handle and expect 1000.
        std::int32_t h = viaShared ? shared : own;
        if (plc_tag_read(h, 5000) != PLCTAG_STATUS_OK) {
          ++failures;
          continue;
        }
        // Another thread may read the shared handle between the read above and this get. The check
        // still holds because T0 never changes.
        std::int32_t v = plc_tag_get_int32(h, 0);
        if (v != (viaShared ? 1000 : 1000 + tagNo)) ++wrong;
      }
      if (plc_tag_destroy(own) != PLCTAG_STATUS_OK) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(peer.connections, 1);
  EXPECT_EQ(peer.largeOpens, 1);
  // 50 threads times 40 reads gives 2000 requests. Creating and destroying handles must add
  // nothing to this list, and a thread that gave up early would leave it short.
  EXPECT_EQ(peer.requests().size(), static_cast<std::size_t>(kThreads * kReads));
  EXPECT_EQ(plc_tag_destroy(shared), PLCTAG_STATUS_OK);
}

TEST(PlctagConcurrency, CreateAndDestroyRaceWithReads) {
  LogixModel model;
  model.add(1, "A", 0x00C4, Bytes(4, 1));
  EipPeer peer(std::ref(model));
  std::int32_t h = plc_tag_create(attrs(peer, "A").c_str(), 5000);
  // Checked before any thread starts, because a failed ASSERT returns at once and destroying a
  // joinable std::thread ends the program.
  ASSERT_GE(h, 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      int rc = plc_tag_read(h, 2000);
      // The handle may vanish under us; anything else is a fault.
      if (rc != PLCTAG_STATUS_OK && rc != PLCTAG_ERR_NOT_FOUND) ADD_FAILURE() << plc_tag_decode_error(rc);
      if (rc == PLCTAG_ERR_NOT_FOUND) break;
    }
  });
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        std::int32_t x = plc_tag_create(attrs(peer, "A").c_str(), 5000);
        // A failed ASSERT leaves only this lambda, so the other threads carry on and are still
        // joined.
        ASSERT_GE(x, 0);
        EXPECT_EQ(plc_tag_read(x, 5000), PLCTAG_STATUS_OK);
        EXPECT_EQ(plc_tag_destroy(x), PLCTAG_STATUS_OK);
      }
    });
  }
  for (auto& t : churn) t.join();
  // Destroyed while the reader is still looping, which is the race under test. Setting stop first
  // could let the reader finish before the handle goes.
  EXPECT_EQ(plc_tag_destroy(h), PLCTAG_STATUS_OK);
  stop = true;
  reader.join();
}

TEST(PlctagConcurrency, FiftyThreadsThroughOneSessionToTheSimulator) {
  talvek::devsim::Options o;
  o.kind = talvek::devsim::DeviceKind::Logix;
  std::string json = R"({"tags": [)";
  for (int i = 0; i < 10; ++i) {
    // The comma goes in front of every entry but the first, giving {"name": "T0", "type": "DINT",
    // "value": 1000} and so on up to T9 with 1009.
    json += std::string(i ? "," : "") + R"({"name": "T)" + std::to_string(i) + R"(", "type": "DINT", "value": )" +
            std::to_string(1000 + i) + "}";
  }
  o.logix = talvek::devsim::parseSymbolTable(json + "]}");
  talvek::devsim::Simulator sim(o);
  sim.start();
  auto attrsFor = [&](int i) {
    return "protocol=ab-eip&gateway=127.0.0.1:" + std::to_string(sim.tcpPort()) +
           "&path=1,0&plc=controllogix&elem_count=1&name=T" + std::to_string(i);
  };
  std::int32_t shared = plc_tag_create(attrsFor(0).c_str(), 5000);
  ASSERT_GE(shared, 0);
  constexpr int kThreads = 50;
  constexpr int kReads = 20;
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::int32_t own = plc_tag_create(attrsFor(t % 10).c_str(), 5000);
      if (own < 0) {
        ++failures;
        return;
      }
      for (int i = 0; i < kReads; ++i) {
        bool viaShared = i % 2 == 1;
        std::int32_t h = viaShared ? shared : own;
        if (plc_tag_read(h, 5000) != PLCTAG_STATUS_OK) {
          ++failures;
        } else if (plc_tag_get_int32(h, 0) != (viaShared ? 1000 : 1000 + t % 10)) {
          ++wrong;
        }
      }
      plc_tag_destroy(own);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(wrong, 0);
  // Counted while the shared handle is still open, after all the threads have destroyed their own.
  EXPECT_EQ(sim.sessionCount(), 1u);
  EXPECT_EQ(sim.cipConnectionCount(), 1u);
  std::size_t reads = 0;
  // Adds one for each request with service 0x52, so other services in the log do not disturb the
  // expected 50 * 20 = 1000.
  for (const auto& r : sim.requests()) reads += r.service == 0x52;
  EXPECT_EQ(reads, static_cast<std::size_t>(kThreads * kReads));
  plc_tag_destroy(shared);
}
