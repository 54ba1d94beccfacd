#pragma once

#include "server/Caller.h"

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "assistant/Teams.h"

class Server;

// The messaging configuration file, the configuration snapshot and the messaging commands.
namespace MessagingCommands {

inline constexpr const char* kCloudConfigFile = "cloud_config.json";

// The document of the file: the first JSON value in it, or an empty object when the file cannot
// be read, does not parse or is no object.
nlohmann::json readCloudConfig(const std::string& path = kCloudConfigFile);

// The compact JSON description of the configuration in force, every webhook URL masked.
std::string messagingSnapshot(const Teams& teams);

// Start-up: the environment's settings overlaid with the "messaging" object of the file, applied
// to `teams`, then the "[Messaging] Teams ..." line on `out`. A file that exists but cannot be
// used is named on `out` and leaves the environment's settings in force.
void applyStartupConfig(Teams& teams, std::ostream& out, const std::string& path = kCloudConfigFile);

CommandHandler messageConfigHandler(Server& server, Teams& teams, const std::string& path = kCloudConfigFile);
CommandHandler messageRecipientsHandler(Server& server, Teams& teams);
CommandHandler sendMessageHandler(Server& server, Teams& teams, std::mutex& teamsMutex);

// Binds "messageConfig", "messageRecipients" and "sendMessage", in this order.
void bindMessagingCommands(Server& server, Teams& teams, std::mutex& teamsMutex,
                           const std::string& path = kCloudConfigFile);

}  // namespace MessagingCommands
