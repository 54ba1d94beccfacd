/*
 * Routes incoming text messages to bound handlers. The first bind for a server creates its
 * registry and hooks one message callback; later binds only change the tables that callback reads.
 * A message is split into name and payload, looked up, checked for permission, then run at once or
 * handed to a device line. One mutex guards the map of registries and another each registry's
 * tables; dispatch holds neither while it runs a handler.
 */
#include "server/WebserverBinds.h"

#include "server/Server.h"

namespace WebserverBinds {
namespace detail {

std::map<Server*, std::shared_ptr<Registry>>& registries() {
    static std::map<Server*, std::shared_ptr<Registry>> map;
    return map;
}

std::mutex& registriesMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace detail

namespace {

bool dispatch(Server& server, detail::Registry& registry, unsigned long client, const std::string& text) {
    // Only the first colon splits: "a:b:c" gives name "a" and payload "b:c", while "a" alone gives
    // an empty payload.
    auto colon = text.find(':');
    std::string name = text.substr(0, colon);
    std::string payload = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    CommandHandler handler;
    Lane lane;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.handlers.find(name);
        if (it == registry.handlers.end()) return false;
        // Copied so the lock can go before the handler runs: a handler may then bind or list
        // commands without deadlocking, and a rebind cannot destroy it mid-call.
        handler = it->second;
        if (auto l = registry.lanes.find(name); l != registry.lanes.end()) lane = l->second;
    }
    const Caller caller = server.callerFor(client);
    // A client with no user yet must still be able to log in, so these names pass ungated.
    if (name != "login" && name != "logout" && name != "authStatus" && server.isAuthEnabled() &&
        !server.hasPermission(caller, name)) {
        server.sendTo(client, (caller.user.empty() ? "authRequired:" : "permissionDenied:") + name);
        return true;
    }
    const std::string line = lane.line ? lane.line(payload) : std::string();
    if (line.empty()) {
        handler(caller, payload);
    } else if (!server.deferToLane(caller, line, name, [handler, caller, payload] { handler(caller, payload); })) {
        const Replies busy = lane.busy ? lane.busy(payload) : Replies(name + "Error:busy");
        for (const std::string& message : busy.messages) server.sendTo(client, message);
    }
    return true;
}

}  // namespace

void bindCommand(Server& server, const std::string& name, CommandHandler handler) {
    bindCommand(server, name, std::move(handler), Lane{});
}

void bindCommand(Server& server, const std::string& name, CommandHandler handler, Lane lane) {
    std::shared_ptr<detail::Registry> registry;
    bool created = false;
    {
        std::lock_guard<std::mutex> lock(detail::registriesMutex());
        auto& slot = detail::registries()[&server];
        if (!slot) {
            slot = std::make_shared<detail::Registry>();
            created = true;
        }
        registry = slot;
    }
    {
        std::lock_guard<std::mutex> lock(registry->mutex);
        registry->handlers[name] = std::move(handler);
        // Rebinding a name without a line must drop the old lane, or the new handler would still
        // be queued by it.
        if (lane.line)
            registry->lanes[name] = std::move(lane);
        else
            registry->lanes.erase(name);
    }
    // Hooked after the handler is stored, so the first message can find it; the callback's shared
    // pointer keeps the registry alive.
    if (created) {
        Server* s = &server;
        server.onMessage([s, registry](unsigned long client, const std::string& text) {
            return dispatch(*s, *registry, client, text);
        });
    }
}

std::vector<std::string> commandNames(Server& server) {
    std::shared_ptr<detail::Registry> registry;
    {
        std::lock_guard<std::mutex> lock(detail::registriesMutex());
        auto it = detail::registries().find(&server);
        if (it == detail::registries().end() || !it->second) return {};
        registry = it->second;
    }
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(registry->mutex);
    names.reserve(registry->handlers.size());
    for (const auto& entry : registry->handlers) names.push_back(entry.first);
    return names;
}

void sendData(Server& server, const std::string& text) { server.send(text); }

}  // namespace WebserverBinds
