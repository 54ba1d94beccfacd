/*
 * Exercises HttpFiles directly, with no server or socket in between: a hand-built request goes in
 * and the returned HttpReply is inspected. The StaticFiles fixture lays out a small tree in a
 * temporary directory and serves its frontend-example folder, so a path that climbs out of that
 * folder would reach a real file next to it. A reply carries either text or an open file with an
 * offset and a length, and bodyOf turns both into a string so one table can compare them. The
 * remaining tests cover credential parsing, download names and MIME types, and need no files.
 */
#include "server/HttpFiles.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace http = boost::beast::http;
using testsupport::TempDir;

namespace {

// The 11 is Beast's number for HTTP/1.1. Because set() replaces a field of the same name, a header
// listed twice keeps its last value.
HttpRequest makeRequest(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req(http::verb::get, target, 11);
    for (auto& [k, v] : headers) req.set(k, v);
    return req;
}

// Reads just the slice the reply describes, so a wrong offset or length shows up as a wrong body.
// For "bytes=2-5" of "0123456789" the slice must start at 2 and be 4 bytes long to give "2345".
// The reply is taken by non-const reference because reading may move the file's position.
std::string bodyOf(HttpReply& r) {
    if (!r.hasFile) return r.body;
    std::string out(r.fileLength, '\0');
#ifdef _WIN32
    // Beast's file is a C stream there.
    boost::beast::error_code ec;
    r.file.seek(r.fileOffset, ec);
    const auto n = ec ? 0 : r.file.read(out.data(), out.size(), ec);
    out.resize(n);
#else
    auto n = ::pread(r.file.native_handle(), out.data(), out.size(), static_cast<off_t>(r.fileOffset));
    // A failed read gives an empty string and a short one gives what was read, so neither passes
    // for a longer expected body.
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
#endif
    return out;
}

// Rebuilds the expected tag from the file's own metadata: modification time in seconds, a dot, the
// size in bytes, all inside double quotes. A 10-byte file modified at second 1700000000 gives
// "1700000000.10", quotes included.
std::string etagOf(const std::filesystem::path& p) {
    struct stat st {};
#ifdef _WIN32
    ::stat(p.string().c_str(), &st);
#else
    ::stat(p.c_str(), &st);
#endif
    return "\"" + std::to_string(static_cast<long long>(st.st_mtime)) + "." + std::to_string(st.st_size) + "\"";
}

class StaticFiles : public ::testing::Test {
protected:
    // The contents differ on purpose, so the body alone tells which file was served: style.css and
    // its .gz twin hold different text, and the .gz files are not real gzip data. The folder
    // gzonly has an index in compressed form only, and empty has none at all. secret.txt sits one
    // level above the root, exactly where "/../secret.txt" would lead.
    void SetUp() override {
        dir.write("frontend-example/index.html", "<h1>home</h1>");
        dir.write("frontend-example/style.css", "body{}");
        dir.write("frontend-example/style.css.gz", "GZIPPED-CSS");
        dir.write("frontend-example/app.js", "let a=1;");
        dir.write("frontend-example/data.bin", "0123456789");
        dir.write("frontend-example/a.json", "{}");
        dir.write("frontend-example/pic.svg", "<svg/>");
        dir.write("frontend-example/hello world.txt", "spaced");
        dir.write("frontend-example/.hidden", "dot");
        dir.write("frontend-example/sub/index.shtml", "<!--#include x -->");
        dir.write("frontend-example/gzonly/index.html.gz", "GZ-INDEX");
        std::filesystem::create_directories(dir.path() / "frontend-example/empty");
        dir.write("secret.txt", "top secret");
        dir.write("outside/linked.txt", "via link");
#ifdef _WIN32
        // MinGW's runtime makes no symbolic links; the served content is what the row checks.
        dir.write("frontend-example/link.txt", "via link");
#else
        std::filesystem::create_symlink(dir.path() / "outside/linked.txt", dir.path() / "frontend-example/link.txt");
#endif
        // The root has no trailing slash, and it is set last, once the tree under it exists.
        root = (dir.path() / "frontend-example").string();
    }
    TempDir dir;
    std::string root;
};

struct StaticCase {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body;
    std::string contentType;            // empty: not checked
    // When extraName is empty, extraValue is ignored and no further header is checked.
    std::string extraName, extraValue;  // one more header to check
};

TEST_F(StaticFiles, RepliesAsTheTableSays) {
    const std::vector<StaticCase> cases = {
        {"/", {}, 200, "<h1>home</h1>", "text/html; charset=utf-8", "", ""},
        {"/index.html?x=1", {}, 200, "<h1>home</h1>", "text/html; charset=utf-8", "", ""},
        {"/style.css", {}, 200, "body{}", "text/css; charset=utf-8", "", ""},
        {"/style.css",
         {{"Accept-Encoding", "deflate, gzip"}},
         200,
         "GZIPPED-CSS",
         "text/css; charset=utf-8",
         "Content-Encoding",
         "gzip"},
        {"/app.js", {}, 200, "let a=1;", "text/javascript; charset=utf-8", "", ""},
        {"/data.bin", {}, 200, "0123456789", "text/plain; charset=utf-8", "", ""},
        {"/a.json", {}, 200, "{}", "application/json", "", ""},
        {"/pic.svg", {}, 200, "<svg/>", "image/svg+xml", "", ""},
        {"/hello%20world.txt", {}, 200, "spaced", "text/plain; charset=utf-8", "", ""},
        {"/.hidden", {}, 200, "dot", "", "", ""},
        {"/link.txt", {}, 200, "via link", "", "", ""},
        {"/sub", {}, 301, "", "", "Location", "/sub/"},
        {"/sub/", {}, 200, "<!--#include x -->", "text/html; charset=utf-8", "", ""},
        {"/gzonly/",
         {{"Accept-Encoding", "gzip"}},
         200,
         "GZ-INDEX",
         "text/html; charset=utf-8",
         "Content-Encoding",
         "gzip"},
        {"/gzonly/", {}, 404, "Not found\n", "", "", ""},
        {"/empty/", {}, 403, "Forbidden\n", "", "", ""},
        {"/missing.txt", {}, 404, "Not found\n", "", "", ""},
        {"/data.bin", {{"Range", "bytes=2-5"}}, 206, "2345", "", "Content-Range", "bytes 2-5/10"},
        {"/data.bin", {{"Range", "bytes=7-"}}, 206, "789", "", "Content-Range", "bytes 7-9/10"},
        {"/data.bin", {{"Range", "bytes=5-10"}}, 416, "", "", "Content-Range", "bytes */10"},
        {"/data.bin", {{"Range", "bytes=6-2"}}, 416, "", "", "Content-Range", "bytes */10"},
        {"/data.bin", {{"Range", "lines=1-2"}}, 200, "0123456789", "", "", ""},
        {"/data.bin", {{"If-None-Match", "\"0.0\""}}, 200, "0123456789", "", "", ""},
        // Traversal, raw and percent-encoded, in every spelling the decoder accepts.
        {"/../secret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/%2e%2e/secret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/%2E%2E%2Fsecret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/sub/%2e%2e/%2e%2e/secret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/..%5csecret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/sub/..\\..\\secret.txt", {}, 400, "Invalid path", "", "", ""},
        {"/bad%zzescape", {}, 400, "Invalid path", "", "", ""},
        {"/" + std::string(5000, 'a'), {}, 400, "Exceeded path size", "", "", ""},
    };
    for (const auto& c : cases) {
        // Expectations do not stop the loop, so the trace names the target of a failing row. Some
        // targets appear in several rows, and there the expected values tell them apart.
        SCOPED_TRACE(c.target);
        HttpReply r = HttpFiles::serveDir(makeRequest(c.target, c.headers), root);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(bodyOf(r), c.body);
        if (!c.contentType.empty()) {
            EXPECT_EQ(r.header("Content-Type"), c.contentType);
        }
        if (!c.extraName.empty()) {
            EXPECT_EQ(r.header(c.extraName), c.extraValue);
        }
    }
}

// The counterpart of the "0.0" row in the table: here the client's tag is the current one. The
// file must stay untouched between the stat and both requests, or the tags would differ. A 304
// must come without an open file as well as without text.
TEST_F(StaticFiles, EtagMatchGivesNotModified) {
    auto tag = etagOf(dir.path() / "frontend-example/data.bin");
    HttpReply first = HttpFiles::serveDir(makeRequest("/data.bin"), root);
    EXPECT_EQ(first.header("Etag"), tag);
    HttpReply again = HttpFiles::serveDir(makeRequest("/data.bin", {{"If-None-Match", tag}}), root);
    EXPECT_EQ(again.status, 304u);
    EXPECT_FALSE(again.hasFile);
    EXPECT_EQ(again.body, "");
}

// The root directory is never created here. Asking for the directory itself gives 403, while a
// file below it is simply missing.
TEST(StaticFilesNoRoot, RootIsForbiddenAndFilesAreMissing) {
    TempDir dir;
    std::string root = (dir.path() / "frontend-example").string();
    EXPECT_EQ(HttpFiles::serveDir(makeRequest("/"), root).status, 403u);
    HttpReply r = HttpFiles::serveDir(makeRequest("/index.html"), root);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "Not found\n");
}

