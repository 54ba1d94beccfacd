#pragma once
// The log commands of the text protocol: listing the record logs, streaming a drive's or a
// controller's telemetry, exporting log files into ZIP archives and fetching those archives.

#include "server/Caller.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/VFD.h"
#include "logger/LoggerCore.h"
#include "logger/VfdLogRecord.h"
#include "logs/StreamGate.h"

class Server;

namespace _LogCommands {

// Registers listLogs, listAllLogs, requestLog, requestPlcLog, downloadLogs and downloadFetch.
// Streams take turns at `gate` to build their chunks.
void bindLogCommands(Server& server, std::vector<Logger*>* loggers, StreamGate& gate = StreamGate::shared());

CommandHandler listLogsHandler(Server& server);
CommandHandler listAllLogsHandler(Server& server);
CommandHandler requestLogHandler(Server& server, const std::vector<Logger*>* loggers,
                                 StreamGate& gate = StreamGate::shared());
CommandHandler requestPlcLogHandler(Server& server, const std::vector<Logger*>* loggers,
                                    StreamGate& gate = StreamGate::shared());
CommandHandler downloadLogsHandler(Server& server);
CommandHandler downloadFetchHandler(Server& server);
// requestHistory is bound by start-up, after the binder, with the process-wide drive list.
CommandHandler requestHistoryHandler(Server& server, const std::vector<VFD*>* drives,
                                     StreamGate& gate = StreamGate::shared());

// Base directory of a log type ("telemetry", "parameters", "motors", "faultEvents"); empty when unknown.
std::string logBaseDirectory(const std::string& logType);
// Local time of epoch milliseconds as "%Y-%m-%d %H:%M:%S".
std::string formatTimestampMs(std::int64_t ms);
// A device directory name: address characters only (IPv4 or IPv6 text), never "." or "..". Keeps
// clients to device logs, away from the other record logs that share a base directory.
bool isDeviceName(const std::string& name);
// The one name check of exports, fetches and the "/download/*" route.
bool isSafeExportName(const std::string& name);
std::string base64Encode(const std::uint8_t* data, std::size_t size);

// Bytes a stream or fetch lets wait for one client before it sends more.
inline constexpr unsigned long kQueueLimit = 16384;
// How often a stream waiting at the gate asks whether its client is still there.
inline constexpr std::chrono::milliseconds kWaitStep{50};

// Streams, histories and fetches run as work of the server's `stream` kind, each on a line of its own.
std::string nextStreamKey();
// Whether a reply of `client` still has a reader: the client is there and the server is not stopping.
bool replyWanted(Server& server, unsigned long client);
// Waits, woken by the client's writes, until no more than kQueueLimit bytes wait for it. False when the reply
// should end: the client has gone, the server stops, or the client's queue has not shrunk for the stall limit
// (said on the console, naming `what`).
bool waitForRoom(Server& server, unsigned long client, const std::string& what);

// Samples in one "historyData:" message.
inline constexpr std::size_t kHistoryRowsPerMessage = 200;
// One line per sample in [begin, end): epoch milliseconds, then the seven values in sample order.
void appendHistoryLines(std::string& out, const std::vector<VFD::HistorySample>& samples, std::size_t begin,
                        std::size_t end);

// Bucket width in milliseconds for a range in seconds; 0 means every row is sent.
std::int64_t bucketWidth(std::int64_t from, std::int64_t to, std::int64_t maxPoints);
// Appends the lines of one chunk.
void appendDriveLines(std::string& out, const std::vector<VfdLogRecord>& rows, std::int64_t width);
void appendControllerLines(std::string& out, const std::vector<Logger::TagRecord>& rows, std::int64_t width);
// The leading decimal integer of a field as strtoll reads it; nothing when there is none or it does not fit.
bool parseLeadingInt(const std::string& field, std::int64_t& value);

namespace detail {
// Called by an export worker before member `index` (from 0); tests use it to change the world at a fixed step.
extern std::function<void(std::size_t index)> beforeExportMember;
// How long a client whose queue is over the limit may go without its queue shrinking before its reply ends
// (two minutes); tests shorten it while no reply runs.
extern std::chrono::milliseconds stallLimit;
}  // namespace detail

}  // namespace _LogCommands
