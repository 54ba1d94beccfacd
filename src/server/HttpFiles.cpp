/*
 * Maps HTTP requests to files on disk and fills in an HttpReply that carries either a short text
 * body or an open file with an offset and length. serveDir turns the request target into a path,
 * by cutting the query, decoding, checking and resolving directories, and hands the result to
 * serveFile. serveFile picks a compressed sibling where it can, then settles the entity tag, the
 * not-modified answer and the byte range. The parsing helpers report bad input through their
 * return value, and the callers turn that into a status or ignore the header. No state is kept
 * between requests.
 */
#include "server/HttpFiles.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kPathMax = 4096;

// Beast's file holds a descriptor on POSIX and a C stream on MinGW.
bool statOpenFile(boost::beast::file& file, struct stat& st) {
#ifdef _WIN32
    return ::fstat(::_fileno(file.native_handle()), &st) == 0;
#else
    return ::fstat(file.native_handle(), &st) == 0;
#endif
}

// The casts to unsigned char are needed because tolower is undefined for negative values, which a
// plain char above 127 can be.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseUnsigned(std::string_view s, std::uint64_t& out) {
    // Eighteen digits stay below 10^18, so the sum below cannot overflow 64 bits.
    if (s.empty() || s.size() > 18) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    out = v;
    return true;
}

// "bytes=a-b" or "bytes=a-"; anything else is treated as no range at all.
bool parseRange(std::string_view h, std::uint64_t& first, std::optional<std::uint64_t>& last) {
    constexpr std::string_view prefix = "bytes=";
    if (h.substr(0, prefix.size()) != prefix) return false;
    h.remove_prefix(prefix.size());
    auto dash = h.find('-');
    if (dash == std::string_view::npos) return false;
    // An empty first number fails here, so a suffix range such as bytes=-500 counts as no range. A
    // list such as 0-1,5-6 fails at the second number, because the comma is not a digit.
    if (!parseUnsigned(h.substr(0, dash), first)) return false;
    auto rest = h.substr(dash + 1);
    if (rest.empty()) {
        last.reset();
        return true;
    }
    std::uint64_t b = 0;
    if (!parseUnsigned(rest, b)) return false;
    last = b;
    return true;
}

bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes groups of four characters into three bytes: YTpi gives 24, 19, 41 and 34, which pack
// into 0x613A62, the text a:b. Empty input, a length that is not a multiple of four and characters
// outside the alphabet are refused, and out may then hold a partial result.
bool base64Decode(std::string_view in, std::string& out) {
    if (in.empty() || in.size() % 4 != 0) return false;
    std::size_t pad = 0;
    if (in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    out.clear();
    for (std::size_t i = 0; i < in.size(); i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = in[i + j];
            int d;
            if (c == '=') {
                // Padding may stand just at the end of the last group. With pad 1 it must be the
                // fourth character, with pad 2 the third or fourth, so ab=c is refused.
                if (i + 4 != in.size() || j < 4 - pad) return false;
                d = 0;
            } else if ((d = b64Value(c)) < 0) {
                return false;
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out.push_back(static_cast<char>((v >> 16) & 0xff));
        out.push_back(static_cast<char>((v >> 8) & 0xff));
        out.push_back(static_cast<char>(v & 0xff));
    }
    // Padding was decoded as zero bits, and its bytes are dropped here: YTo= first yields three
    // bytes, then shrinks to the two of a: before returning.
    out.resize(out.size() - pad);
    return true;
}

}  // namespace

// The first header with the name wins, ignoring case; an absent one gives an empty string, the
// same as a header with an empty value.
std::string HttpReply::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return {};
}

