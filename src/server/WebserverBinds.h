#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class Server;

// The command registry: names to handlers, one registry per server, with the permission gate in front.
namespace WebserverBinds {

void bindCommand(Server& server, const std::string& name, std::function<void(const std::string&)> handler);
std::vector<std::string> commandNames(Server& server);
void sendData(Server& server, const std::string& text);

namespace detail {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::function<void(const std::string&)>> handlers;
};

std::map<Server*, std::shared_ptr<Registry>>& registries();
std::mutex& registriesMutex();

}  // namespace detail
}  // namespace WebserverBinds
