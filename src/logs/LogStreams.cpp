// requestLog and requestPlcLog: a worker per request reads the record store's log stream and sends
// one chunk message per file, averaged into time buckets when the client asks for fewer points.
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <thread>

#include "logger/LoggerStream.h"
#include "logs/DownloadTools.h"
#include "logs/LogCommands.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace _LogCommands {

namespace {

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Rounded to a float before it is written, as a stored value would be.
void appendAverage(std::string& out, double sum, std::int64_t count) {
    DownloadTools::detail::appendFloat(out, static_cast<float>(sum / static_cast<double>(count)));
}

// t / width toward zero; width 0 means no buckets.
std::int64_t bucketOf(std::int64_t t, std::int64_t width) { return t / width; }

// Waits while the client has more than the limit waiting, so a client that reads nothing holds the
// stream instead of filling memory. A connection that is gone reports nothing waiting.
void waitForRoom(Server& server, unsigned long client) {
    while (server.pendingBytes(client) > kQueueLimit) std::this_thread::sleep_for(kWaitStep);
}

struct Request {
    unsigned long client = 0;
    std::string address;
    Logger* logger = nullptr;
    std::int64_t from = 0, to = 0, maxPoints = 0;
};

std::string rangeText(const std::string& file) {
    std::int64_t first = 0, last = 0;
    if (!LoggerFileManager::rangeOf(fs::path(file), &first, &last)) return "? to ?";
    return formatTimestampMs(first * 1000) + " to " + formatTimestampMs(last * 1000);
}

template <typename Record>
void runStream(Server& server, const Request& req, const std::string& command, bool consoleLines) {
    try {
        auto stream = req.logger->streamData<Record>(req.from, req.to);
        const std::int64_t width = bucketWidth(req.from, req.to, req.maxPoints);
        waitForRoom(server, req.client);
        server.sendTo(req.client, command + "Start:" + req.address);
        std::uint64_t n = 0;
        for (;;) {
            auto chunk = stream->waitAndCollect();
            if (chunk.rows.empty()) break;
            ++n;
            std::string msg;
            msg.reserve(64 + chunk.rows.size() * (std::is_same_v<Record, VfdLogRecord> ? 48 : 32));
            msg += command + "Chunk:" + req.address + "," + std::to_string(n) + "\n";
            if constexpr (std::is_same_v<Record, VfdLogRecord>)
                appendDriveLines(msg, chunk.rows, width);
            else
                appendControllerLines(msg, chunk.rows, width);
            if (consoleLines) {
                server.consoleOut() << "Sent log chunk " << fs::path(chunk.file).filename().string() << " ("
                                    << chunk.rows.size() << " rows) for IP: " << req.address << " at "
                                    << formatTimestampMs(Logger::nowMillis()) << ", file covers "
                                    << rangeText(chunk.file) << ", requested " << formatTimestampMs(req.from * 1000)
                                    << " to " << formatTimestampMs(req.to * 1000) << std::endl;
            }
            chunk.rows.clear();
            chunk.rows.shrink_to_fit();
            waitForRoom(server, req.client);
            server.sendTo(req.client, msg);
        }
        if (consoleLines) server.consoleOut() << "Finished log stream for IP: " << req.address << std::endl;
        waitForRoom(server, req.client);
        server.sendTo(req.client, command + "Done:" + req.address);
    } catch (const std::exception& e) {
        // Memory or thread exhaustion: the client still learns that the stream is over.
        server.consoleErr() << command << " stream failed for " << req.address << ": " << e.what() << std::endl;
        server.sendTo(req.client, command + "Done:" + req.address);
    }
}

template <typename Record>
std::function<void(const std::string&)> streamHandler(Server& server, const std::vector<Logger*>* loggers,
                                                      std::string command) {
    const bool consoleLines = std::is_same_v<Record, VfdLogRecord>;
    return [&server, loggers, command, consoleLines](const std::string& payload) {
        server.consoleOut() << command << " requested: " << payload << std::endl;
        std::vector<std::string> fields;
        std::size_t pos = 0;
        while (fields.size() < 4) {
            const std::size_t comma = payload.find(',', pos);
            fields.push_back(payload.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        fields.resize(4);
        Request req;
        req.address = fields[0];
        if (fields[0].empty() || fields[1].empty() || fields[2].empty()) {
            server.consoleErr() << "Malformed " << command << " payload: " << payload << std::endl;
            server.send(command + "Error:malformed payload");
            return;
        }
        if (fields[3].empty() || !parseLeadingInt(fields[3], req.maxPoints)) req.maxPoints = 0;
        req.client = server.currentClient();
        if (loggers)
            for (Logger* l : *loggers)
                if (l && l->ipAddress() == req.address) {
                    req.logger = l;
                    break;
                }
        if (!req.logger) {
            server.send(command + "Error:no logger for " + req.address);
            return;
        }
        if (consoleLines) server.consoleOut() << "Found matching logger for IP: " << req.address << std::endl;
        if (!parseLeadingInt(fields[1], req.from) || !parseLeadingInt(fields[2], req.to)) {
            // Only the requester asked: only the requester hears of it.
            server.consoleErr() << "Malformed " << command << " payload: " << payload << std::endl;
            server.sendTo(req.client, command + "Error:malformed payload");
            return;
        }
        try {
            std::thread([&server, req, command, consoleLines] {
                runStream<Record>(server, req, command, consoleLines);
            }).detach();
        } catch (const std::exception& e) {
            server.consoleErr() << command << " could not start a stream: " << e.what() << std::endl;
            server.sendTo(req.client, command + "Error:busy");
        }
    };
}

}  // namespace

std::int64_t bucketWidth(std::int64_t from, std::int64_t to, std::int64_t maxPoints) {
    if (maxPoints < 1) return 0;
    // Wide arithmetic: a hostile range must not overflow into a negative width.
    const __int128 w = (static_cast<__int128>(to) - from) * 1000 / maxPoints;
    if (w < 1) return 1;
    if (w > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(w);
}

void appendDriveLines(std::string& out, const std::vector<VfdLogRecord>& rows, std::int64_t width) {
    auto line = [&out](std::int64_t t, const float* v) {
        appendInt(out, t);
        for (int i = 0; i < 7; ++i) {
            out.push_back(',');
            DownloadTools::detail::appendFloat(out, v[i]);
        }
        out.push_back('\n');
    };
    auto values = [](const VfdLogRecord& r) {
        return std::array<float, 7>{r.currentFrequencyHz, r.commandFrequency, r.rpm, r.current,
                                    r.voltage,            r.power,            r.temperature};
    };
    if (width <= 0) {
        for (const auto& r : rows) line(r.timestamp, values(r).data());
        return;
    }
    std::size_t i = 0;
    while (i < rows.size()) {
        const std::int64_t bucket = bucketOf(rows[i].timestamp, width);
        __int128 timeSum = 0;
        double sums[7] = {};
        std::int64_t count = 0;
        for (; i < rows.size() && bucketOf(rows[i].timestamp, width) == bucket; ++i, ++count) {
            timeSum += rows[i].timestamp;
            const auto v = values(rows[i]);
            for (int k = 0; k < 7; ++k) sums[k] += v[static_cast<std::size_t>(k)];
        }
        float avg[7];
        for (int k = 0; k < 7; ++k) avg[k] = static_cast<float>(sums[k] / static_cast<double>(count));
        line(static_cast<std::int64_t>(timeSum / count), avg);
    }
}

void appendControllerLines(std::string& out, const std::vector<Logger::TagRecord>& rows, std::int64_t width) {
    if (width <= 0) {
        for (const auto& r : rows) {
            if (!r.active) continue;
            appendInt(out, r.timestamp);
            out.push_back(',');
            out += r.tag;
            out.push_back(',');
            DownloadTools::detail::appendFloat(out, r.value);
            out.push_back('\n');
        }
        return;
    }
    std::map<std::string, std::pair<double, std::int64_t>> sums;  // byte order of tag names
    bool current = false;
    std::int64_t bucket = 0;
    auto flush = [&] {
        for (const auto& [tag, s] : sums) {
            appendInt(out, bucket * width);
            out.push_back(',');
            out += tag;
            out.push_back(',');
            appendAverage(out, s.first, s.second);
            out.push_back('\n');
        }
        sums.clear();
    };
    for (const auto& r : rows) {
        if (!r.active) continue;
        const std::int64_t b = bucketOf(r.timestamp, width);
        if (!current || b != bucket) {
            flush();
            bucket = b;
            current = true;
        }
        auto& s = sums[r.tag];
        s.first += r.value;
        ++s.second;
    }
    flush();
}

std::function<void(const std::string&)> requestLogHandler(Server& server, const std::vector<Logger*>* loggers) {
    return streamHandler<VfdLogRecord>(server, loggers, "requestLog");
}

std::function<void(const std::string&)> requestPlcLogHandler(Server& server, const std::vector<Logger*>* loggers) {
    return streamHandler<Logger::TagRecord>(server, loggers, "requestPlcLog");
}

}  // namespace _LogCommands
