/*
 * Turns text commands from clients into calls on the Server and answers in the form nameAck:ok or
 * nameAck:fail with a reason. The account handlers pass the same gates: denyIfUnauthed, splitting
 * the payload at its first comma and the administrator flag, then the operation itself. Identity
 * and rights come from the Caller passed in. Two shared binders hold these steps for commands of
 * the same shape, while login, logout and authStatus do without the first gate, so a client not
 * logged in gets past it. Handlers hold the Server by reference, so it must outlive its bindings.
 */
#include "server/GeneralCommands.h"

#include "server/Server.h"
#include "server/WebserverBinds.h"

#include <iostream>

namespace _GeneralCommands {

namespace {

// Splits at the first comma, so the second part may contain commas itself: bob,a,b gives bob and
// a,b. An empty user or rest is accepted here; on false the outputs are untouched.
bool splitUser(const std::string& payload, std::string& user, std::string& rest) {
    auto comma = payload.find(',');
    if (comma == std::string::npos) return false;
    user = payload.substr(0, comma);
    rest = payload.substr(comma + 1);
    return true;
}

void say(Server& server, const std::string& line) { server.consoleOut() << line << "\n" << std::flush; }

void reply(Server& server, const Caller& caller, const std::string& text) { server.sendTo(caller.client, text); }

constexpr const char* kNotSaved = "accounts could not be saved";

// Refused operations keep their "ok" reply; one that could not be written says so.
void replyChange(Server& server, const Caller& caller, const std::string& name, const std::string& user,
                 Auth::Change change) {
    reply(server, caller, change == Auth::Change::notSaved ? name + "Ack:fail," + kNotSaved : name + "Ack:ok," + user);
}

// Commands that derive a key (hundreds of milliseconds each on a gateway) run on the accounts lane, one at a time,
// so a client repeating one holds up neither the server's thread nor anybody else's commands.
WebserverBinds::Lane accountsLane(const std::string& reply) {
    // The key ignores the payload, so the commands bound with this lane share one queue. The
    // second function hands back the text given as the argument, which the callers build as a busy
    // failure under the name they answer with.
    return {[](const std::string&) { return std::string("accounts"); },
            [reply](const std::string&) { return WebserverBinds::Replies(reply); }};
}

// createUser, deleteUser and setPassword print their attempt line before the administrator test.
void bindAccountCommand(Server& server, const std::string& name, const std::string& attempt,
                        std::function<void(const Caller&, const std::string&, const std::string&)> act) {
    auto handler = [&server, name, attempt, act](const Caller& caller, const std::string& payload) {
        // A true result means the caller was refused, and nothing more is sent from here.
        if (server.denyIfUnauthed(caller, name)) return;
        std::string user, rest;
        if (!splitUser(payload, user, rest)) {
            reply(server, caller, name + "Ack:fail,malformed payload");
            return;
        }
        // Just the user is printed; rest carries the password and must stay out of the console.
        say(server, "[Auth] " + attempt + " for user '" + user + "'");
        if (!caller.admin) {
            reply(server, caller, name + "Ack:fail,admin only");
            return;
        }
        act(caller, user, rest);
    };
    WebserverBinds::bindCommand(server, name, std::move(handler), accountsLane(name + "Ack:fail,busy"));
}

// addPermission and removePermission print only once the requester is known to be an administrator.
void bindPermissionCommand(Server& server, const std::string& name, bool add) {
    WebserverBinds::bindCommand(server, name, [&server, name, add](const Caller& caller, const std::string& payload) {
        if (server.denyIfUnauthed(caller, name)) return;
        std::string user, command;
        if (!splitUser(payload, user, command)) {
            reply(server, caller, name + "Ack:fail,malformed payload");
            return;
        }
        if (!caller.admin) {
            reply(server, caller, name + "Ack:fail,admin only");
            return;
        }
        say(server, "[Auth] " + name + " '" + command + "' for user '" + user + "'");
        replyChange(server, caller, name, user,
                    add ? server.addPermission(caller, user, command) : server.removePermission(caller, user, command));
    });
}

}  // namespace

void bindGeneralCommands(Server& server) {
    WebserverBinds::bindCommand(server, "login", [&server](const Caller& caller, const std::string& payload) {
        std::string user, password;
        if (!splitUser(payload, user, password)) {
            reply(server, caller, "loginAck:fail,malformed payload");
            return;
        }
        say(server, "[Auth] login attempt for user '" + user + "'");
        // No reply is sent here once the payload has split; the outcome is left to checkLogin.
        server.checkLogin(caller, user, password);
    });

    bindAccountCommand(server, "createUser", "createUser attempt",
                       [&server](const Caller& caller, const std::string& user, const std::string& pw) {
                           replyChange(server, caller, "createUser", user, server.createAccount(caller, user, pw));
                       });

    // The payload needs its comma here too: bob alone is malformed, while bob followed by a bare
    // comma passes on an empty second part.
    bindAccountCommand(server, "deleteUser", "deleteUser attempt",
                       [&server](const Caller& caller, const std::string& user, const std::string& pw) {
                           replyChange(server, caller, "deleteUser", user, server.deleteAccount(caller, user, pw));
                       });

    WebserverBinds::bindCommand(
        server, "changePermission",
        [&server](const Caller& caller, const std::string& payload) {
            // The command is bound as changePermission but checks and answers under the name
            // updateUser, so a client must wait for updateUserAck.
            if (server.denyIfUnauthed(caller, "updateUser")) return;
            std::string user, json;
            if (!splitUser(payload, user, json)) {
                reply(server, caller, "updateUserAck:fail,malformed payload");
                return;
            }
            say(server, "[Auth] updateUser attempt for user '" + user + "'");
            // Handed to updateConfig by pointer, which lets a failed write be told from a refused
            // configuration when the result is false.
            bool notSaved = false;
            const bool updated = server.updateConfig(caller, user, json, &notSaved);
            reply(server, caller,
                  updated    ? "updateUserAck:ok," + user
                  : notSaved ? std::string("updateUserAck:fail,") + kNotSaved
                             : "updateUserAck:fail,invalid config");
        },
        accountsLane("updateUserAck:fail,busy"));

    WebserverBinds::bindCommand(server, "logout",
                                [&server](const Caller& caller, const std::string&) { server.logout(caller); });

    WebserverBinds::bindCommand(server, "authStatus", [&server](const Caller& caller, const std::string&) {
        // The fields have a fixed order: authentication on, client logged in, user name,
        // administrator. With authentication on, a logged-in bob without administrator rights
        // reads authStatusAck:1,1,bob,0; with no account the name is empty but its commas remain.
        std::string text = "authStatusAck:";
        text += server.isAuthEnabled() ? "1," : "0,";
        // This is asked of the server now, whereas the name and flag below date from when the
        // command arrived.
        text += server.clientIsAuthed(static_cast<long>(caller.client)) ? "1," : "0,";
        text += caller.user;
        text += caller.admin ? ",1" : ",0";
        reply(server, caller, text);
    });

    bindPermissionCommand(server, "addPermission", true);
    bindPermissionCommand(server, "removePermission", false);

    bindAccountCommand(server, "setPassword", "setPassword",
                       [&server](const Caller& caller, const std::string& user, const std::string& pw) {
                           // As in changePermission, false covers two cases and this flag
                           // separates them.
                           bool notSaved = false;
                           const bool set = server.setPassword(caller, user, pw, &notSaved);
                           reply(server, caller,
                                 set        ? "setPasswordAck:ok," + user
                                 : notSaved ? std::string("setPasswordAck:fail,") + kNotSaved
                                            : "setPasswordAck:fail,could not set password");
                       });

    WebserverBinds::bindCommand(server, "listCommands", [&server](const Caller& caller, const std::string&) {
        if (server.denyIfUnauthed(caller, "listCommands")) return;
        if (!caller.admin) {
            reply(server, caller, "listCommandsAck:fail,admin only");
            return;
        }
        std::string text = "listCommandsAck:ok,";
        bool first = true;
        // The names are fetched when the command runs, not when it is bound, so the answer is not
        // fixed at this point in the binding order.
        for (const auto& name : WebserverBinds::commandNames(server)) {
            if (!first) text += ',';
            text += name;
            first = false;
        }
        reply(server, caller, text);
    });
}

// The returned handler keeps a reference to server, and passes the same two gates as listCommands
// before the list is built.
CommandHandler listUsersHandler(Server& server) {
    return [&server](const Caller& caller, const std::string&) {
        if (server.denyIfUnauthed(caller, "listUsers")) return;
        if (!caller.admin) {
            reply(server, caller, "listUsersAck:fail,admin only");
            return;
        }
        reply(server, caller, "listUsersAck:ok," + server.listUsersJson());
    };
}

}  // namespace _GeneralCommands
