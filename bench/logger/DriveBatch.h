#pragma once
// The drive rows the logger benchmarks append and rewrite.
#include <cstddef>
#include <vector>

#include "logger/Logger.h"

// `n` rows 100 ms apart from `t0` (ms).
inline std::vector<VfdLogRecord> batch(int n, long long t0) {
  std::vector<VfdLogRecord> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    VfdLogRecord r;
    r.timestamp = t0 + i * 100;
    r.currentFrequencyHz = 60.0f;
    r.commandFrequency = 59.9f;
    r.rpm = 1750.0f + static_cast<float>(i % 13);
    r.current = 3.2f + static_cast<float>(i % 7) / 10;
    r.voltage = 460.0f;
    r.power = 1.4f;
    r.temperature = 41.0f + static_cast<float>(i % 50) / 100;
    rows.push_back(r);
  }
  return rows;
}
