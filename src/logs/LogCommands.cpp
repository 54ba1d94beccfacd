/*
 * Answers the two log listing commands and holds the small helpers the log commands share: the log
 * type table, name checks, base64, number parsing and time text. A listing request is cut into
 * words and checked, its log type is turned into a base directory, and the files found there go
 * back to the caller as one text message per device. Listings are built and sent inside the
 * handler itself, while downloads queue their work on the server. bindLogCommands ties the command
 * names to their handlers.
 */
#include "logs/LogCommands.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "logs/DownloadTools.h"
#include "server/HttpText.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace fs = std::filesystem;

namespace _LogCommands {

namespace {

struct LogType {
    const char* name;
    const char* base;
};
// The one list of valid log types; its order is also the order in which listAllLogs reports. The
// telemetry base is the parent of the other three, so a name like "Parameters" can sit beside
// device directories there.
constexpr LogType kLogTypes[] = {
    {"telemetry", "Logs"},
    {"parameters", "Logs/Parameters"},
    {"motors", "Logs/Motors"},
    {"faultEvents", "Logs/FaultEvents"},
};

constexpr const char* kBlanks = " \t\r\n";

// Leading blanks removed, then cut at the next blank: the first word.
std::string firstWord(const std::string& s) {
    const std::size_t start = s.find_first_not_of(kBlanks);
    if (start == std::string::npos) return {};
    const std::size_t end = s.find_first_of(kBlanks, start);
    return s.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A header line, then "file,size" per file. A device without files yields the header alone, which
// is still a valid reply.
std::string listingMessage(const std::string& device, const std::string& logType, const std::string& base) {
    std::string msg = "logsList:" + device + "," + logType + "\n";
    for (const auto& path : DownloadTools::parquetFiles(device, base)) {
        // The error_code form does not throw: a file renamed or removed since the directory was
        // read is listed with size 0 and the rest still follow.
        std::error_code ec;
        const auto size = fs::file_size(path, ec);
        msg += fs::path(path).filename().string() + "," + std::to_string(ec ? 0 : size) + "\n";
    }
    return msg;
}

}  // namespace

// Only the text before the first blank counts, so "motors x" gives "Logs/Motors". An empty result
// means the type is unknown, and callers must test for it before using it as a path.
std::string logBaseDirectory(const std::string& logType) {
    const std::string type = logType.substr(0, logType.find_first_of(kBlanks));
    for (const auto& t : kLogTypes)
        if (type == t.name) return t.base;
    return {};
}

// Local time, with the milliseconds dropped: 1999 becomes second 1. Gives "?" when the time cannot
// be converted.
std::string formatTimestampMs(std::int64_t ms) {
    const time_t seconds = static_cast<time_t>(ms / 1000);
    struct tm local {};
    if (!localtime_r(&seconds, &local)) return "?";
    char buf[64];
    const std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(buf, n);
}

// The name becomes a path component, so the allowed characters leave out both slashes, and "." and
// ".." are refused although their characters pass.
bool isDeviceName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_not_of("0123456789.:abcdefABCDEF") == std::string::npos;
}

bool isSafeExportName(const std::string& name) { return HttpFiles::isValidDownloadName(name); }

// Three bytes become four characters; a remainder is padded with "=". The single byte 0x4D gives
// indexes 19 and 16, hence "TQ==". Input whose size is a multiple of 3 has no padding.
std::string base64Encode(const std::uint8_t* data, std::size_t size) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back(alphabet[v & 63]);
    }
    if (size - i == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out += "==";
    } else if (size - i == 2) {
        const std::uint32_t v = (std::uint32_t(data[i]) << 16) | (std::uint32_t(data[i + 1]) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

// Leading blanks and a sign are accepted and trailing text is ignored, so "12abc" gives 12. On
// failure the value is left untouched, so callers keep their default.
bool parseLeadingInt(const std::string& field, std::int64_t& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it; an old ERANGE would reject a good
    // number.
    errno = 0;
    const long long v = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE) return false;
    value = static_cast<std::int64_t>(v);
    return true;
}

CommandHandler listLogsHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) {
        const unsigned long client = caller.client;
        const std::size_t comma = payload.find(',');
        // Without a comma the whole payload is taken here and the log type stays empty, which is
        // refused below as malformed.
        const std::string device = firstWord(payload.substr(0, comma));
        std::string logType;
        if (comma != std::string::npos) {
            const std::size_t next = payload.find(',', comma + 1);
            logType =
                firstWord(payload.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1));
        }
        if (device.empty() || logType.empty() || !isDeviceName(device)) {
            server.consoleErr() << "Malformed listLogs payload: " << payload << std::endl;
            server.sendTo(client, "listLogsError:malformed payload");
            return;
        }
        const std::string base = logBaseDirectory(logType);
        if (base.empty()) {
            server.sendTo(client, "listLogsError:unknown log type " + logType);
            return;
        }
        server.sendTo(client, listingMessage(device, logType, base));
    };
}

CommandHandler listAllLogsHandler(Server& server) {
    return [&server](const Caller& caller, const std::string&) {
        const unsigned long client = caller.client;
        for (const auto& t : kLogTypes) {
            // The name check drops subdirectories of the base that hold other log types.
            for (const auto& device : DownloadTools::loggedDevices(t.base))
                if (isDeviceName(device)) server.sendTo(client, listingMessage(device, t.name, t.base));
        }
        // Sent even when nothing was listed, so the client can tell the end from a delay.
        server.sendTo(client, "logsListDone:");
    };
}

// The handlers keep a reference to the server, so it must outlive them.
void bindLogCommands(Server& server, std::vector<Logger*>* loggers, StreamGate& gate) {
    WebserverBinds::bindCommand(server, "listLogs", listLogsHandler(server));
    WebserverBinds::bindCommand(server, "listAllLogs", listAllLogsHandler(server));
    WebserverBinds::bindCommand(server, "requestLog", requestLogHandler(server, loggers, gate));
    WebserverBinds::bindCommand(server, "requestPlcLog", requestPlcLogHandler(server, loggers, gate));
    WebserverBinds::bindCommand(server, "downloadLogs", downloadLogsHandler(server));
    WebserverBinds::bindCommand(server, "downloadFetch", downloadFetchHandler(server));
}

}  // namespace _LogCommands
