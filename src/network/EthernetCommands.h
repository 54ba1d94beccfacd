#pragma once

#include "server/Caller.h"

#include <functional>
#include <string>

class Server;

// The "ethernet" and "timezone" commands.
namespace _EthernetCommands {

// Binds "ethernet".
void bindEthernetCommands(Server& server);

CommandHandler ethernetHandler(Server& server);
// Service start-up binds this one itself, under "timezone".
CommandHandler timezoneHandler(Server& server);

}  // namespace _EthernetCommands
