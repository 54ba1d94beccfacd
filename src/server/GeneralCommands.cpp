#include "server/GeneralCommands.h"

#include "server/Server.h"
#include "server/WebserverBinds.h"

#include <iostream>

namespace _GeneralCommands {

namespace {

bool splitUser(const std::string& payload, std::string& user, std::string& rest) {
    auto comma = payload.find(',');
    if (comma == std::string::npos) return false;
    user = payload.substr(0, comma);
    rest = payload.substr(comma + 1);
    return true;
}

void say(Server& server, const std::string& line) { server.consoleOut() << line << "\n" << std::flush; }

void reply(Server& server, const std::string& text) { server.sendTo(server.currentClient(), text); }

constexpr const char* kNotSaved = "accounts could not be saved";

// Refused operations keep their "ok" reply; one that could not be written says so.
void replyChange(Server& server, const std::string& name, const std::string& user, Auth::Change change) {
    reply(server, change == Auth::Change::notSaved ? name + "Ack:fail," + kNotSaved : name + "Ack:ok," + user);
}

// createUser, deleteUser and setPassword print their attempt line before the administrator test.
void bindAccountCommand(Server& server, const std::string& name, const std::string& attempt,
                        std::function<void(const std::string&, const std::string&)> act) {
    WebserverBinds::bindCommand(server, name, [&server, name, attempt, act](const std::string& payload) {
        if (server.denyIfUnauthed(name)) return;
        std::string user, rest;
        if (!splitUser(payload, user, rest)) {
            reply(server, name + "Ack:fail,malformed payload");
            return;
        }
        say(server, "[Auth] " + attempt + " for user '" + user + "'");
        if (!server.isCurrentUserAdmin()) {
            reply(server, name + "Ack:fail,admin only");
            return;
        }
        act(user, rest);
    });
}

// addPermission and removePermission print only once the requester is known to be an administrator.
void bindPermissionCommand(Server& server, const std::string& name, bool add) {
    WebserverBinds::bindCommand(server, name, [&server, name, add](const std::string& payload) {
        if (server.denyIfUnauthed(name)) return;
        std::string user, command;
        if (!splitUser(payload, user, command)) {
            reply(server, name + "Ack:fail,malformed payload");
            return;
        }
        if (!server.isCurrentUserAdmin()) {
            reply(server, name + "Ack:fail,admin only");
            return;
        }
        say(server, "[Auth] " + name + " '" + command + "' for user '" + user + "'");
        replyChange(server, name, user,
                    add ? server.addPermission(user, command) : server.removePermission(user, command));
    });
}

}  // namespace

void bindGeneralCommands(Server& server) {
    WebserverBinds::bindCommand(server, "login", [&server](const std::string& payload) {
        std::string user, password;
        if (!splitUser(payload, user, password)) {
            reply(server, "loginAck:fail,malformed payload");
            return;
        }
        say(server, "[Auth] login attempt for user '" + user + "'");
        server.checkLogin(user, password);
    });

    bindAccountCommand(server, "createUser", "createUser attempt", [&server](const std::string& user, const std::string& pw) {
        replyChange(server, "createUser", user, server.createAccount(user, pw));
    });

    bindAccountCommand(server, "deleteUser", "deleteUser attempt", [&server](const std::string& user, const std::string& pw) {
        replyChange(server, "deleteUser", user, server.deleteAccount(user, pw));
    });

    WebserverBinds::bindCommand(server, "changePermission", [&server](const std::string& payload) {
        if (server.denyIfUnauthed("updateUser")) return;
        std::string user, json;
        if (!splitUser(payload, user, json)) {
            reply(server, "updateUserAck:fail,malformed payload");
            return;
        }
        say(server, "[Auth] updateUser attempt for user '" + user + "'");
        bool notSaved = false;
        const bool updated = server.updateConfig(user, json, &notSaved);
        reply(server, updated     ? "updateUserAck:ok," + user
                      : notSaved ? std::string("updateUserAck:fail,") + kNotSaved
                                 : "updateUserAck:fail,invalid config");
    });

    WebserverBinds::bindCommand(server, "logout", [&server](const std::string&) { server.logout(); });

    WebserverBinds::bindCommand(server, "authStatus", [&server](const std::string&) {
        std::string text = "authStatusAck:";
        text += server.isAuthEnabled() ? "1," : "0,";
        text += server.clientIsAuthed(static_cast<long>(server.currentClient())) ? "1," : "0,";
        text += server.currentUser();
        text += server.isCurrentUserAdmin() ? ",1" : ",0";
        reply(server, text);
    });

    bindPermissionCommand(server, "addPermission", true);
    bindPermissionCommand(server, "removePermission", false);

    bindAccountCommand(server, "setPassword", "setPassword", [&server](const std::string& user, const std::string& pw) {
        bool notSaved = false;
        const bool set = server.setPassword(user, pw, &notSaved);
        reply(server, set        ? "setPasswordAck:ok," + user
                      : notSaved ? std::string("setPasswordAck:fail,") + kNotSaved
                                 : "setPasswordAck:fail,could not set password");
    });

    WebserverBinds::bindCommand(server, "listCommands", [&server](const std::string&) {
        if (server.denyIfUnauthed("listCommands")) return;
        if (!server.isCurrentUserAdmin()) {
            reply(server, "listCommandsAck:fail,admin only");
            return;
        }
        std::string text = "listCommandsAck:ok,";
        bool first = true;
        for (const auto& name : WebserverBinds::commandNames(server)) {
            if (!first) text += ',';
            text += name;
            first = false;
        }
        reply(server, text);
    });
}

std::function<void(const std::string&)> listUsersHandler(Server& server) {
    return [&server](const std::string&) {
        if (server.denyIfUnauthed("listUsers")) return;
        if (!server.isCurrentUserAdmin()) {
            reply(server, "listUsersAck:fail,admin only");
            return;
        }
        reply(server, "listUsersAck:ok," + server.listUsersJson());
    };
}

}  // namespace _GeneralCommands
