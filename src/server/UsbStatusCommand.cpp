#include "server/UsbStatusCommand.h"

#include "logger/UsbStatus.h"
#include "server/Server.h"

namespace _GeneralCommands {

std::function<void(const std::string&)> usbStatusHandler(Server& server) {
    return [&server](const std::string&) {
        unsigned long client = server.currentClient();
        server.sendTo(client, UsbStatus::statusReply(UsbStatus::current()));
    };
}

}  // namespace _GeneralCommands
