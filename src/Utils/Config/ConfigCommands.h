#pragma once
// Handlers of the config, deviceProfiles and bundle commands. Each replies to the requesting
// client only. `flagCopy` is main's copy of the run-time flags, run after every saved change;
// `profilesMutex` is main's inventory mutex, held for the whole run of deviceProfiles and bundle.

#include "server/Caller.h"

#include <functional>
#include <mutex>
#include <string>

class Config;
class DeviceProfiles;
class Server;

namespace ConfigCommands {

using Handler = CommandHandler;

inline constexpr const char* kMotorRoot = "Logs/Motors";

Handler configHandler(Server& server, Config& config, std::function<void()> flagCopy);
Handler deviceProfilesHandler(Server& server, DeviceProfiles& profiles, std::mutex& profilesMutex);
Handler bundleHandler(Server& server, Config& config, DeviceProfiles& profiles, std::mutex& profilesMutex,
                      std::function<void()> flagCopy);

// Bind the handlers above under "config", "deviceProfiles" and "bundle".
void bindConfigCommand(Server& server, Config& config, std::function<void()> flagCopy);
void bindDeviceProfilesCommand(Server& server, DeviceProfiles& profiles, std::mutex& profilesMutex);
void bindBundleCommand(Server& server, Config& config, DeviceProfiles& profiles, std::mutex& profilesMutex,
                       std::function<void()> flagCopy);

}  // namespace ConfigCommands
