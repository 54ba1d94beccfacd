// requestHistory: a drive's in-memory history of the last minutes, sent in messages of at most 200
// samples and no faster than the client takes them.
#include <charconv>
#include <functional>

#include "logs/DownloadTools.h"
#include "logs/LogCommands.h"
#include "server/Server.h"

namespace _LogCommands {

namespace {

struct HistoryRequest {
    unsigned long client = 0;
    const VFD* drive = nullptr;
    std::string address;
    std::int64_t since = 0;
};

// Each message is built while holding one of the gate's places, given back before the client is waited for.
// The history is read a message's worth at a time rather than copied whole, so a client that reads
// nothing holds no more than one message; samples that age out while it does not read are not sent
// (the telemetry log keeps them).
void runHistory(Server& server, const HistoryRequest& req, StreamGate& gate) {
    const std::function<bool()> wanted = [&server, client = req.client] { return replyWanted(server, client); };
    try {
        // Samples the poll thread adds from now on are not sent.
        auto [next, end] = req.drive->historyRange(req.since);
        while (next < end) {
            if (!waitForRoom(server, req.client, "requestHistory of " + req.address)) return;
            StreamGate::Place place(gate, wanted);
            if (!place) return;
            VFD::HistoryPage page = req.drive->historyPage(next, end, req.since, kHistoryRowsPerMessage);
            next = page.next;
            if (page.samples.empty()) break;
            std::string msg;
            msg.reserve(64 * page.samples.size() + 32 + req.address.size());
            msg += "historyData:";
            msg += req.address;
            msg.push_back('\n');
            appendHistoryLines(msg, page.samples, 0, page.samples.size());
            server.sendTo(req.client, msg);
        }
    } catch (const std::exception& e) {
        server.consoleErr() << "requestHistory failed for " << req.address << ": " << e.what() << std::endl;
    }
}

}  // namespace

void appendHistoryLines(std::string& out, const std::vector<VFD::HistorySample>& samples, std::size_t begin,
                        std::size_t end) {
    for (std::size_t i = begin; i < end && i < samples.size(); ++i) {
        const auto& s = samples[i];
        char buf[32];
        const auto r = std::to_chars(buf, buf + sizeof buf, s.timestamp);
        out.append(buf, r.ptr);
        for (float v : {s.setFrequency, s.commandedFrequency, s.rpm, s.current, s.voltage, s.power, s.temperature}) {
            out.push_back(',');
            DownloadTools::detail::appendFloat(out, v);
        }
        out.push_back('\n');
    }
}

CommandHandler requestHistoryHandler(Server& server, const std::vector<VFD*>* drives, StreamGate& gate) {
    return [&server, drives, &gate](const Caller& caller, const std::string& payload) {
        HistoryRequest req;
        req.client = caller.client;
        const std::size_t comma = payload.find(',');
        req.address = payload.substr(0, comma);
        if (req.address.empty()) {
            server.sendTo(req.client, "historyError:malformed payload");
            return;
        }
        if (comma != std::string::npos) {
            const std::size_t next = payload.find(',', comma + 1);
            const std::string since =
                payload.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
            if (since.empty() || !parseLeadingInt(since, req.since)) req.since = 0;
        }
        if (drives)
            for (const VFD* d : *drives)
                if (d && d->ipAddress() == req.address) {
                    req.drive = d;
                    break;
                }
        if (!req.drive) {
            server.sendTo(req.client, "historyError:unknown drive " + req.address);
            return;
        }
        if (!server.runFor(Server::Work::stream, nextStreamKey(), req.client,
                           [&server, req, &gate] { runHistory(server, req, gate); }))
            server.sendTo(req.client, "historyError:busy");
    };
}

}  // namespace _LogCommands
