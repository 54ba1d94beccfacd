#pragma once

#include "server/Caller.h"

#include <functional>
#include <string>

class BluetoothServer;
class Server;

// The "wifi" and "bluetooth" commands. Each runs its host tools on the server's host-tool lines ("wifi",
// "bluetooth"), so a slow tool never holds up other commands, and replies to the requester only.
namespace _WirelessCommands {

CommandHandler wifiHandler(Server& server);
CommandHandler bluetoothHandler(Server& server, BluetoothServer& bt);

}  // namespace _WirelessCommands
