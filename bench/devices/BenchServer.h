#pragma once
// The account and the listening server of the WebSocket benchmarks.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "Utils/Auth/Auth.h"
#include "server/Server.h"

// Writes <work>/auth.json with the one administrator admin/adminpw.
inline void provisionBenchAdmin(const std::filesystem::path& work) {
    std::ostringstream quiet;
    Auth setup(quiet, quiet);
    setup.init((work / "auth.json").string());
    setup.provisionAdmin("admin", "adminpw", false);
}

// Starts `server` on 127.0.0.1 at a free port; 0 when none was found. `salt` keeps two servers of one run apart.
inline unsigned short startBenchServer(Server& server, int salt = 0) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto p = static_cast<unsigned short>(20000 + (::getpid() * 7 + attempt * 131 + salt * 997) % 40000);
        if (server.start("http://127.0.0.1:" + std::to_string(p))) return p;
    }
    return 0;
}
