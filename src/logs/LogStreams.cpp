// requestLog and requestPlcLog: a job per request, on the server's stream work, reads the record store's files
// one at a time and sends one chunk message per file, averaged into time buckets when the client asks for fewer
// points.
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <type_traits>

#include "logger/LoggerStream.h"
#include "logs/DownloadTools.h"
#include "logs/LogCommands.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace _LogCommands {

namespace {

constexpr std::size_t kIntText = 20;  // "-9223372036854775808"

char* putInt(char* first, std::int64_t v) { return std::to_chars(first, first + kIntText, v).ptr; }

void appendInt(std::string& out, std::int64_t v) {
    char buf[kIntText];
    out.append(buf, putInt(buf, v));
}

// t / width toward zero; width 0 means no buckets.
std::int64_t bucketOf(std::int64_t t, std::int64_t width) { return t / width; }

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

// The lines of one chunk, added a batch of rows at a time: a bucket may span batches.
class DriveLines {
public:
    DriveLines(std::string& out, std::int64_t width) : out_(out), width_(width) {}
    void add(const std::vector<VfdLogRecord>& rows) {
        for (const auto& r : rows) {
            const std::array<float, 7> v{r.currentFrequencyHz, r.commandFrequency, r.rpm, r.current, r.voltage, r.power,
                                         r.temperature};
            if (width_ <= 0) {
                line(r.timestamp, v.data());
                continue;
            }
            const std::int64_t b = bucketOf(r.timestamp, width_);
            if (count_ > 0 && b != bucket_) finish();
            bucket_ = b;
            timeSum_ += r.timestamp;
            for (std::size_t k = 0; k < 7; ++k) sums_[k] += v[k];
            ++count_;
        }
    }
    void finish() {
        if (count_ == 0) return;
        float avg[7];
        for (int k = 0; k < 7; ++k) avg[k] = static_cast<float>(sums_[k] / static_cast<double>(count_));
        line(static_cast<std::int64_t>(timeSum_ / count_), avg);
        timeSum_ = 0;
        for (auto& s : sums_) s = 0;
        count_ = 0;
    }

private:
    // Formatted on the stack and appended at once: one append per line instead of sixteen.
    void line(std::int64_t t, const float* v) {
        char buf[kIntText + 7 * (1 + DownloadTools::detail::kFloatText) + 1];
        char* p = putInt(buf, t);
        for (int i = 0; i < 7; ++i) {
            *p++ = ',';
            p = DownloadTools::detail::putFloat(p, v[i]);
        }
        *p++ = '\n';
        out_.append(buf, p);
    }
    std::string& out_;
    const std::int64_t width_;
    std::int64_t bucket_ = 0;
    __int128 timeSum_ = 0;
    double sums_[7] = {};
    std::int64_t count_ = 0;
};

class ControllerLines {
public:
    ControllerLines(std::string& out, std::int64_t width) : out_(out), width_(width) {}
    void add(const std::vector<Logger::TagRecord>& rows) {
        for (const auto& r : rows) {
            if (!r.active) continue;
            if (width_ <= 0) {
                line(r.timestamp, r.tag, r.value);
                continue;
            }
            const std::int64_t b = bucketOf(r.timestamp, width_);
            if (!current_ || b != bucket_) {
                finish();
                bucket_ = b;
                current_ = true;
            }
            auto& s = sums_[r.tag];
            s.first += r.value;
            ++s.second;
        }
    }
    void finish() {
        for (const auto& [tag, s] : sums_)
            line(bucket_ * width_, tag, static_cast<float>(s.first / static_cast<double>(s.second)));
        sums_.clear();
    }

private:
    void line(std::int64_t t, const std::string& tag, float value) {
        appendInt(out_, t);
        out_.push_back(',');
        out_ += tag;
        out_.push_back(',');
        DownloadTools::detail::appendFloat(out_, value);
        out_.push_back('\n');
    }
    std::string& out_;
    const std::int64_t width_;
    std::map<std::string, std::pair<double, std::int64_t>> sums_;  // byte order of tag names
    bool current_ = false;
    std::int64_t bucket_ = 0;
};

template <typename Record>
using LinesOf = std::conditional_t<std::is_same_v<Record, VfdLogRecord>, DriveLines, ControllerLines>;

// Room reserved for the chunk of a file before it is built: about its rows as text (a drive row takes
// 44 bytes in the file and about 60 as text), so the text is written in place and not copied as it
// grows. Pages reserved and not written cost nothing.
std::size_t chunkEstimate(const std::string& file) {
    constexpr std::uintmax_t kMost = 64u << 20;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return 0;
    return static_cast<std::size_t>(std::min(size + size / 2, kMost));
}

// One file at a time: the next chunk is built only once the client has room for it, and only while
// the stream holds one of the gate's places, which it gives back before it waits for the client
// again, so a client that reads nothing holds one chunk and no place.
template <typename Record>
void runStream(Server& server, const Request& req, const std::string& command, bool consoleLines, StreamGate& gate) {
    const std::function<bool()> wanted = [&server, client = req.client] { return replyWanted(server, client); };
    const std::string what = command + " stream of " + req.address;
    try {
        const auto files = req.logger->filesInRange(req.from, req.to);
        const std::int64_t width = bucketWidth(req.from, req.to, req.maxPoints);
        std::size_t next = 0;
        std::uint64_t n = 0;
        // Handed to the server without a copy; once it has been written and dropped there, the next chunk is
        // built in the same memory, which is mapped already.
        auto msg = std::make_shared<std::string>();
        bool abandoned = false;
        // The chunk of the next file with rows in the range; false when none is left or nobody reads any more.
        auto build = [&]() -> bool {
            while (next < files.size()) {
                // Files without rows in the range send nothing: a client that has gone is noticed here too.
                if (!wanted()) {
                    abandoned = true;
                    return false;
                }
                const std::string& listed = files[next++];
                StreamGate::Place place(gate, wanted);
                if (!place) {
                    abandoned = true;
                    return false;
                }
                if (msg.use_count() != 1) msg = std::make_shared<std::string>();
                std::string& out = *msg;
                out.clear();
                out.reserve(chunkEstimate(listed));
                out += command;
                out += "Chunk:";
                out += req.address;
                out += ',';
                appendInt(out, static_cast<std::int64_t>(n + 1));
                out += '\n';
                std::size_t rows = 0;
                LinesOf<Record> lines(out, width);
                const std::string file =
                    req.logger->streamFile<Record>(listed, req.from, req.to, [&](const std::vector<Record>& batch) {
                        rows += batch.size();
                        lines.add(batch);
                    });
                if (file.empty() || rows == 0) continue;
                lines.finish();
                ++n;
                if (consoleLines) {
                    server.consoleOut() << "Sent log chunk " << fs::path(file).filename().string() << " (" << rows
                                        << " rows) for IP: " << req.address << " at "
                                        << formatTimestampMs(Logger::nowMillis()) << ", file covers " << rangeText(file)
                                        << ", requested " << formatTimestampMs(req.from * 1000) << " to "
                                        << formatTimestampMs(req.to * 1000) << std::endl;
                }
                return true;
            }
            return false;
        };
        // The first chunk is ready before the client is first waited for: a stream held from its start
        // has its first file read.
        bool more = build();
        if (abandoned || !waitForRoom(server, req.client, what)) return;
        server.sendTo(req.client, command + "Start:" + req.address);
        while (more) {
            if (!waitForRoom(server, req.client, what)) return;
            server.sendTo(req.client, std::shared_ptr<const std::string>(msg));
            if (!waitForRoom(server, req.client, what)) return;
            more = build();
        }
        if (abandoned) return;
        if (consoleLines) server.consoleOut() << "Finished log stream for IP: " << req.address << std::endl;
        if (!waitForRoom(server, req.client, what)) return;
        server.sendTo(req.client, command + "Done:" + req.address);
    } catch (const std::exception& e) {
        // Memory exhaustion: the client still learns that the stream is over.
        server.consoleErr() << command << " stream failed for " << req.address << ": " << e.what() << std::endl;
        server.sendTo(req.client, command + "Done:" + req.address);
    }
}

template <typename Record>
CommandHandler streamHandler(Server& server, const std::vector<Logger*>* loggers, std::string command,
                             StreamGate& gate) {
    constexpr bool consoleLines = std::is_same_v<Record, VfdLogRecord>;
    return [&server, loggers, command, &gate](const Caller& caller, const std::string& payload) {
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
        req.client = caller.client;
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
        // Beyond the client's two streams, or the server's, the client hears at once.
        if (!server.runFor(Server::Work::stream, nextStreamKey(), req.client, [&server, req, command, &gate] {
                runStream<Record>(server, req, command, consoleLines, gate);
            }))
            server.sendTo(req.client, command + "Error:busy");
    };
}

}  // namespace