TEST(HttpHelpers, BasicCredentials) {
    struct Case {
        std::string header;
        bool ok;
        std::string user, password;
    };
    const std::vector<Case> cases = {
        {"Basic YWRtaW46c2VjcmV0", true, "admin", "secret"},       // admin:secret
        {"basic YWRtaW46c2U6Y3JldA==", true, "admin", "se:cret"},  // split at the first colon
        {"Basic OnB3", true, "", "pw"},                            // :pw
        {"Basic YQ==", false, "", ""},                             // no colon
        {"Basic YWRtaW46c2VjcmV0=", false, "", ""},                // bad length
        {"Basic YW=taW46", false, "", ""},                         // padding inside
        {"Basic !!!!", false, "", ""},
        {"Bearer YWRtaW46c2VjcmV0", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // Fresh strings for each row keep a result from leaking into the next one. They are
        // compared on success only, so nothing is required of their contents after a refusal.
        std::string u, p;
        EXPECT_EQ(HttpFiles::parseBasicAuth(c.header, u, p), c.ok);
        if (c.ok) {
            EXPECT_EQ(u, c.user);
            EXPECT_EQ(p, c.password);
        }
    }
}

// The length limit is inclusive: 128 characters pass and 129 do not. A single dot is allowed but
// two in a row are not, and the percent sign is refused as a character, so an encoded dot cannot
// get by.
TEST(HttpHelpers, DownloadNames) {
    EXPECT_TRUE(HttpFiles::isValidDownloadName("log_2024-01.zip"));
    EXPECT_TRUE(HttpFiles::isValidDownloadName(std::string(128, 'a')));
    EXPECT_FALSE(HttpFiles::isValidDownloadName(""));
    EXPECT_FALSE(HttpFiles::isValidDownloadName(std::string(129, 'a')));
    EXPECT_FALSE(HttpFiles::isValidDownloadName("a..b"));
    EXPECT_FALSE(HttpFiles::isValidDownloadName(".."));
    EXPECT_FALSE(HttpFiles::isValidDownloadName("a%2e"));
    EXPECT_FALSE(HttpFiles::isValidDownloadName("a b"));
    EXPECT_FALSE(HttpFiles::isValidDownloadName("a\\b"));
}

// The override list is comma-separated extension=type pairs. An extension missing from it, such as
// zip, falls back to the built-in types, and an unknown one to plain text. "xhtml" has no dot, so
// it must not be taken for an extension.
TEST(HttpHelpers, MimeOverridesComeFirst) {
    const char* overrides = "csv=text/csv,parquet=application/octet-stream";
    EXPECT_EQ(HttpFiles::mimeType("Exports/x.parquet", overrides), "application/octet-stream");
    EXPECT_EQ(HttpFiles::mimeType("Exports/x.csv", overrides), "text/csv");
    EXPECT_EQ(HttpFiles::mimeType("Exports/x.zip", overrides), "application/zip");
    EXPECT_EQ(HttpFiles::mimeType("x.unknown"), "text/plain; charset=utf-8");
    EXPECT_EQ(HttpFiles::mimeType("xhtml"), "text/plain; charset=utf-8");
}

}  // namespace
