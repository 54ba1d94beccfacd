#pragma once

#include "server/Caller.h"

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class Server;

// The command registry: names to handlers, one registry per server, with the permission gate in front.
namespace WebserverBinds {

// One reply or several, each sent as a message of its own.
struct Replies {
    Replies(std::string one) : messages{std::move(one)} {}
    Replies(std::initializer_list<std::string> many) : messages(many) {}
    std::vector<std::string> messages;
};

// Where a command that talks to a device runs: `line` names the device's line for a payload (empty: the
// command runs at once, as for a device nobody knows), and `busy` is the command's reply when that line is full.
struct Lane {
    std::function<std::string(const std::string& payload)> line;
    std::function<Replies(const std::string& payload)> busy;
};

// The handler is given the command's caller, found once as the command arrives.
void bindCommand(Server& server, const std::string& name, CommandHandler handler);
// As above, with the handler run on the payload's device line (see Server::deferToLane) with the same caller.
void bindCommand(Server& server, const std::string& name, CommandHandler handler, Lane lane);
std::vector<std::string> commandNames(Server& server);
void sendData(Server& server, const std::string& text);

namespace detail {

struct Registry {
    std::mutex mutex;
    std::map<std::string, CommandHandler> handlers;
    std::map<std::string, Lane> lanes;
};

std::map<Server*, std::shared_ptr<Registry>>& registries();
std::mutex& registriesMutex();

}  // namespace detail
}  // namespace WebserverBinds
