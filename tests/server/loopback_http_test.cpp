/*
 * Talks to a running server over real loopback connections and checks its HTTP side: status,
 * static files, downloads with and without authentication, refused upgrades and malformed input.
 * LoopbackHttp writes the served files first, then each test starts the server with authentication
 * off or on. Two ways of asking are used: httpRequest for well-formed requests with a parsed
 * response, and rawExchange where the exact bytes sent or received matter, or where the connection
 * must be seen to close. The last test stands apart from the fixture and serves the source tree's
 * own web page.
 */
#include "LoopbackFixture.h"

namespace {

namespace http = boost::beast::http;
using testsupport::httpRequest;
using testsupport::rawExchange;

class LoopbackHttp : public LoopbackFixture {
protected:
    // Static files live under frontend-example and downloads under Exports. outside.txt lies
    // beside both, so its text in any response would show that a path had escaped the served
    // folder.
    void SetUp() override {
        dir.write("frontend-example/index.html", "<h1>console</h1>");
        dir.write("frontend-example/sub/page.txt", "page");
        dir.write("Exports/logs.zip", "PK-zip-bytes");
        dir.write("Exports/rows.csv", "a,b\n1,2\n");
        dir.write("Exports/rows.parquet", "PAR1....PAR1");
        dir.write("Exports/frontend-example-is-not-here.txt", "x");
        dir.write("outside.txt", "must not leak");
    }

