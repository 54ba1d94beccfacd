#pragma once

#include "server/HttpText.h"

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

// A class rather than an alias of Beast's request, so that HttpHost.h and Server.h can declare it
// without Beast.
struct HttpRequest : boost::beast::http::request<boost::beast::http::string_body> {
    using Message = boost::beast::http::request<boost::beast::http::string_body>;
    using Message::Message;
    HttpRequest() = default;
    HttpRequest(Message&& message) : Message(std::move(message)) {}
};

namespace HttpFiles {

HttpReply textReply(unsigned status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});

// Serves one file with Etag/304, a single Range, the .gz sibling and the given extra headers.
HttpReply serveFile(const HttpRequest& req, const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& extraHeaders = {},
                    std::string_view mimeOverrides = {});
// Serves the request URI below `root` with the index, 301, 403 and 400 rules.
HttpReply serveDir(const HttpRequest& req, const std::string& root);

}  // namespace HttpFiles
