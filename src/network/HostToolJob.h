#pragma once

#include <functional>
#include <string>

class Server;

// Host-tool runs of the commands, off the server's thread on its bounded host-tool lines.
namespace hosttool {

// Runs `work` for `client` after the runs of `family` already queued: the tools of one family share host
// state (a wireless device, the adapter, the interfaces file), so they run one at a time, while families
// do not wait for each other. A run that throws answers `errorPrefix` and its text. Beyond the caps it
// answers `errorPrefix` "busy" at once and returns false.
bool run(Server& server, const std::string& family, unsigned long client, const std::string& errorPrefix,
         std::function<void()> work);

}  // namespace hosttool