    // Asks for /status in a request of its own, so it tells whether the server as a whole still
    // answers, whatever happened to an earlier connection.
    bool stillServing() {
        auto r = httpRequest(port, http::verb::get, "/status");
        return r.ok && r.res.result_int() == 200;
    }
};

// Builds an Authorization value by Base64-encoding "user:password". Three bytes become four
// characters of 6 bits, and a remainder of one or two bytes is padded with "=". "admin:wrong" has
// 11 bytes: three full groups and two bytes over, hence 16 characters ending in one "=".
std::string basic(const std::string& userColonPassword) {
    static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    const auto& s = userColonPassword;
    // Written as i + 2 < size, not i < size - 2, because the size is unsigned and the subtraction
    // would wrap around for strings shorter than two bytes.
    for (; i + 2 < s.size(); i += 3) {
        // The casts to unsigned char matter for bytes of 0x80 and above: a signed char would be
        // sign-extended and spoil the higher bits.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
        for (int k = 18; k >= 0; k -= 6) out += tbl[(v >> k) & 63];
    }
    if (s.size() - i == 1) {
        // One byte left gives two characters. For "a", which is 97, the top six bits are 24, "Y",
        // and the low two bits shifted up make 16, "Q", so the result is "YQ==".
        unsigned v = (unsigned char)s[i] << 16;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += "==";
    } else if (s.size() - i == 2) {
        // Two bytes are 16 bits, so the third character carries four of them followed by two zero
        // bits.
        unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
        out += tbl[(v >> 18) & 63];
        out += tbl[(v >> 12) & 63];
        out += tbl[(v >> 6) & 63];
        out += "=";
    }
    return "Basic " + out;
}

TEST_F(LoopbackHttp, StatusByteForByte) {
    startServer(false);
    // The route ignores both the method and the query string, so all three requests must give the
    // identical response. Header order counts too, since the whole text is compared.
    for (const char* method : {"GET", "POST", "DELETE"}) {
        SCOPED_TRACE(method);
        // "Connection: close" makes the server end the connection after the reply, which the check
        // on r.closed relies on. The expected length of 35 includes the newline at the end of the
        // body.
        auto r =
            rawExchange(port, std::string(method) + " /status?x=1 HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.data,
                  "HTTP/1.1 200 OK\r\n"
                  "Content-Type: application/json\r\n"
                  "Access-Control-Allow-Origin: *\r\n"
                  "Connection: close\r\n"
                  "Content-Length: 35\r\n"
                  "\r\n"
                  "{\"status\": \"Talvek server online\"}\n");
        EXPECT_TRUE(r.closed);
    }
}

TEST_F(LoopbackHttp, StaticFilesThroughTheServer) {
    startServer(false);
    struct Case {
        http::verb method;
        std::string target;
        unsigned status;
        std::string body;
    };
    // The folder sub has a page but no index, so "/sub" redirects to the form with a slash and
    // "/sub/" is then forbidden. The POST row shows that a static file is served for that method
    // as well.
    const std::vector<Case> cases = {
        {http::verb::get, "/", 200, "<h1>console</h1>"},
        {http::verb::post, "/index.html", 200, "<h1>console</h1>"},
        {http::verb::get, "/sub", 301, ""},
        {http::verb::get, "/sub/", 403, "Forbidden\n"},
        {http::verb::get, "/sub/page.txt", 200, "page"},
        {http::verb::get, "/nothing", 404, "Not found\n"},
        {http::verb::get, "/%2e%2e/outside.txt", 400, "Invalid path"},
        {http::verb::get, "/sub/%2E%2E%2F%2E%2E%2Foutside.txt", 400, "Invalid path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = httpRequest(port, c.method, c.target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.res.result_int(), c.status);
        EXPECT_EQ(r.res.body(), c.body);
    }
    // A HEAD reply must announce the length a GET would deliver, here the 16 bytes of
    // "<h1>console</h1>", while sending no body.
    auto head = httpRequest(port, http::verb::head, "/index.html");
    ASSERT_TRUE(head.ok);
    EXPECT_EQ(head.res.result_int(), 200u);
    EXPECT_EQ(head.res[http::field::content_length], "16");
    EXPECT_EQ(head.res.body(), "");
    // Both ends of a range are inclusive: bytes 4 to 10 are the seven letters between the tags.
    auto range = httpRequest(port, http::verb::get, "/index.html", {{"Range", "bytes=4-10"}});
    ASSERT_TRUE(range.ok);
    EXPECT_EQ(range.res.result_int(), 206u);
    EXPECT_EQ(range.res.body(), "console");
    // A raw "..", which a client library might have folded away, on the wire as it is.
    for (const char* target : {"/../outside.txt", "/sub/../../outside.txt", "/..%2foutside.txt"}) {
        SCOPED_TRACE(target);
        auto raw =
            rawExchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        // The first 12 characters are the protocol version and the status code, which leaves the
        // reason phrase unchecked.
        EXPECT_EQ(raw.data.substr(0, 12), "HTTP/1.1 400");
        EXPECT_EQ(raw.data.find("must not leak"), std::string::npos);
    }
}

TEST_F(LoopbackHttp, DownloadsWhileAuthenticationIsOff) {
    startServer(false);
    struct Case {
        std::string target;
        unsigned status;
        std::string body;
        std::string type;         // empty: not checked
        std::string disposition;  // expected Content-Disposition, empty for none
    };
    // The two spellings tell who refused: "not found" in lower case comes from the name check,
    // "Not found" from the file lookup. A missing file with a valid name therefore still carries
    // Content-Disposition, while a bad name does not. "logs%2ezip" would decode to a file that
    // exists, so its 404 shows that the name is checked undecoded.
    const std::vector<Case> cases = {
        {"/download/logs.zip", 200, "PK-zip-bytes", "application/zip", "attachment"},
        {"/download/rows.csv", 200, "a,b\n1,2\n", "text/csv", "attachment"},
        {"/download/rows.parquet", 200, "PAR1....PAR1", "application/octet-stream", "attachment"},
        {"/download/missing.zip", 404, "Not found\n", "", "attachment"},
        {"/download/", 404, "not found\n", "", ""},
        {"/download/" + std::string(129, 'a'), 404, "not found\n", "", ""},
        {"/download/a..zip", 404, "not found\n", "", ""},
        {"/download/%2e%2e", 404, "not found\n", "", ""},
        {"/download/logs%2ezip", 404, "not found\n", "", ""},
        {"/download/..", 404, "not found\n", "", ""},
        // A further "/" leaves the download route: this is a static path.
        {"/download/x/logs.zip", 404, "Not found\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = httpRequest(port, http::verb::get, c.target);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.res.result_int(), c.status);
        EXPECT_EQ(r.res.body(), c.body);
        if (!c.type.empty()) {
            EXPECT_EQ(r.res[http::field::content_type], c.type);
        }
        EXPECT_EQ(r.res["Content-Disposition"], c.disposition);
    }
    // Downloads honour ranges like static files do: skipping the three bytes "PK-" leaves
    // "zip-bytes".
    auto part = httpRequest(port, http::verb::get, "/download/logs.zip", {{"Range", "bytes=3-"}});
    ASSERT_TRUE(part.ok);
    EXPECT_EQ(part.res.result_int(), 206u);
    EXPECT_EQ(part.res.body(), "zip-bytes");
}

TEST_F(LoopbackHttp, DownloadsWhileAuthenticationIsOn) {
    startServer(true);
    struct Case {
        std::string target;
        std::string authorization;  // empty: none sent
        unsigned status;
        std::string body;
    };
    // The rows pin the order of the checks. Wrong or absent credentials give 401, valid ones
    // without the permission give 403, and a bad name or a missing file becomes visible as 404
    // once the caller may download. The viewer gets 403 with the right password but 401 with a
    // wrong one.
    const std::vector<Case> cases = {
        {"/download/logs.zip", "", 401, "Unauthorized\n"},
        {"/download/bad..name", "", 401, "Unauthorized\n"},  // credentials come before the name check
        {"/download/logs.zip", basic("admin:wrong"), 401, "Unauthorized\n"},
        {"/download/logs.zip", basic("nobody:adminpw"), 401, "Unauthorized\n"},
        {"/download/logs.zip", "Basic !!notbase64", 401, "Unauthorized\n"},
        {"/download/logs.zip", basic("op:oppw"), 403, "Forbidden\n"},        // valid, without downloadFetch
        {"/download/logs.zip", basic("viewer:viewpw"), 403, "Forbidden\n"},  // valid, no permissions at all
        {"/download/logs.zip", basic("viewer:wrong"), 401, "Unauthorized\n"},
        {"/download/logs.zip", basic("admin:adminpw"), 200, "PK-zip-bytes"},
        {"/download/bad..name", basic("admin:adminpw"), 404, "not found\n"},
        {"/download/missing.zip", basic("admin:adminpw"), 404, "Not found\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target + " " + c.authorization);
        std::vector<std::pair<std::string, std::string>> headers;
        // An empty entry sends no Authorization header at all, which is a different case from
        // sending an empty one.
        if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
        auto r = httpRequest(port, http::verb::get, c.target, headers);
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.res.result_int(), c.status);
        EXPECT_EQ(r.res.body(), c.body);
        // A 401 must name the scheme and realm, since that is what makes a browser ask for a
        // login.
        if (c.status == 401) {
            EXPECT_EQ(r.res[http::field::www_authenticate], "Basic realm=\"Talvek\"");
        }
    }
    // Static files and /status ask for nothing.
    EXPECT_EQ(httpRequest(port, http::verb::get, "/").res.result_int(), 200u);
    EXPECT_EQ(httpRequest(port, http::verb::get, "/status").res.result_int(), 200u);
}

TEST_F(LoopbackHttp, UpgradeWithoutKeyIsRefused) {
    startServer(false);
    // Sent raw because a WebSocket client would add the Sec-WebSocket-Key header whose absence is
    // tested here.
    auto r = rawExchange(port, "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    EXPECT_EQ(r.data.substr(0, 12), "HTTP/1.1 426");
    // The expected body is 20 bytes long, so this compares the end of the response without
    // depending on its headers.
    EXPECT_EQ(r.data.substr(r.data.size() - 20), "WS upgrade expected\n");
    EXPECT_TRUE(r.closed);
    // A plain GET on the same path, without any upgrade headers and with a query string, gets the
    // same status.
    auto plain = httpRequest(port, http::verb::get, "/ws?token=1");
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.res.result_int(), 426u);
}

TEST_F(LoopbackHttp, MalformedRequestsCloseOnlyTheirConnection) {
    startServer(false);
    // Connected before the bad input starts and asked again at the end, so it proves that a
    // connection open all along survives its neighbours' errors.
    testsupport::WsClient& bystander = connectClient();
    // The first input needs its length of 15 spelled out: it begins with a zero byte, at which a
    // plain C string would end. The others break one thing each: the version, a header without a
    // colon, a 4 MiB header, a body announced far longer than the three bytes sent, and a chunk
    // size that is not hexadecimal.
    const std::vector<std::string> inputs = {
        std::string("\x00\xff\xfe garbage\r\n\r\n", 15),
        "GET / HTTP/9.9\r\n\r\n",
        "GET /status HTTP/1.1\r\nHost: a\r\nBad Header Line\r\n\r\n",
        "GET /status HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4 * 1024 * 1024, 'a') + "\r\n\r\n",
        "POST /status HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999\r\n\r\nabc",
        "GET /status HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    };
    for (const auto& in : inputs) {
        // Cut to 40 characters so that a failure does not print the 4 MiB header.
        SCOPED_TRACE(in.substr(0, 40));
        auto r = rawExchange(port, in);
        EXPECT_TRUE(r.closed);
        EXPECT_EQ(r.data.find("200 OK"), std::string::npos);
        EXPECT_TRUE(stillServing());
    }
    EXPECT_EQ(ask(bystander, "echo:still here"), "echoAck:still here");
}

TEST_F(LoopbackHttp, StartRefusesBadAddressesAndPorts) {
    Server s(dir.path());
    // 65536 and 70000 do not fit in 16 bits; cut down to that size they would become 0 and 4464,
    // so the range has to be checked before any narrowing. The other rows cover a negative port,
    // trailing characters, a host name that cannot resolve, the wrong scheme and an unclosed
    // bracket.
    for (const char* url :
         {"http://127.0.0.1:0", "http://127.0.0.1:70000", "http://127.0.0.1:65536", "http://127.0.0.1:-1",
          "http://127.0.0.1:8x", "http://example.invalid:8000", "https://127.0.0.1:8000", "http://[::1:8000"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(s.start(url));
    }
    startServer(false);
    // The port is taken now.
    EXPECT_FALSE(s.start("http://127.0.0.1:" + std::to_string(port)));
    // This port is free, so the refusal comes from the server already running, not from the
    // address.
    EXPECT_FALSE(server->start("http://127.0.0.1:" + std::to_string(freePort())));
    // A host name is accepted as well as a numeric address, and boundPort reports the port that
    // was asked for.
    Server viaName(dir.path());
    unsigned short p = freePort();
    ASSERT_TRUE(viaName.start("http://localhost:" + std::to_string(p)));
    EXPECT_EQ(viaName.boundPort(), p);
}

}  // namespace

namespace {

// Checks that the shipped page and its script fit the server: the page must load app.js, and the
// script must mention the "/ws" path that clients connect to.
TEST(OperatorConsole, IsServedFromTheWorkingDirectory) {
    testsupport::TempDir dir;
#ifdef _WIN32
    // MinGW's runtime makes no symbolic links.
    std::filesystem::copy(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example",
                          dir.path() / "frontend-example", std::filesystem::copy_options::recursive);
#else
    std::filesystem::create_directory_symlink(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example",
                                              dir.path() / "frontend-example");
#endif
    Server server(dir.path());
    unsigned short port = 0;
    bool started = false;
    // A port that was free when probed can be taken by another process before start binds it, so
    // up to five ports are tried.
    for (int i = 0; i < 5 && !started; ++i) {
        port = LoopbackFixture::freePortForTests();
        started = server.start("http://127.0.0.1:" + std::to_string(port));
    }
    ASSERT_TRUE(started);
    auto page = testsupport::httpRequest(port, http::verb::get, "/");
    ASSERT_TRUE(page.ok);
    EXPECT_EQ(page.res.result_int(), 200u);
    EXPECT_NE(page.res.body().find("<script src=\"app.js\"></script>"), std::string::npos);
    auto script = testsupport::httpRequest(port, http::verb::get, "/app.js");
    ASSERT_TRUE(script.ok);
    EXPECT_EQ(script.res[http::field::content_type], "text/javascript; charset=utf-8");
    EXPECT_NE(script.res.body().find("\"/ws\""), std::string::npos);
}

}  // namespace