namespace detail {
std::chrono::milliseconds stallLimit{std::chrono::minutes(2)};
}  // namespace detail

std::string nextStreamKey() {
    static std::atomic<std::uint64_t> counter{0};
    return "stream#" + std::to_string(++counter);
}

bool replyWanted(Server& server, unsigned long client) { return !server.stopping() && server.clientConnected(client); }

bool waitForRoom(Server& server, unsigned long client, const std::string& what) {
    unsigned long before = server.pendingBytes(client);
    for (;;) {
        if (server.waitForClient(client, kQueueLimit, detail::stallLimit)) return true;
        if (!replyWanted(server, client)) return false;
        // A slow reader that keeps reading keeps its reply; one that reads nothing gives its place up.
        const unsigned long now = server.pendingBytes(client);
        if (now >= before) {
            server.consoleErr() << what << " ended: client " << client << " read nothing for "
                                << std::chrono::duration_cast<std::chrono::seconds>(detail::stallLimit).count() << " s"
                                << std::endl;
            return false;
        }
        before = now;
    }
}

std::int64_t bucketWidth(std::int64_t from, std::int64_t to, std::int64_t maxPoints) {
    if (maxPoints < 1) return 0;
    // Wide arithmetic: a hostile range must not overflow into a negative width.
    const __int128 w = (static_cast<__int128>(to) - from) * 1000 / maxPoints;
    if (w < 1) return 1;
    if (w > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(w);
}

void appendDriveLines(std::string& out, const std::vector<VfdLogRecord>& rows, std::int64_t width) {
    DriveLines lines(out, width);
    lines.add(rows);
    lines.finish();
}

void appendControllerLines(std::string& out, const std::vector<Logger::TagRecord>& rows, std::int64_t width) {
    ControllerLines lines(out, width);
    lines.add(rows);
    lines.finish();
}

CommandHandler requestLogHandler(Server& server, const std::vector<Logger*>* loggers, StreamGate& gate) {
    return streamHandler<VfdLogRecord>(server, loggers, "requestLog", gate);
}

CommandHandler requestPlcLogHandler(Server& server, const std::vector<Logger*>* loggers, StreamGate& gate) {
    return streamHandler<Logger::TagRecord>(server, loggers, "requestPlcLog", gate);
}

}  // namespace _LogCommands
