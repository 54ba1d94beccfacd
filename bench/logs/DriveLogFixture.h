#pragma once
// The drive log the log benchmarks read: Parquet files of 110,000 rows (about 5 MB) each, named and written
// as the logger names and writes them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "logger/Logger.h"

struct DriveLogFiles {
    std::vector<std::string> paths;
    std::uint64_t rows = 0;
};

// Row `i` of a file, logged at second `t`.
inline VfdLogRecord benchDriveRow(std::int64_t t, int i) {
    VfdLogRecord r;
    r.timestamp = t * 1000;
    r.currentFrequencyHz = 50.0f + static_cast<float>(i % 100) * 0.01f;
    r.commandFrequency = 50.0f;
    r.rpm = 1480.0f + static_cast<float>(i % 37);
    r.current = 12.5f + static_cast<float>(i % 11) * 0.1f;
    r.voltage = 398.0f;
    r.power = 7.3f;
    r.temperature = 41.0f + static_cast<float>(i % 7) * 0.25f;
    return r;
}

// Writes files into `dir` until `mb` megabytes are on disk; `row(t, i)` makes each row (benchDriveRow by default).
template <typename Row = VfdLogRecord (*)(std::int64_t, int)>
DriveLogFiles writeDriveLog(const std::filesystem::path& dir, int mb, Row row = benchDriveRow) {
    namespace fs = std::filesystem;
    DriveLogFiles log;
    std::uint64_t total = 0;
    std::int64_t t = 1'700'000'000;
    fs::create_directories(dir);
    for (int index = 0; total < static_cast<std::uint64_t>(mb) * 1'000'000; ++index) {
        const std::int64_t first = t;
        const fs::path tmp = dir / "writing.tmp";
        {
            auto out = talvek::pq::FileOutputStream::Open(tmp.string());
            talvek::pq::StreamWriter w(talvek::pq::FileWriter::Open(out, Logger::buildSchema<VfdLogRecord>()));
            for (int i = 0; i < 110'000; ++i, ++t) {
                Logger::writeRow(w, t, row(t, i));
                ++log.rows;
            }
            w.Close();
            out->Close();
        }
        const fs::path path = dir / LoggerFileManager::makeName(index, first, t - 1);
        fs::rename(tmp, path);
        total += fs::file_size(path);
        log.paths.push_back(path.string());
    }
    return log;
}
