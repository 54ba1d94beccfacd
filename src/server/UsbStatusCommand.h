#pragma once

#include "server/Caller.h"

#include <functional>
#include <string>

class Server;

namespace _GeneralCommands {

// The usbStatus handler: the state of removable storage to the requesting client. Service start-up binds it.
CommandHandler usbStatusHandler(Server& server);

}  // namespace _GeneralCommands
