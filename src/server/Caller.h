#pragma once

#include <functional>
#include <string>

// Who sent the command being run, as the dispatcher found it when the command arrived. Handlers are
// given it rather than asking the server, so a command run later on a device line still acts for its own
// client.
struct Caller {
    unsigned long client = 0;
    std::string user;  // the account the client was logged in as; empty when none
    bool admin = false;
};

using CommandHandler = std::function<void(const Caller& caller, const std::string& payload)>;
