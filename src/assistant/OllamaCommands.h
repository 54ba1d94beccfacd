#pragma once
// The "inquiry" command: operators ask the assistant, manage its scheduled queries and knowledge,
// choose the model and read stored answers; scheduled answers go to every client.

#include "server/Caller.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "assistant/Ollama.h"

class Server;
class VFD;
class PLC;

namespace _OllamaCommands {

// The one assistant of the process, built on first use; main calls it before anything else so
// that it never depends on the order of static initialisation.
Ollama& assistant();

// Prints the assistant's line, installs the device-state provider and the broadcast of scheduled
// answers, binds "inquiry" and starts the worker.
void bindOllamaCommands(Server& server, std::vector<VFD*>* drives, std::vector<PLC*>* controllers);

// Questions ("ask") waiting or answered at once, over all clients, on the server's assistant lines; one place
// of those stays for the status rounds, which serve every status request.
inline constexpr int kMaxQuestions = 7;

CommandHandler inquiryHandler(Server& server, Ollama& ollama);
std::function<void(const Ollama::ResponseRecord&)> responseBroadcaster(Server& server);
std::string responseJson(const Ollama::ResponseRecord& r);
std::string statusJson(const Ollama::Status& s);

// Live state of the drives and controllers for the system prompt.
std::function<std::string()> deviceStateProvider(std::vector<VFD*>* drives, std::vector<PLC*>* controllers);
std::string formatTimestampMs(long long ms);

}  // namespace _OllamaCommands
