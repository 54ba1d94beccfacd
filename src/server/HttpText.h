#pragma once

#include <string>
#include <string_view>

// The text rules of a request (URI paths, MIME types, credentials, download names), apart from
// HttpFiles.h so that their users need no Beast.
namespace HttpFiles {

// Percent-decodes a URI path; false on a malformed escape.
bool urlDecode(std::string_view in, std::string& out);
// The request target without its query string, raw.
std::string_view uriPath(std::string_view target);
// False when a path segment starts with "..", the library's sanity rule.
bool pathIsSane(std::string_view path);
// MIME type by extension; `overrides` is "ext=type,ext=type" and is looked at first.
std::string mimeType(std::string_view path, std::string_view overrides = {});

// "Basic base64(user:password)" split at the first colon; false when absent or malformed.
bool parseBasicAuth(std::string_view header, std::string& user, std::string& password);
// 1-128 characters of [A-Za-z0-9._-], no "..".
bool isValidDownloadName(std::string_view name);

}  // namespace HttpFiles
