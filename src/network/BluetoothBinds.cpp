/*
 * Joins the Bluetooth server to the command server. A received line first looks for a handler of
 * its own in the registry and otherwise goes to the command server under an external client id,
 * which is created at the client's first such line and dropped when the client closes. Replies
 * return through the callbacks given at that registration, broadcasts through the hook set by
 * mirrorWebserver. The registry is shared by all these callbacks, with one mutex for its handlers
 * and server and another for the id map.
 */
#include "network/BluetoothBinds.h"

#include "network/BluetoothServer.h"
#include "server/Server.h"

#include <vector>

namespace BluetoothBinds {
namespace detail {

// Allocated once and never freed, so it outlives static objects that may still use it while the
// process exits.
std::map<const BluetoothServer*, std::shared_ptr<Registry>>& registries() {
    static auto* map = new std::map<const BluetoothServer*, std::shared_ptr<Registry>>();
    return *map;
}

std::mutex& registriesMutex() {
    static auto* m = new std::mutex();
    return *m;
}

// Returns the registry for this server and sets created when it is new, which tells the caller
// that the callbacks still have to be installed.
std::shared_ptr<Registry> registryFor(BluetoothServer& bt, bool& created) {
    std::lock_guard<std::mutex> lock(registriesMutex());
    auto& slot = registries()[&bt];
    // A server destroyed and another built at its address starts afresh.
    created = !slot || slot->owner != bt.instance();
    if (created) {
        slot = std::make_shared<Registry>();
        slot->owner = bt.instance();
    }
    return slot;
}

void installDispatcher(BluetoothServer& bt, std::shared_ptr<Registry> registry) {
    bt.onMessage([&bt, registry](const std::string& line) {
        // "wifi:a:b" gives the name "wifi" and the payload "a:b"; a line without a colon is all
        // name, with an empty payload.
        auto colon = line.find(':');
        const std::string name = line.substr(0, colon);
        const std::string payload = colon == std::string::npos ? "" : line.substr(colon + 1);
        std::function<void(const std::string&)> own;
        Server* server = nullptr;
        {
            std::lock_guard<std::mutex> lock(registry->mutex);
            auto it = registry->handlers.find(name);
            // Copied out so that the handler runs with the mutex released.
            if (it != registry->handlers.end()) own = it->second;
            server = registry->server;
        }
        if (own) {
            own(payload);
            return true;
        }
        // Returning false leaves the line to the Bluetooth server's own inbound queue.
        if (!server) return false;
        // Valid only here, on the client's reader thread while its message is being handled.
        const unsigned long btId = bt.currentClient();
        unsigned long externalId = 0;
        {
            std::lock_guard<std::mutex> lock(registry->idsMutex);
            auto it = registry->externalIds.find(btId);
            if (it != registry->externalIds.end()) {
                externalId = it->second;
            } else {
                // The callbacks keep the client's number, not a pointer: once the client is gone,
                // sendTo does nothing and the pending count reads 0.
                externalId = server->registerExternalClient(
                    [&bt, btId](const std::string& text) { bt.sendTo(btId, text); },
                    [&bt, btId] { return static_cast<unsigned long>(bt.pendingUnsheddableBytes(btId)); });
                registry->externalIds[btId] = externalId;
            }
        }
        server->dispatchExternal(externalId, line);
        return true;
    });
    // Runs after the client's last message, so the id removed here cannot be registered again by a
    // late line.
    bt.onClientClosed([registry](unsigned long btId) {
        unsigned long externalId = 0;
        Server* server = nullptr;
        {
            std::lock_guard<std::mutex> lock(registry->mutex);
            server = registry->server;
        }
        {
            std::lock_guard<std::mutex> lock(registry->idsMutex);
            auto it = registry->externalIds.find(btId);
            // A client that never got a line as far as the command server has no external id to
            // give back.
            if (it == registry->externalIds.end()) return;
            externalId = it->second;
            registry->externalIds.erase(it);
        }
        if (server) server->unregisterExternalClient(externalId);
    });
}

}  // namespace detail

void mirrorWebserver(BluetoothServer& bt, Server& server) {
    bool created = false;
    auto registry = detail::registryFor(bt, created);
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        registry->server = &server;
    }
    // Once per registry. A later call for the same Bluetooth server only swaps the server pointer,
    // which the installed callbacks read afresh each time.
    if (created) detail::installDispatcher(bt, registry);
    // While logins are required, a broadcast reaches only the Bluetooth clients that have logged in,
    // as it does over WebSocket; a client that has sent nothing has no login yet.
    server.onBroadcast([&bt, &server, registry](const std::string& text) {
        if (!server.isAuthEnabled()) {
            bt.send(text);
            return;
        }
        // A copy, so that neither the login check nor the sending happens under idsMutex.
        std::vector<std::pair<unsigned long, unsigned long>> ids;
        {
            std::lock_guard<std::mutex> lock(registry->idsMutex);
            ids.assign(registry->externalIds.begin(), registry->externalIds.end());
        }
        for (auto [btId, externalId] : ids)
            if (server.clientIsAuthed(static_cast<long>(externalId))) bt.sendTo(btId, text);
    });
}

}  // namespace BluetoothBinds
