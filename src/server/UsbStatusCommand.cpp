/*
 * Builds a handler that replies to its caller alone and holds the server by reference, so the
 * server must outlive it.
 */
#include "server/UsbStatusCommand.h"

#include "logger/UsbStatus.h"
#include "server/Server.h"

namespace _GeneralCommands {

CommandHandler usbStatusHandler(Server& server) {
    return [&server](const Caller& caller, const std::string&) {
        server.sendTo(caller.client, UsbStatus::statusReply(UsbStatus::current()));
    };
}

}  // namespace _GeneralCommands
