/*
 * Answers wireless requests from clients with prefixed text replies. Both handlers split the
 * payload into lines, take the first as the subcommand, refuse unknown names, require
 * authorisation for those that change something, and pass the work to hosttool::run. The work
 * functions then make the host calls and send a status, list, acknowledgement or error. The jobs
 * hold server and bt by reference, so both must outlive them.
 */
#include "network/WirelessCommands.h"

#include "network/Bluetooth.h"
#include "network/BluetoothBinds.h"
#include "network/BluetoothServer.h"
#include "network/HostToolJob.h"
#include "network/WiFi.h"
#include "server/Server.h"

#include <set>
#include <vector>

namespace _WirelessCommands {
namespace {

// Lines of the payload; a missing line reads as empty, nothing is trimmed.
std::vector<std::string> payloadLines(const std::string& payload) {
    // Padding to three lines lets the handlers read lines[1] and lines[2] without size checks:
    // "connect\nHome" gives "connect", "Home" and "".
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        auto nl = payload.find('\n', start);
        lines.push_back(payload.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    while (lines.size() < 3) lines.emplace_back();
    return lines;
}

// The last branch treats whatever is left as "disconnect", relying on the handler's known set. A
// name added there without a branch here would drop the connection. The empty interface name
// passed to WiFi selects the default one.
void wifiWork(Server& server, unsigned long client, const std::string& sub, const std::string& ssid,
              const std::string& password) {
    if (sub == "getWifiStatus") {
        WiFiStatus st = WiFi::status("");
        // Clients read these five values by line position, so an empty SSID or address still keeps
        // its line.
        server.sendTo(client, "wifiStatus:" + st.interfaceName + "\n" + WiFi::modeToString(st.mode) + "\n" + st.ssid +
                                  "\n" + st.ipAddress + "\n" + st.netmask);
        return;
    }
    std::string err;
    if (sub == "scanWifi") {
        auto list = WiFi::scan("", &err);
        // An empty list without an error is a normal result and is sent as the bare
        // "wifiNetworks:" header.
        if (list.empty() && !err.empty()) {
            server.sendTo(client, "wifiError:" + err);
            return;
        }
        std::string text = "wifiNetworks:\n";
        // A row looks like "72,1,Cafe". The SSID comes last because it may contain commas itself,
        // so a reader should split at the first two only.
        for (const auto& n : list)
            text += std::to_string(n.signal) + "," + (n.secured ? "1" : "0") + "," + n.ssid + "\n";
        server.sendTo(client, text);
        return;
    }
    bool ok = false;
    if (sub == "connect")
        ok = WiFi::joinNetwork(ssid, password, "", &err);
    else if (sub == "hotspot")
        ok = WiFi::startHotspot(ssid, password, "", &err);
    else
        ok = WiFi::disconnect("", &err);
    if (ok)
        server.sendTo(client, "wifiAck:" + sub);
    else
        server.sendTo(client, "wifiError:" + (err.empty() ? sub + " failed" : err));
}

// Queries and failures return early, while a successful change falls through to the shared
// acknowledgement at the end. The final else is "stop", again relying on the handler's known set.
void bluetoothWork(Server& server, BluetoothServer& bt, unsigned long client, const std::string& sub,
                   const std::string& arg) {
    if (sub == "getBluetoothStatus") {
        server.sendTo(client, std::string("bluetoothStatus:") + (Bluetooth::adapterAvailable() ? "1" : "0") + "\n" +
                                  Bluetooth::adapterAddress() + "\n" + BluetoothServer::kServiceName + "\n" +
                                  std::to_string(BluetoothServer::kChannel) + "\n" + (bt.isRunning() ? "1" : "0") +
                                  "\n" + std::to_string(bt.clientCount()));
        return;
    }
    if (sub == "getPairedDevices") {
        std::string text = "bluetoothPaired:\n";
        // The address comes first, so a comma in the device name stays in the rest of the line.
        for (const auto& d : Bluetooth::pairedDevices()) text += d.address + "," + d.name + "\n";
        server.sendTo(client, text);
        return;
    }
    if (sub == "setName") {
        // bluetoothctl would read it as an option.
        if (!arg.empty() && arg.front() == '-') {
            server.sendTo(client, "bluetoothError:name rejected (must not start with -)");
            return;
        }
        if (!Bluetooth::setDeviceName(arg)) {
            server.sendTo(client, "bluetoothError:name rejected (letters, digits, . _ - and spaces only)");
            return;
        }
    } else if (sub == "discoverable") {
        // Values other than "1" and "true" turn discoverability off, including a missing line.
        if (!Bluetooth::setDiscoverable(arg == "1" || arg == "true")) {
            server.sendTo(client, "bluetoothError:discoverable failed");
            return;
        }
    } else if (sub == "start") {
        // Starting a running server is not an error: start() is skipped, but the binds are
        // mirrored again and the client still gets its acknowledgement.
        if (!bt.isRunning() && !bt.start()) {
            server.sendTo(client, "bluetoothError:no adapter, or channel already in use");
            return;
        }
        BluetoothBinds::mirrorWebserver(bt, server);
    } else {
        bt.stop();
    }
    server.sendTo(client, "bluetoothAck:" + sub);
}

}  // namespace

CommandHandler wifiHandler(Server& server) {
    return [&server](const Caller& caller, const std::string& payload) {
        auto lines = payloadLines(payload);
        const unsigned long client = caller.client;
        const std::string& sub = lines[0];
        static const std::set<std::string> known = {"getWifiStatus", "scanWifi", "connect", "hotspot", "disconnect"};
        // Checked before authorisation, so an unknown name gets this error whoever sends it.
        if (!known.count(sub)) {
            server.sendTo(client, "wifiError:unknown command " + sub);
            return;
        }
        // The two read-only queries are open to callers who are not authorised.
        if (sub != "getWifiStatus" && sub != "scanWifi" && server.denyIfUnauthed(caller, "wifi")) return;
        // sub refers into lines, which ends with this call, but the capture copies the string, as
        // it does the SSID and password. The job therefore owns its text.
        hosttool::run(server, "wifi", client,
                      "wifiError:", [&server, client, sub, ssid = lines[1], password = lines[2]] {
                          wifiWork(server, client, sub, ssid, password);
                      });
    };
}

CommandHandler bluetoothHandler(Server& server, BluetoothServer& bt) {
    return [&server, &bt](const Caller& caller, const std::string& payload) {
        auto lines = payloadLines(payload);
        const unsigned long client = caller.client;
        const std::string& sub = lines[0];
        static const std::set<std::string> known = {
            "getBluetoothStatus", "getPairedDevices", "setName", "discoverable", "start", "stop"};
        if (!known.count(sub)) {
            server.sendTo(client, "bluetoothError:unknown command " + sub);
            return;
        }
        // A new subcommand needs authorisation unless it is added to this exception.
        if (sub != "getBluetoothStatus" && sub != "getPairedDevices" && server.denyIfUnauthed(caller, "bluetooth"))
            return;
        // Only the second payload line is used, as the name for setName or the flag for
        // discoverable.
        hosttool::run(server, "bluetooth", client, "bluetoothError:", [&server, &bt, client, sub, arg = lines[1]] {
            bluetoothWork(server, bt, client, sub, arg);
        });
    };
}

}  // namespace _WirelessCommands
