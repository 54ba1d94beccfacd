/*
 * Serves the controller tag command, the fault commands and the fault history, and links fault
 * events and compared values to the devices. Each handler splits its payload at commas, finds the
 * device by address and replies to the requesting client. Requests that only read are answered
 * without an authentication check, while those that change tags or faults pass one first. The
 * returned functions keep references to the server and the device lists, so these must outlive
 * them.
 */
#include "app/DeviceCommands.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "app/DriveService.h"
#include "server/Server.h"

namespace {

// Fields at every comma; missing ones are empty.
std::vector<std::string> splitFields(const std::string& payload) {
    // "a,,b" gives "a", "" and "b", and an empty payload gives one empty field, so the result is
    // never empty.
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (true) {
        auto comma = payload.find(',', start);
        out.push_back(payload.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

std::string field(const std::vector<std::string>& f, std::size_t i) { return i < f.size() ? f[i] : std::string(); }

// The whole text must be a number: "5.5" gives 5.5, while "5.5A" leaves the end pointer before the
// last character and gives none. errno is cleared first because strtof sets it on a range error
// but does not reset it on success. A tiny result that is not zero is kept even with ERANGE.
std::optional<float> parseThreshold(const std::string& text) {
    if (text.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const float v = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    // A threshold is kept as written or not at all: not one that overflows, underflows to zero or is no number.
    if (!std::isfinite(v) || (errno == ERANGE && v == 0.0f)) return std::nullopt;
    return v;
}

}  // namespace

CommandHandler plcTagHandler(Server& server, const std::vector<PLC*>& plcs) {
    return [&server, &plcs](const Caller& caller, const std::string& payload) {
        const unsigned long client = caller.client;
        const auto first = payload.find(',');
        if (first == std::string::npos) {
            server.sendTo(client, "PLCTagError:,malformed payload");
            return;
        }
        const std::string action = payload.substr(0, first);
        const auto second = payload.find(',', first + 1);
        const std::string ip =
            payload.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        // The tag name is everything after the second comma, so it may hold commas itself:
        // "track,A,Grid[1,2]" gives the tag "Grid[1,2]".
        const std::string third = second == std::string::npos ? std::string() : payload.substr(second + 1);
        PLC* plc = nullptr;
        for (PLC* p : plcs)
            if (p->ipAddress() == ip) {
                plc = p;
                break;
            }
        if (!plc) {
            server.sendTo(client, "PLCTagError:" + ip + ",unknown PLC " + ip);
            return;
        }
        bool refresh = false;
        if (action == "track" || action == "untrack") {
            if (third.empty()) {
                server.sendTo(client, "PLCTagError:" + ip + ",missing tag name");
                return;
            }
            // Tracking and untracking change what is saved, so they pass this check, and they do
            // so before the device is touched. A list request does not come here.
            if (server.denyIfUnauthed(caller, "PLCTag")) return;
            if (!(action == "track" ? plc->trackTag(third) : plc->untrackTag(third))) {
                server.sendTo(client, "PLCTagError:" + ip + ",tag " + third + " could not be saved");
                return;
            }
        } else if (action == "list") {
            refresh = third == "refresh";
        } else {
            server.sendTo(client, "PLCTagError:" + ip + ",unknown action " + action);
            return;
        }
        // After a successful track or untrack the reply is the whole tag list, so the client sees
        // the new state without asking again.
        const auto names = plc->printTags(refresh);
        if (names.empty()) {
            server.sendTo(client, "PLCTagError:" + ip + "," + plc->lastError());
            return;
        }
        // Read after the change above, so the flags in the reply include it.
        const auto tracked = plc->trackedTags();
        auto isTracked = [&](const std::string& n) {
            return std::find(tracked.begin(), tracked.end(), n) != tracked.end();
        };
        std::string reply = "PLCTag:" + ip + "," + action + "\n";
        for (const auto& n : names) reply += n + "," + plc->tagType(n) + "," + (isTracked(n) ? "1" : "0") + "\n";
        // A tracked tag that the controller's list does not hold still gets a row, marked 1, so
        // the client can see it and untrack it.
        for (const auto& t : tracked)
            if (std::find(names.begin(), names.end(), t) == names.end()) reply += t + "," + plc->tagType(t) + ",1\n";
        server.sendTo(client, reply);
    };
}

CommandHandler faultsHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    return [&server, &drives, &plcs](const Caller& caller, const std::string& payload) {
        const unsigned long client = caller.client;
        const auto f = splitFields(payload);
        const std::string address = field(f, 0), sub = field(f, 1);
        if (address.empty() || sub.empty()) {
            server.consoleErr() << "Malformed faults payload: " << payload << '\n';
            server.sendTo(client, "faultsError:malformed payload");
            return;
        }
        VFD* drive = nullptr;
        PLC* plc = nullptr;
        for (VFD* d : drives)
            if (d->ipAddress() == address) {
                drive = d;
                break;
            }
        // Controllers are searched only when no drive has the address, so past the unknown-device
        // test exactly one of the two pointers is set. The later choices between drive and
        // controller rely on that.
        if (!drive)
            for (PLC* p : plcs)
                if (p->ipAddress() == address) {
                    plc = p;
                    break;
                }
        if (!drive && !plc) {
            server.sendTo(client, "faultsError:unknown device " + address);
            return;
        }
        if (sub == "showFaults") {
            std::ostringstream s;
            s << "faultsData:" << address << '\n';
            for (const auto& r : drive ? drive->listFaults() : plc->listFaults())
                s << r.name << ',' << r.parameter << ',' << r.operand << ',' << r.value << ','
                  << (r.stopMotor ? '1' : '0') << ',' << r.compareIp << ',' << r.compareTag << '\n';
            server.sendTo(client, s.str());
            return;
        }
        if (sub != "add" && sub != "remove") {
            server.sendTo(client, "faultsError:unknown command " + sub);
            return;
        }
        // Showing faults has already returned and unknown subcommands are refused, so only add and
        // remove reach this check.
        if (server.denyIfUnauthed(caller, "faults")) return;
        const std::string name = field(f, 2);
        if (sub == "remove") {
            // An empty name is refused here, without asking the device.
            const ChangeResult removed = name.empty() ? ChangeResult::refused("no such fault ")
                                         : drive      ? drive->removeFault(name)
                                                      : plc->removeFault(name);
            server.sendTo(client,
                          removed ? "faultsAck:" + address + ",remove," + name : "faultsError:" + removed.reason);
            return;
        }
        const std::string parameter = field(f, 3), op = field(f, 4), thresholdText = field(f, 5);
        // Any text but "1" counts as no. The flag is passed on for drives only, as the
        // controller's addFault takes no such argument.
        const bool stopMotor = field(f, 6) == "1";
        const std::string compareIp = field(f, 7), compareTag = field(f, 8);
        // With a compare tag the threshold text is ignored and 0 is passed in its place, so the
        // field may be empty. Without one, an empty or unreadable threshold leaves no value and
        // the add is refused as malformed.
        std::optional<float> threshold =
            compareTag.empty() ? parseThreshold(thresholdText) : std::optional<float>(0.0f);
        if (name.empty() || parameter.empty() || op.empty() || !threshold) {
            server.sendTo(client, "faultsError:malformed payload");
            return;
        }
        const ChangeResult added =
            drive ? drive->addFault(name, parameter, op, *threshold, stopMotor, compareIp, compareTag)
                  : plc->addFault(name, parameter, op, *threshold, compareIp, compareTag);
        server.sendTo(client, added ? "faultsAck:" + address + ",add," + name : "faultsError:" + added.reason);
    };
}

CommandHandler requestFaultsHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    return [&server, &drives, &plcs](const Caller& caller, const std::string&) {
        const unsigned long client = caller.client;
        struct Row {
            std::string address;
            FaultEvent event;
        };
        // Each device is asked for 200 events because the latest 200 overall could all belong to
        // one device. Three devices with 200 each give 600 rows, of which the 400 oldest are
        // dropped after sorting.
        std::vector<Row> rows;
        for (VFD* d : drives)
            for (auto& e : d->recentFaultEvents(200)) rows.push_back({d->ipAddress(), std::move(e)});
        for (PLC* p : plcs)
            for (auto& e : p->recentFaultEvents(200)) rows.push_back({p->ipAddress(), std::move(e)});
        // The sort is stable, so events with equal timestamps keep their gathering order, drives
        // before controllers.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row& a, const Row& b) { return a.event.timestamp < b.event.timestamp; });
        if (rows.size() > 200) rows.erase(rows.begin(), rows.end() - 200);
        std::string reply = "faultsHistory:\n";
        // Dropping six characters removes the leading "fault:", since the reply has its own
        // heading. The text must be at least that long, or substr throws.
        for (const auto& r : rows) reply += faultBroadcastText(r.address, r.event).substr(6) + "\n";
        server.sendTo(client, reply);
    };
}

FaultValueSource::Resolver makeDeviceValueResolver(const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs) {
    // The lists are searched on each call, and an address that no device has gives no value.
    return [&drives, &plcs](const std::string& device, const std::string& name) -> std::optional<float> {
        for (VFD* d : drives)
            if (d->ipAddress() == device) return d->latestCheckedValue(name);
        for (PLC* p : plcs)
            if (p->ipAddress() == device) return p->latestTagValue(name);
        return std::nullopt;
    };
}

void installControllerFaultHandling(const std::vector<PLC*>& plcs, std::function<void(const std::string&)> broadcast) {
    // Each callback holds its own copy of the address and of `broadcast`, so it does not need the
    // loop variable or the argument later. Assigning it replaces a callback set earlier.
    for (PLC* plc : plcs)
        plc->onFaultEvent = [broadcast, address = plc->ipAddress()](const FaultEvent& event) {
            broadcast(faultBroadcastText(address, event));
        };
}
