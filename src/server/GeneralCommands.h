#pragma once

#include "server/Caller.h"

#include <functional>
#include <string>

class Server;

// The login and account commands of the command protocol.
namespace _GeneralCommands {

// Binds login, createUser, deleteUser, changePermission, logout, authStatus, addPermission, removePermission,
// setPassword and listCommands, in that order.
void bindGeneralCommands(Server& server);

// The listUsers handler; service start-up binds it among its own commands.
CommandHandler listUsersHandler(Server& server);

}  // namespace _GeneralCommands
