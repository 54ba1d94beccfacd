/*
 * Turns comma-separated request payloads about network interfaces and the time zone into
 * EthernetDevice calls, and answers the requesting client with prefixed text. The first field
 * picks the operation. Listing interfaces is answered directly, while the other operations are
 * handed to hosttool::run as jobs that send their own reply. Requests that change the host must
 * pass denyIfUnauthed before their job is handed over.
 */
#include "network/EthernetCommands.h"

#include <ostream>
#include <vector>

#include "network/EthernetDevice.h"
#include "network/HostToolJob.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace _EthernetCommands {

namespace {

// Comma-separated fields from the start of the payload; missing fields are empty, nothing trimmed.
std::vector<std::string> fields(const std::string& payload, std::size_t count) {
    std::vector<std::string> out(count);
    std::size_t start = 0;
    // A trailing comma leaves start equal to the payload size, which substr still accepts and
    // turns into an empty field. Text after the count-th field is dropped.
    for (std::size_t i = 0; i < count && start <= payload.size(); ++i) {
        std::size_t comma = payload.find(',', start);
        out[i] = payload.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Fields are operation, interface, value and restart flag; operations that need fewer ignore the
// rest. An unrecognised operation, including an empty payload, gets an error reply.
void ethernet(Server& server, const Caller& caller, const std::string& payload) {
    const auto f = fields(payload, 4);
    const unsigned long client = caller.client;
    const std::string& sub = f[0];
    if (sub == "getEthernetData") {
        std::string reply = "ethernetData:\n";
        for (const auto& name : EthernetDevice::getInterfaceNames()) {
            std::string ip, mask;
            // An interface whose configuration can't be read stays in the list with empty columns,
            // as in "eth0,,".
            if (!EthernetDevice::getInterfaceConfig(name, &ip, &mask)) ip.clear(), mask.clear();
            reply += name + "," + ip + "," + mask + "\n";
        }
        server.sendTo(client, reply);
    } else if (sub == "getSubnetConflicts") {
        // Whether the rules are in place is a question for ip.
        hosttool::run(server, "ethernet", client, "ethernetError:", [&server, client] {
            std::string reply =
                std::string("subnetConflicts:") + (EthernetDevice::sourceRoutingActive() ? "1" : "0") + "\n";
            for (const auto& c : EthernetDevice::subnetConflicts()) {
                reply += c.subnet;
                // Interfaces and addresses are parallel lists, so one index must be valid in both.
                for (std::size_t i = 0; i < c.interfaces.size(); ++i)
                    reply += "," + c.interfaces[i] + "|" + c.addresses[i];
                reply += "\n";
            }
            server.sendTo(client, reply);
        });
    } else if (sub == "fixSubnetConflict") {
        if (server.denyIfUnauthed(caller, "ethernet")) return;
        hosttool::run(server, "ethernet", client, "ethernetError:", [&server, client] {
            std::string error;
            // The empty columns keep the four-field shape of the acknowledgement for address
            // changes: operation, interface, value, restart.
            if (EthernetDevice::fixSubnetConflict(&error))
                server.sendTo(client, "ethernetAck:fixSubnetConflict,,,0");
            else
                server.sendTo(
                    client, "ethernetError:" + (error.empty() ? std::string("could not apply routing rules") : error));
        });
    } else if (sub == "changeEthernet" || sub == "changeSubnet") {
        if (server.denyIfUnauthed(caller, "ethernet")) return;
        const std::string& interfaceName = f[1];
        const std::string& value = f[2];
        if (interfaceName.empty() || value.empty()) {
            server.consoleErr() << "Malformed ethernet payload: " << payload << std::endl;
            server.sendTo(client, "ethernetError:malformed payload");
            return;
        }
        // Anything but "1" or "true", including a missing field, means no restart.
        const bool restart = f[3] == "1" || f[3] == "true";
        // The strings are captured by copy because the references above point into f, which ends
        // with this function. Only the server is held by reference.
        hosttool::run(
            server, "ethernet", client, "ethernetError:", [&server, client, sub, interfaceName, value, restart] {
                std::string error;
                // Only the two operations admitted by the enclosing branch reach this choice, so
                // anything other than changeEthernet is a mask change.
                bool ok = sub == "changeEthernet"
                              ? EthernetDevice::changeIpAddress(interfaceName, value, restart, &error)
                              : EthernetDevice::changeSubnet(interfaceName, value, restart, &error);
                if (ok)
                    server.sendTo(
                        client, "ethernetAck:" + sub + "," + interfaceName + "," + value + "," + (restart ? "1" : "0"));
                else
                    server.sendTo(client, "ethernetError:" + (error.empty() ? std::string("change failed") : error));
            });
    } else {
        server.sendTo(client, "ethernetError:unknown command " + sub);
    }
}

// Works like ethernet with two fields, operation and zone name. Reading the zone needs no
// authorisation check here, but changing it does.
void timezone(Server& server, const Caller& caller, const std::string& payload) {
    const auto f = fields(payload, 2);
    const unsigned long client = caller.client;
    if (f[0] == "getTimezone") {
        hosttool::run(server, "timezone", client, "timezoneError:", [&server, client] {
            server.sendTo(client, "timezoneData:" + EthernetDevice::getTimezone());
        });
    } else if (f[0] == "changeTimezone") {
        if (server.denyIfUnauthed(caller, "timezone")) return;
        if (f[1].empty()) {
            server.sendTo(client, "timezoneError:malformed payload");
            return;
        }
        // The zone name is copied into the job, since f is gone once this function returns.
        hosttool::run(server, "timezone", client, "timezoneError:", [&server, client, name = f[1]] {
            std::string error;
            if (EthernetDevice::changeTimezone(name, &error))
                server.sendTo(client, "timezoneAck:" + name);
            else
                server.sendTo(client, "timezoneError:" + (error.empty() ? std::string("change failed") : error));
        });
    } else {
        server.sendTo(client, "timezoneError:unknown command " + f[0]);
    }
}

}  // namespace

// The returned handler keeps a reference to the server, so the server must outlive it.
CommandHandler ethernetHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) { ethernet(server, caller, payload); };
}

CommandHandler timezoneHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) { timezone(server, caller, payload); };
}

void bindEthernetCommands(Server& server) { WebserverBinds::bindCommand(server, "ethernet", ethernetHandler(server)); }

}  // namespace _EthernetCommands
