/*
 * Hands a host tool's work to the server's queue and turns a std::exception it throws into a reply
 * to the client; the queued function owns its copies but points to the server, which must outlive
 * it.
 */
#include "network/HostToolJob.h"

#include "server/Server.h"

#include <exception>

namespace hosttool {

bool run(Server& server, const std::string& family, unsigned long client, const std::string& errorPrefix,
         std::function<void()> work) {
    Server* target = &server;
    const bool queued =
        server.runFor(Server::Work::hostTool, family, client, [target, client, errorPrefix, work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                target->sendTo(client, errorPrefix + e.what());
            }
        });
    if (!queued) server.sendTo(client, errorPrefix + "busy");
    return queued;
}

}  // namespace hosttool