namespace HttpFiles {

// Decodes percent escapes and leaves a plus sign as it is. A cut-off escape such as %4 or one with
// a non-hex digit gives false, with out filled up to that point.
bool urlDecode(std::string_view in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out.push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

std::string_view uriPath(std::string_view target) {
    auto q = target.find('?');
    return q == std::string_view::npos ? target : target.substr(0, q);
}

// Refuses a path in which a segment starts with two dots, after either kind of slash. That
// includes names like ..foo, while a..b passes. It has to see the decoded path, since %2e%2e would
// slip by undecoded.
bool pathIsSane(std::string_view path) {
    if (path.substr(0, 2) == "..") return false;
    for (std::size_t i = 0; i < path.size(); ++i)
        if ((path[i] == '/' || path[i] == '\\') && path.substr(i + 1, 2) == "..") return false;
    return true;
}

// Looks through overrides, a comma-separated list of ext=type entries, before the built-in table,
// and the first match wins. With md=text/markdown, notes.md becomes text/markdown. The match is
// case-sensitive and needs the dot, so shtml is not taken for html.
std::string mimeType(std::string_view path, std::string_view overrides) {
    auto endsWithExt = [&](std::string_view ext) {
        return path.size() > ext.size() && path[path.size() - ext.size() - 1] == '.' &&
               path.substr(path.size() - ext.size()) == ext;
    };
    while (!overrides.empty()) {
        auto comma = overrides.find(',');
        auto entry = overrides.substr(0, comma);
        overrides = comma == std::string_view::npos ? std::string_view{} : overrides.substr(comma + 1);
        auto eq = entry.find('=');
        if (eq != std::string_view::npos && endsWithExt(entry.substr(0, eq))) return std::string(entry.substr(eq + 1));
    }
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain; charset=utf-8"},
        {"avi", "video/x-msvideo"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"exe", "application/octet-stream"},
        {"gz", "application/gzip"},
        {"ico", "image/x-icon"},
        {"json", "application/json"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"mpeg", "video/mpeg"},
        {"pdf", "application/pdf"},
        {"shtml", "text/html; charset=utf-8"},
        {"tgz", "application/tar-gz"},
        {"wav", "audio/wav"},
        {"webp", "image/webp"},
        {"zip", "application/zip"},
        {"3gp", "video/3gpp"},
    };
    for (const auto& [ext, type] : kTypes)
        if (endsWithExt(ext)) return type;
    return "text/plain; charset=utf-8";
}

HttpReply textReply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    HttpReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

HttpReply serveFile(const HttpRequest& req, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders,
                    std::string_view mimeOverrides) {
    // Taken from the requested name, so a page sent from its .gz sibling keeps the type of the
    // page itself.
    const std::string mime = mimeType(path, mimeOverrides);
    HttpReply r;
    boost::beast::error_code ec;
    bool gzip = false;
    auto ae = req[http::field::accept_encoding];
    if (ae.find("gzip") != boost::beast::string_view::npos && isRegularFile(path + ".gz")) {
        r.file.open((path + ".gz").c_str(), boost::beast::file_mode::scan, ec);
        // If the sibling cannot be opened, gzip stays false and the plain file is tried next.
        gzip = !ec;
    }
    if (!gzip) {
        ec = {};
        // Checked before opening, because opening something like a FIFO for reading could block.
        if (isRegularFile(path))
            r.file.open(path.c_str(), boost::beast::file_mode::scan, ec);
        else
            ec = boost::system::errc::make_error_code(boost::system::errc::no_such_file_or_directory);
    }
    struct stat st {};
    // Asks the open file, not the path, so the size and time below belong to what is sent even if
    // the path is replaced meanwhile.
    if (ec || !statOpenFile(r.file, st) || !S_ISREG(st.st_mode)) return textReply(404, "Not found\n", extraHeaders);

    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Built from the modification time and size of the chosen file: 512 bytes changed at second
    // 1700000000 give "1700000000.512", quotes included.
    const std::string etag =
        "\"" + std::to_string(static_cast<long long>(st.st_mtime)) + "." + std::to_string(size) + "\"";
    auto inm = req[http::field::if_none_match];
    // The whole header is compared with the one tag, so a list of tags does not match and the file
    // is sent.
    if (!inm.empty() && iequals(std::string_view(inm.data(), inm.size()), etag)) {
        r.file.close(ec);
        return textReply(304, "", extraHeaders);
    }

    r.headers.emplace_back("Content-Type", mime);
    r.headers.emplace_back("Etag", etag);
    if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
    r.hasFile = true;
    r.fileOffset = 0;
    r.fileLength = size;

    std::uint64_t first = 0;
    std::optional<std::uint64_t> last;
    auto rh = req[http::field::range];
    if (!rh.empty() && parseRange(std::string_view(rh.data(), rh.size()), first, last)) {
        // An open range runs to the last byte; the test for size 0 keeps the subtraction from
        // wrapping round.
        std::uint64_t end = last ? *last : (size == 0 ? 0 : size - 1);
        if (size == 0 || first > end || end >= size) {
            r.status = 416;
            r.hasFile = false;
            r.file.close(ec);
            r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        } else {
            r.status = 206;
            r.fileOffset = first;
            // Both ends are inclusive, hence the + 1: bytes=200-299 of a 1000-byte file gives
            // offset 200, length 100 and Content-Range bytes 200-299/1000.
            r.fileLength = end - first + 1;
            r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(end) + "/" +
                                                        std::to_string(size));
        }
    }
    for (const auto& h : extraHeaders) r.headers.push_back(h);
    return r;
}

