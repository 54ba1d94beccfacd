#pragma once

#include <functional>
#include <string>

class Server;

// The "ethernet" and "timezone" commands.
namespace _EthernetCommands {

// Binds "ethernet".
void bindEthernetCommands(Server& server);

std::function<void(const std::string&)> ethernetHandler(Server& server);
// Service start-up binds this one itself, under "timezone".
std::function<void(const std::string&)> timezoneHandler(Server& server);

}  // namespace _EthernetCommands
