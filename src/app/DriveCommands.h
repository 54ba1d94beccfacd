#pragma once
// Handlers of the drive and device commands: init, listMotors, listAllMotors, requestInfo, getPing,
// changeInit, changeInfo and controlBar. Devices are found by address in the start-up lists.

#include "server/Caller.h"

#include <functional>
#include <string>
#include <vector>

#include "devices/PLC.h"
#include "devices/VFD.h"

class Server;

CommandHandler initHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);
CommandHandler listMotorsHandler(Server& server, const std::vector<VFD*>& drives);
CommandHandler listAllMotorsHandler(Server& server, const std::vector<VFD*>& drives);
CommandHandler requestInfoHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);
CommandHandler getPingHandler(Server& server, const std::vector<VFD*>& drives);
CommandHandler changeInitHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);
CommandHandler changeInfoHandler(Server& server, const std::vector<VFD*>& drives);
CommandHandler controlBarHandler(Server& server, const std::vector<VFD*>& drives);

// Binds the commands that talk to a drive or controller (requestInfo, changeInit, changeInfo, controlBar and
// PLCTag) to run on their device's line: a device that does not answer holds up its own commands only, never
// the server's thread. A full line answers the command's error form with "busy".
void bindDeviceCommands(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);

// True for an empty text or a dotted-quad IPv4 address.
bool isSourceAddress(const std::string& text);