HttpReply serveDir(const HttpRequest& req, const std::string& root) {
    const auto target = req.target();
    // The query is cut before decoding, so an escaped question mark stays part of the file name.
    const std::string_view uri = uriPath(std::string_view(target.data(), target.size()));
    std::string decoded;
    if (!urlDecode(uri, decoded)) return textReply(400, "Invalid path");
    // A decoded NUL ends the path, as it would for the C library underneath.
    if (auto nul = decoded.find('\0'); nul != std::string::npos) decoded.resize(nul);

    std::string path = root;
    if (!path.empty() && path.back() != '/') path += '/';
    if (path.size() + 2 >= kPathMax || path.size() + decoded.size() >= kPathMax)
        return textReply(400, "Exceeded path size");
    path += decoded;
    // The check covers root as well as the request, so a root such as ../www makes requests fail
    // with 400.
    if (!pathIsSane(path)) return textReply(400, "Invalid path");
    while (path.size() > 1 && path.back() == '/') path.pop_back();

    struct stat st {};
    bool exists = ::stat(path.c_str(), &st) == 0;
    // The target / counts as a directory even when stat fails, and then ends in the 403 below if
    // no index is found.
    bool isDir = uri == "/" || (exists && S_ISDIR(st.st_mode));
    // Without the final slash a browser would resolve the page's relative links against the parent
    // directory.
    if (isDir && !uri.empty() && uri.back() != '/') {
        return textReply(301, "", {{"Location", std::string(uri) + "/"}});
    }
    if (isDir) {
        for (const char* index : {"/index.html", "/index.shtml"}) {
            if (::stat((path + index).c_str(), &st) == 0) return serveFile(req, path + index);
        }
        // With just the compressed index present, the plain name is passed on: serveFile finds the
        // .gz for a client that accepts gzip and answers 404 to others.
        if (::stat((path + "/index.html.gz").c_str(), &st) == 0) return serveFile(req, path + "/index.html");
        return textReply(403, "Forbidden\n");
    }
    return serveFile(req, path);
}

// Splits the decoded text at its first colon, so a password may contain colons: a:b:c gives user a
// and password b:c. The outputs are written just before success and stay untouched on false.
bool parseBasicAuth(std::string_view header, std::string& user, std::string& password) {
    auto sp = header.find(' ');
    if (sp == std::string_view::npos || !iequals(header.substr(0, sp), "Basic")) return false;
    auto token = header.substr(sp + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    std::string decoded;
    if (!base64Decode(token, decoded)) return false;
    auto colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    user = decoded.substr(0, colon);
    password = decoded.substr(colon + 1);
    return true;
}

// No slash or backslash is in the accepted set, so a valid name is a single path component of 1 to
// 128 characters; two dots in a row are refused anywhere in it.
bool isValidDownloadName(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                  c == '_';
        if (!ok) return false;
    }
    return name.find("..") == std::string_view::npos;
}

}  // namespace HttpFiles
