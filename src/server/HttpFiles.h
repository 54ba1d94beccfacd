#pragma once

#include <boost/beast/core/file.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP answer, built without touching a socket so the routing can be tested on its own.
struct HttpReply {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // A file answer streams `fileLength` bytes from `fileOffset` of `file` instead of `body`.
    bool hasFile = false;
    boost::beast::file file;
    std::uint64_t fileOffset = 0;
    std::uint64_t fileLength = 0;

    std::string header(std::string_view name) const;  // first header of that name, case-insensitive
    std::uint64_t contentLength() const { return hasFile ? fileLength : body.size(); }
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

namespace HttpFiles {

// Percent-decodes a URI path; false on a malformed escape.
bool urlDecode(std::string_view in, std::string& out);
// The request target without its query string, raw.
std::string_view uriPath(std::string_view target);
// False when a path segment starts with "..", the library's sanity rule.
bool pathIsSane(std::string_view path);
// MIME type by extension; `overrides` is "ext=type,ext=type" and is looked at first.
std::string mimeType(std::string_view path, std::string_view overrides = {});

HttpReply textReply(unsigned status, std::string body,
                    std::vector<std::pair<std::string, std::string>> headers = {});

// Serves one file with Etag/304, a single Range, the .gz sibling and the given extra headers.
HttpReply serveFile(const HttpRequest& req, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {},
                    std::string_view mimeOverrides = {});
// Serves the request URI below `root` with the index, 301, 403 and 400 rules.
HttpReply serveDir(const HttpRequest& req, const std::string& root);

// "Basic base64(user:password)" split at the first colon; false when absent or malformed.
bool parseBasicAuth(std::string_view header, std::string& user, std::string& password);
// 1-128 characters of [A-Za-z0-9._-], no "..".
bool isValidDownloadName(std::string_view name);

}  // namespace HttpFiles
