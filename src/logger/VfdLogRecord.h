#pragma once

#include <tuple>

#include "logger/LoggerCore.h"

// One row of a drive's telemetry log, from one line of the drive's poll buffer.
struct VfdLogRecord {
  long long timestamp = 0;  // epoch milliseconds of the buffer line
  float currentFrequencyHz = 0.0f;
  float commandFrequency = 0.0f;
  float rpm = 0.0f;
  float current = 0.0f;
  float voltage = 0.0f;
  float power = 0.0f;
  float temperature = 0.0f;

  static auto fields() {
    return std::make_tuple(
        Logger::field("timestamp", &VfdLogRecord::timestamp),
        Logger::field("currentFrequencyHz", &VfdLogRecord::currentFrequencyHz),
        Logger::field("commandFrequency", &VfdLogRecord::commandFrequency), Logger::field("rpm", &VfdLogRecord::rpm),
        Logger::field("current", &VfdLogRecord::current), Logger::field("voltage", &VfdLogRecord::voltage),
        Logger::field("power", &VfdLogRecord::power), Logger::field("temperature", &VfdLogRecord::temperature));
  }
};
