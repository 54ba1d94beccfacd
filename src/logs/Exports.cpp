// downloadLogs builds a ZIP archive of one device's log files in "Exports"; downloadFetch sends a
// file of that directory as base64 chunks. An archive is written under a temporary name in a
// directory that the download route cannot reach and renamed when complete; exports run one at a time
// on the server's export work, fetches as its stream work.
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include "logger/LoggerFileManager.h"
#include "logs/DownloadTools.h"
#include "logs/LogCommands.h"
#include "logs/ZipWriter.h"
#include "server/Server.h"

namespace fs = std::filesystem;

namespace _LogCommands {

namespace detail {
std::function<void(std::size_t)> beforeExportMember;
}  // namespace detail

namespace {

constexpr const char* kExportDir = "Exports";
// Below the export directory but not a name the download route serves (names hold no "/").
constexpr const char* kPartialDir = "Exports/.partial";
constexpr std::chrono::milliseconds kProgressPeriod{250};
constexpr std::size_t kFetchChunk = 3072;

constexpr const char* kBlankChars = " \t\r\n";

std::string trim(const std::string& s) {
    const std::size_t a = s.find_first_not_of(kBlankChars);
    if (a == std::string::npos) return {};
    const std::size_t b = s.find_last_not_of(kBlankChars);
    return s.substr(a, b - a + 1);
}

// Same name, same mutex; a fixed table, so memory does not grow with the names clients send.
std::mutex& archiveLock(const std::string& name) {
    static std::mutex locks[64];
    return locks[std::hash<std::string>{}(name) % 64];
}

struct ExportRequest {
    unsigned long client = 0;
    std::string device, logType, base;
    std::set<std::string> wanted;
    bool csv = true;
};

struct Member {
    std::string name;
    std::size_t size = 0;
    std::string columns;
};

std::string joinColumns(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
    return out;
}

enum class MemberResult { added, unreadable, vanished, writeFailed };

// Reads one log file into member bytes; a file renamed since it was listed (an append names it after
// its new range, a USB migration moves it) is found again by its index.
MemberResult buildMember(const ExportRequest& req, const std::string& listed, ZipWriter::Archive& archive,
                         std::vector<Member>& members) {
    std::string path = listed;
    // Each miss means the file was renamed between two looks; an append renames it once a minute,
    // so a few tries always catch it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::string> columns;
        switch (DownloadTools::readMember(path, req.csv, bytes, columns)) {
            case DownloadTools::MemberRead::unreadable: return MemberResult::unreadable;
            case DownloadTools::MemberRead::missing:
                // A directory listing can miss an entry that is being renamed: look a few times
                // before calling the file gone.
                for (int look = 0; look < 5; ++look) {
                    path = DownloadTools::findAgainByIndex(listed, req.device, req.base);
                    if (!path.empty()) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (path.empty()) return MemberResult::vanished;
                continue;
            case DownloadTools::MemberRead::ok: break;
        }
        const std::string name = fs::path(listed).stem().string() + (req.csv ? ".csv" : ".parquet");
        if (!archive.add(name, bytes)) return MemberResult::writeFailed;
        members.push_back({name, bytes.size(), joinColumns(columns)});
        return MemberResult::added;
    }
    return MemberResult::vanished;
}

void runExport(Server& server, ExportRequest req) {
    const unsigned long client = req.client;
    const std::string failure = "downloadError:could not read " + req.logType + " logs for " + req.device;
    std::vector<std::string> files;
    for (const auto& path : DownloadTools::parquetFiles(req.device, req.base))
        if (req.wanted.empty() || req.wanted.count(fs::path(path).filename().string())) files.push_back(path);
    if (files.empty()) {
        server.sendTo(client, "downloadError:no " + req.logType + " logs for " + req.device);
        return;
    }
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    for (const auto& f : files) {
        std::error_code ec;
        const auto s = fs::file_size(f, ec);
        sizes.push_back(ec ? 0 : s);
        total += sizes.back();
    }

    const std::string archiveName = req.device + "_" + req.logType + ".zip";
    std::lock_guard<std::mutex> serial(archiveLock(archiveName));

    // Told after each member, at most every kProgressPeriod, and 100 once at the end.
    std::uint64_t processed = 0;
    int lastPct = -1;
    auto lastSent = std::chrono::steady_clock::now();
    auto progress = [&](bool now) {
        const int pct = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(processed * 100 / total, 100));
        if (pct == lastPct || (!now && std::chrono::steady_clock::now() - lastSent < kProgressPeriod)) return;
        server.sendTo(client, "downloadProgress:" + std::to_string(pct));
        lastPct = pct;
        lastSent = std::chrono::steady_clock::now();
    };
    progress(true);

