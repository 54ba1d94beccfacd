#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <functional>

class BluetoothServer;
class Server;

// Serves Bluetooth clients as external clients of the command server: their lines run through its
// dispatcher under their own logins, its replies and broadcasts come back over RFCOMM.
namespace BluetoothBinds {

void mirrorWebserver(BluetoothServer& bt, Server& server);

namespace detail {

struct Registry {
    std::uint64_t owner = 0;  // BluetoothServer::instance() of the server it serves
    std::mutex mutex;
    std::map<std::string, std::function<void(const std::string&)>> handlers;
    Server* server = nullptr;
    std::mutex idsMutex;
    std::map<unsigned long, unsigned long> externalIds;
};

std::map<const BluetoothServer*, std::shared_ptr<Registry>>& registries();
std::mutex& registriesMutex();
std::shared_ptr<Registry> registryFor(BluetoothServer& bt, bool& created);
void installDispatcher(BluetoothServer& bt, std::shared_ptr<Registry> registry);

}  // namespace detail
}  // namespace BluetoothBinds
