// Any bytes as "auth.json": a file that loads lists its accounts; one that does not keeps
// authentication on, lets no client in, and is left byte for byte as it was.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Utils/Auth/Auth.h"

namespace {

std::string workFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talvek-auth-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/auth.json";
}

std::string readBack(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = workFile();
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::ostringstream sink;
    Auth auth(sink, sink);
    if (auth.init(path)) {
        if (!nlohmann::json::parse(auth.listUsersJson()).is_array()) std::abort();
        return 0;
    }
    if (!auth.authenticationOn() || auth.clientIsAuthed(990001)) std::abort();
    if (auth.provisionAdmin("admin", "pw", true)) std::abort();
    if (readBack(path) != text) std::abort();
    return 0;
}
