// Arbitrary request targets and headers against a small document root: nothing outside the root is ever
// served, and the helpers never crash on any input.
#include "server/HttpFiles.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string gRoot;
std::filesystem::path gBase;

void removeBase() {
    std::error_code ec;
    std::filesystem::remove_all(gBase, ec);
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

std::string bodyOf(HttpReply& r) {
    if (!r.hasFile) return r.body;
    std::string out(static_cast<std::size_t>(r.fileLength < 4096 ? r.fileLength : 4096), '\0');
    auto n = ::pread(r.file.native_handle(), out.data(), out.size(), static_cast<off_t>(r.fileOffset));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto base = std::filesystem::temp_directory_path() / ("talvek-fuzz-http-" + std::to_string(::getpid()));
    writeFile(base / "secret.txt", "OUTSIDE-THE-ROOT");
    writeFile(base / "www/index.html", "home");
    writeFile(base / "www/a/b.txt", "0123456789");
    writeFile(base / "www/a/b.txt.gz", "gz");
    gRoot = (base / "www").string();
    gBase = base;
    std::atexit(removeBase);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    // Fields separated by newlines: target, Range, If-None-Match, Accept-Encoding, Authorization.
    std::string fields[5];
    std::size_t f = 0;
    for (char c : in) {
        if (c == '\n' && f < 4) {
            ++f;
            continue;
        }
        fields[f] += c;
    }
    std::string target = "/" + fields[0];
    HttpRequest req;
    try {
        req.target(target);
        if (!fields[1].empty()) req.set("Range", fields[1]);
        if (!fields[2].empty()) req.set("If-None-Match", fields[2]);
        if (!fields[3].empty()) req.set("Accept-Encoding", fields[3]);
    } catch (const std::exception&) {
        return 0;  // a header value the message type itself refuses
    }
    HttpReply r = HttpFiles::serveDir(req, gRoot);
    if (bodyOf(r).find("OUTSIDE-THE-ROOT") != std::string::npos) std::abort();
    if (r.hasFile && r.fileOffset + r.fileLength > 10) std::abort();  // every file here is 10 bytes or less

    std::string user, password, decoded;
    HttpFiles::parseBasicAuth(fields[4], user, password);
    HttpFiles::urlDecode(fields[0], decoded);
    HttpFiles::isValidDownloadName(fields[0]);
    HttpFiles::mimeType(fields[0], fields[1]);
    return 0;
}
