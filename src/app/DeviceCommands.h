#pragma once
// Handlers of the controller tag command and the two fault commands. They find devices by address
// in the process-wide lists, which never change after start-up.

#include "server/Caller.h"

#include <functional>
#include <string>
#include <vector>

#include "devices/FaultCondition.h"
#include "devices/PLC.h"
#include "devices/VFD.h"

class Server;

CommandHandler plcTagHandler(Server& server, const std::vector<PLC*>& plcs);
CommandHandler faultsHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);
CommandHandler requestFaultsHandler(Server& server, const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);

// Drives first, then controllers: the first device of the address answers, with or without a value.
FaultValueSource::Resolver makeDeviceValueResolver(const std::vector<VFD*>& drives, const std::vector<PLC*>& plcs);

// Every controller's fault-event callback sends its "fault:" text through `broadcast`.
void installControllerFaultHandling(const std::vector<PLC*>& plcs, std::function<void(const std::string&)> broadcast);
