#pragma once
// The drive model. For now it holds only the record type of a drive's motor log, which the
// configuration bundles read and write; the drive class itself grows here.

#include <string>
#include <tuple>

#include "logger/Logger.h"

class VFD {
public:
    // One saved motor parameter ("Logs/Motors" / drive IP address). A row whose parameter is
    // kRemovedMarker marks the motor removed at its timestamp.
    struct MotorRecord {
        static constexpr const char* kRemovedMarker = "__removed__";

        long long timestamp = 0;  // milliseconds since the Unix epoch
        std::string motorName;
        std::string parameter;
        float value = 0.0f;

        static auto fields() {
            return std::make_tuple(Logger::field("timestamp", &MotorRecord::timestamp),
                                   Logger::field("motorName", &MotorRecord::motorName),
                                   Logger::field("parameter", &MotorRecord::parameter),
                                   Logger::field("value", &MotorRecord::value));
        }
    };
};
