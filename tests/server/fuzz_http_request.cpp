// Any bytes as HTTP requests to a running server: it answers with well-formed status lines or closes, serves
// nothing outside its directory, and keeps serving.
#include "FuzzServer.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzserver::start("http");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzserver::Connection c;
    c.send(std::string(reinterpret_cast<const char*>(data), size));
    c.finishSending();
    std::string reply = c.receive({}, std::chrono::milliseconds(3000));
    if (!reply.empty() && reply.rfind("HTTP/1.", 0) != 0) std::abort();
    if (reply.find("OUTSIDE-THE-ROOT") != std::string::npos) std::abort();
    return 0;
}
