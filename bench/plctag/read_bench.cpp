// Tag reads per second and the latency of one read over one session, for 1 and for 100 tags, against the
// device simulator on loopback (and, for comparison, the small target of the client's tests).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devsim/simulator.hpp"
#include "eip_peer.h"
#include "plctag/libplctag.h"

using namespace plctag_test;
using Clock = std::chrono::steady_clock;

namespace {

// Creates `tagCount` handles that differ only in tag name, reads them in turn with blocking calls
// for `seconds`, and prints the rate and two latency percentiles. A handle that cannot be created
// ends the whole program, so no later case runs.
void run(const char* target, const std::string& gateway, int tagCount, double seconds, bool connected) {
  std::vector<std::int32_t> handles;
  for (int i = 0; i < tagCount; ++i) {
    // The connected case leaves `use_connected_msg` out and so takes the library's default; only
    // the unconnected case sets it to 0. The names T0, T1 and so on must exist in the tag tables
    // that main builds for both targets.
    std::string attrs = "protocol=ab-eip&gateway=" + gateway + "&path=1,0&plc=controllogix&elem_count=1" +
                        (connected ? "" : "&use_connected_msg=0") + "&name=T" + std::to_string(i);
    std::int32_t h = plc_tag_create(attrs.c_str(), 5000);
    if (h < 0) {
      std::fprintf(stderr, "create failed: %s\n", plc_tag_decode_error(h));
      std::exit(1);
    }
    handles.push_back(h);
  }
  for (auto h : handles) plc_tag_read(h, 5000);  // warm-up
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  std::size_t i = 0, failures = 0;
  // The clock is checked only between reads, so the last read may finish after `end`. That is why
  // the rate is divided by the measured `elapsed` and not by `seconds`.
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    // Round robin over the handles: with 100 tags, read 250 goes to T50. A failed read is still
    // timed and counted among the reads.
    if (plc_tag_read(handles[i++ % handles.size()], 5000) != PLCTAG_STATUS_OK) ++failures;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(latencies.begin(), latencies.end());
  // Needs the sorted vector. The rank is rounded down: of 1001 samples, 0.5 picks index 500 and
  // 0.99 picks index 990.
  auto pct = [&](double p) {
    return latencies[static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1))];
  };
  std::printf("%-8s %-11s %3d tag(s): %8.0f reads/s  median %7.1f us  p99 %7.1f us  (%zu reads, %zu failed)\n", target,
              connected ? "connected" : "unconnected", tagCount, static_cast<double>(latencies.size()) / elapsed,
              pct(0.5), pct(0.99), latencies.size(), failures);
  for (auto h : handles) plc_tag_destroy(h);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  LogixModel model;
  for (int i = 0; i < 100; ++i) {
    Bytes v(4);
    float f = static_cast<float>(i) + 0.5f;
    std::memcpy(v.data(), &f, 4);
    model.add(static_cast<std::uint32_t>(i + 1), "T" + std::to_string(i), 0x00CA, v);
  }
  EipPeer peer(std::ref(model));

  talvek::devsim::Options o;
  o.kind = talvek::devsim::DeviceKind::Logix;
  std::string json = R"({"tags": [)";
  // The same names and values as in the model above, so both targets serve equal data: T7 is 7.5
  // in each. The comma goes before every element but the first, which keeps the array valid JSON.
  for (int i = 0; i < 100; ++i) {
    json += std::string(i ? "," : "") + R"({"name": "T)" + std::to_string(i) + R"(", "type": "REAL", "value": )" +
            std::to_string(i) + ".5}";
  }
  o.logix = talvek::devsim::parseSymbolTable(json + "]}");
  talvek::devsim::Simulator sim(o);
  sim.start();
  std::string simGateway = "127.0.0.1:" + std::to_string(sim.tcpPort());

  std::printf("plc_tag_read over one session on loopback, %.1f s per case\n", seconds);
  for (bool connected : {true, false}) {
    for (int tags : {1, 100}) run("devsim", simGateway, tags, seconds, connected);
  }
  for (bool connected : {true, false}) {
    for (int tags : {1, 100}) run("testpeer", peer.gateway(), tags, seconds, connected);
  }
  return 0;
}