    std::vector<Member> members;
    bool failed = false, abandoned = false;
    std::string failReply = failure;
    const fs::path final = fs::path(kExportDir) / archiveName;
    std::error_code ec;
    try {
        fs::create_directories(kPartialDir, ec);
        const fs::path partial = fs::path(kPartialDir) / archiveName;
        {
            ZipWriter::Archive archive(partial.string());
            for (std::size_t i = 0; i < files.size() && !failed; ++i) {
                // Nobody is left to fetch it: the earlier archive of the name stays as it was.
                if (!replyWanted(server, client)) {
                    abandoned = true;
                    break;
                }
                if (detail::beforeExportMember) detail::beforeExportMember(i);
                switch (buildMember(req, files[i], archive, members)) {
                    case MemberResult::added:
                    case MemberResult::unreadable: break;  // a damaged file is left out, as before
                    case MemberResult::vanished:
                        // The log went away under the export (a stick pulled): a partial archive is no export.
                        server.consoleErr()
                            << "downloadLogs: " << files[i] << " disappeared during the export" << std::endl;
                        failed = true;
                        break;
                    case MemberResult::writeFailed:
                        failReply = "downloadError:could not write " + req.logType + " archive for " + req.device;
                        failed = true;
                        break;
                }
                processed += sizes[i];
                progress(false);
            }
            if (abandoned) failed = true;
            if (!failed && !members.empty() && !archive.finish()) {
                failReply = "downloadError:could not write " + req.logType + " archive for " + req.device;
                failed = true;
            }
        }
        if (!failed && !members.empty()) {
            fs::rename(partial, final, ec);
            if (ec) {
                server.consoleErr() << "downloadLogs: could not move " << partial.string() << " to " << final.string()
                                    << ": " << ec.message() << std::endl;
                failReply = "downloadError:could not write " + req.logType + " archive for " + req.device;
                failed = true;
            }
        }
        if (failed || members.empty()) fs::remove(partial, ec);
    } catch (...) {
        // The failure reply follows the last progress, as on every other way out.
        if (lastPct != 100) server.sendTo(client, "downloadProgress:100");
        throw;
    }
    if (abandoned) return;
    if (lastPct != 100) server.sendTo(client, "downloadProgress:100");

    if (failed || members.empty()) {
        server.sendTo(client, failReply);
        return;
    }
    for (const auto& m : members)
        server.sendTo(client, "downloadSchema:" + m.name + "," + std::to_string(m.size) + "," + m.columns);
    const auto size = fs::file_size(final, ec);
    server.sendTo(client, "downloadArchive:" + archiveName + "," + std::to_string(ec ? 0 : size));
    server.sendTo(client, "downloadAck:" + req.device + "," + req.logType);
}

void runFetch(Server& server, unsigned long client, const std::string& name) {
    const fs::path path = fs::path(kExportDir) / name;
    std::error_code ec;
    // A directory (".partial") opens on Linux but is no export.
    std::ifstream in;
    if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
    if (!in.is_open() || !in) {
        server.sendTo(client, "downloadFileError:no such export " + name);
        return;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    server.sendTo(client, "downloadFileStart:" + name + "," + std::to_string(size < 0 ? 0 : size));
    std::uint64_t count = 0;
    std::uint8_t buf[kFetchChunk];
    for (;;) {
        in.read(reinterpret_cast<char*>(buf), kFetchChunk);
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        if (!waitForRoom(server, client, "downloadFetch of " + name)) return;
        ++count;
        server.sendTo(client,
                      "downloadFileChunk:" + name + "," + std::to_string(count) + "\n" + base64Encode(buf, got));
        if (got < kFetchChunk) break;
    }
    server.sendTo(client, "downloadFileDone:" + name + "," + std::to_string(count));
}

}  // namespace

CommandHandler downloadLogsHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) {
        server.consoleOut() << "downloadLogs requested: " << payload << std::endl;
        ExportRequest req;
        req.client = caller.client;
        const std::size_t nl = payload.find('\n');
        const std::string header = payload.substr(0, nl);
        std::vector<std::string> fields;
        std::size_t pos = 0;
        while (fields.size() < 3) {
            const std::size_t comma = header.find(',', pos);
            fields.push_back(trim(header.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        fields.resize(3);
        req.device = fields[0];
        req.logType = fields[1];
        req.csv = fields[2] != "parquet";
        if (nl != std::string::npos) {
            std::size_t at = nl + 1;
            while (at <= payload.size()) {
                const std::size_t end = payload.find('\n', at);
                const std::string line =
                    trim(payload.substr(at, end == std::string::npos ? std::string::npos : end - at));
                if (!line.empty()) req.wanted.insert(line);
                if (end == std::string::npos) break;
                at = end + 1;
            }
        }
        if (req.device.empty() || req.logType.empty() || !isDeviceName(req.device) ||
            !isSafeExportName(req.device + "_" + req.logType + ".zip")) {
            server.consoleErr() << "Malformed downloadLogs payload: " << payload << std::endl;
            server.sendTo(req.client, "downloadError:malformed payload");
            return;
        }
        req.base = logBaseDirectory(req.logType);
        if (req.base.empty()) {
            server.consoleErr() << req.logType << " is not a valid log type for downloadLogs" << std::endl;
            server.sendTo(req.client, "downloadError:unknown log type " + req.logType);
            return;
        }
        const unsigned long client = req.client;
        // One export at a time for the whole server, a few waiting, one per client.
        const bool queued = server.runFor(Server::Work::exporting, "export", client, [&server, req]() mutable {
            // Made before the request is moved away, so the reply still names the type and device.
            const unsigned long client = req.client;
            const std::string failure = "downloadError:could not read " + req.logType + " logs for " + req.device;
            try {
                runExport(server, std::move(req));
            } catch (const std::exception& e) {
                server.consoleErr() << "downloadLogs failed: " << e.what() << std::endl;
                server.sendTo(client, failure);
            }
        });
        if (!queued) server.sendTo(client, "downloadError:busy");
    };
}

CommandHandler downloadFetchHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) {
        const std::string name = trim(payload);
        const unsigned long client = caller.client;
        if (!isSafeExportName(name)) {
            server.sendTo(client, "downloadFileError:bad export name");
            return;
        }
        const bool queued = server.runFor(Server::Work::stream, nextStreamKey(), client, [&server, client, name] {
            try {
                runFetch(server, client, name);
            } catch (const std::exception& e) {
                server.consoleErr() << "downloadFetch failed: " << e.what() << std::endl;
            }
        });
        if (!queued) server.sendTo(client, "downloadFileError:busy");
    };
}

}  // namespace _LogCommands
