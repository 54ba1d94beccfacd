/*
 * Builds the handlers for the config, deviceProfiles and bundle commands and binds them to the
 * server. A payload is split into an action and its argument, the action picks the work, and the
 * outcome goes back to the calling client as text. Actions that change something ask
 * denyIfUnauthed first. The inventory and bundle handlers share one mutex, because the inventory
 * is used by both; flagCopy runs only once a change has been saved.
 */
#include "Utils/Config/ConfigCommands.h"

#include <utility>

#include "Utils/Config/Bundle.h"
#include "Utils/Config/Config.h"
#include "server/DeviceProfiles.h"
#include "server/Server.h"
#include "server/WebserverBinds.h"

namespace ConfigCommands {
namespace {

// "action:rest"; without a ":" the whole payload is the action.
std::pair<std::string, std::string> splitAction(const std::string& payload) {
    // Only the first ":" splits, so colons in the argument survive: import:{"a":1} gives "import"
    // and {"a":1}.
    const std::size_t colon = payload.find(':');
    if (colon == std::string::npos) return {payload, {}};
    return {payload.substr(0, colon), payload.substr(colon + 1)};
}

bool portInRange(int port) { return port >= 1 && port <= 65535; }

// A status line, then one line per device; an empty inventory gives the status line alone. It
// answers both a list and a successful removal.
std::string inventoryList(const DeviceProfiles& profiles) {
    std::string out = "deviceProfiles:ok\n";
    for (const auto& p : profiles.list())
        out += p.ipAddress + "," + p.deviceName + "," + p.driver + "," + p.kind + "\n";
    return out;
}

}  // namespace

// The returned handler keeps references to server and config, so both must outlive the binding.
// flagCopy is moved into it and may be empty.
Handler configHandler(Server& server, Config& config, std::function<void()> flagCopy) {
    return [&server, &config, flagCopy = std::move(flagCopy)](const Caller& caller, const std::string& payload) {
        const unsigned long client = caller.client;
        const auto [action, record] = splitAction(payload);
        if (action == "get" || action == "export") {
            server.sendTo(client, "config:ok," + config.toRecord());
            return;
        }
        if (action != "set" && action != "import") {
            server.sendTo(client, "config:error,unknown action: " + action);
            return;
        }
        if (server.denyIfUnauthed(caller, "config")) return;
        // Applying reports only success or failure, so the reason is asked for here, where it can
        // still be passed to the client.
        if (const std::string why = Config::refusedRecord(record); !why.empty()) {
            server.sendTo(client, "config:error," + why);
            return;
        }
        // Taken before the record is applied, as it is what goes back into memory if the save
        // fails.
        const Config::ConfigData before = config.current();
        const int previousPort = config.getServerPort();
        // Both calls do the same work in Config; the two actions differ only in the error text
        // below.
        const bool applied = action == "set" ? config.fromRecord(record) : config.importConfig(record);
        if (!applied) {
            server.sendTo(client, action == "set" ? "config:error,invalid record" : "config:error,import failed");
            return;
        }
        // A port the server could never listen on is refused rather than saved.
        if (!portInRange(config.getServerPort())) {
            const int refused = config.getServerPort();
            config.setServerPort(previousPort);
            server.sendTo(client, "config:error,serverPort must be 1-65535, not " + std::to_string(refused));
            return;
        }
        if (!config.saveConfig()) {
            // Memory keeps what is stored, so a restart shows what the client was told.
            config.restore(before);
            server.sendTo(client, "config:error,settings could not be saved");
            return;
        }
        // Calling an empty std::function throws, hence the test. It runs before the reply, so a
        // client that reads "config:ok" knows the callback has finished.
        if (flagCopy) flagCopy();
        server.sendTo(client, "config:ok");
    };
}

// Keeps references to the server, the inventory and its mutex, all of which must outlive the
// handler.
Handler deviceProfilesHandler(Server& server, DeviceProfiles& profiles, std::mutex& profilesMutex) {
    return [&server, &profiles, &profilesMutex](const Caller& caller, const std::string& payload) {
        const unsigned long client = caller.client;
        const auto [action, address] = splitAction(payload);
        // Held until the handler returns, so the list sent after a removal shows the inventory as
        // that removal left it.
        std::lock_guard<std::mutex> lock(profilesMutex);
        if (action == "list") {
            server.sendTo(client, inventoryList(profiles));
        } else if (action == "remove") {
            if (server.denyIfUnauthed(caller, "deviceProfiles")) return;
            if (address.empty()) {
                server.sendTo(client, "deviceProfilesError:remove needs an address");
            } else {
                // Each outcome has its own answer: an address that was not saved is told apart
                // from a removal that could not be written.
                switch (profiles.remove(address)) {
                    case DeviceProfiles::Removal::removed: server.sendTo(client, inventoryList(profiles)); break;
                    case DeviceProfiles::Removal::absent:
                        server.sendTo(client, "deviceProfilesError:no saved device at " + address);
                        break;
                    case DeviceProfiles::Removal::notSaved:
                        server.sendTo(client, "deviceProfilesError:the inventory could not be saved");
                        break;
                }
            }
        } else {
            server.sendTo(client, "deviceProfilesError:unknown action " + action);
        }
    };
}

// Export and import use the same kMotorRoot, so motors brought in by one are found by the next
// export.
Handler bundleHandler(Server& server, Config& config, DeviceProfiles& profiles, std::mutex& profilesMutex,
                      std::function<void()> flagCopy) {
    return [&server, &config, &profiles, &profilesMutex, flagCopy = std::move(flagCopy)](const Caller& caller,
                                                                                         const std::string& payload) {
        const unsigned long client = caller.client;
        const auto [action, rest] = splitAction(payload);
        // Bundle takes no lock itself. This one keeps other inventory commands out while an export
        // reads the list or an import changes it; the config relies on commands running one at a
        // time.
        std::lock_guard<std::mutex> lock(profilesMutex);
        if (action == "export") {
            server.sendTo(client, "bundle:ok," + Bundle::build(config, profiles, kMotorRoot));
        } else if (action == "import") {
            if (server.denyIfUnauthed(caller, "bundle")) return;
            // The argument is the bundle text itself. On failure the client gets the reason and
            // flagCopy is not run.
            const Bundle::Result result = Bundle::apply(rest, config, profiles, kMotorRoot);
            if (!result.ok) {
                server.sendTo(client, "bundleError:" + result.error);
                return;
            }
            if (flagCopy) flagCopy();
            server.sendTo(client, "bundle:ok");
        } else {
            server.sendTo(client, "bundleError:unknown action " + action);
        }
    };
}

// The bind functions only join a command name to its handler; what they are given by reference
// must live as long as the server can call it.
void bindConfigCommand(Server& server, Config& config, std::function<void()> flagCopy) {
    WebserverBinds::bindCommand(server, "config", configHandler(server, config, std::move(flagCopy)));
}

void bindDeviceProfilesCommand(Server& server, DeviceProfiles& profiles, std::mutex& profilesMutex) {
    WebserverBinds::bindCommand(server, "deviceProfiles", deviceProfilesHandler(server, profiles, profilesMutex));
}

void bindBundleCommand(Server& server, Config& config, DeviceProfiles& profiles, std::mutex& profilesMutex,
                       std::function<void()> flagCopy) {
    WebserverBinds::bindCommand(server, "bundle",
                                bundleHandler(server, config, profiles, profilesMutex, std::move(flagCopy)));
}

}  // namespace ConfigCommands
