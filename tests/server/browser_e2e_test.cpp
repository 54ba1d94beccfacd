// The operator console in headless Chromium, inside network and PID namespaces of its own with only lo up.
#include "LoopbackFixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "../OwnNamespaces.h"

namespace {

std::string chromiumPath() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A hang guard; PID namespace so that ending the run ends the browser too.
constexpr talvek_test::Namespaces kBrowserNamespaces{.pid = true, .limit = std::chrono::seconds(120)};

TEST(BrowserE2E, ConsoleLogsInAndShowsReplies) {
    std::string chromium = chromiumPath();
    std::string modules = TALVEK_NODE_MODULES;
    if (chromium.empty() || modules.empty() || !std::filesystem::exists(modules + "/playwright-core")) {
        // CI installs both; there a missing tool is a failure, not a quiet skip.
        if (std::getenv("CI")) FAIL() << "chromium or the npm test tools are missing";
        GTEST_SKIP() << "needs chromium (TALVEK_WITH_TESTS=1 scripts/install-deps.sh) and the npm test tools";
    }
    talvek_test::runInOwnNamespaces("BrowserE2EInside.*", kBrowserNamespaces);
}

// The server with the console, then the browser script.
TEST(BrowserE2EInside, ConsoleLogsInAndShowsReplies) {
    if (!talvek_test::insideOwnNamespaces(kBrowserNamespaces))
        GTEST_SKIP() << "runs inside the namespaces that BrowserE2E sets up";
    const std::string chromium = chromiumPath();
    ASSERT_FALSE(chromium.empty());
    testsupport::TempDir dir;
    std::filesystem::create_directory_symlink(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example",
                                              dir.path() / "frontend-example");
    CommandFixture::provision(dir.path() / "auth.json");
    Server server(dir.path());
    std::string url;
    for (unsigned short port = 18080; port < 18090 && url.empty(); ++port)
        if (server.start("http://127.0.0.1:" + std::to_string(port)))
            url = "http://127.0.0.1:" + std::to_string(port) + "/";
    ASSERT_FALSE(url.empty()) << "no port of 18080-18089 could be opened";
    _GeneralCommands::bindGeneralCommands(server);
    WebserverBinds::bindCommand(server, "listUsers", _GeneralCommands::listUsersHandler(server));
    std::string script = std::string(TALVEK_SOURCE_DIR) + "/tests/server/browser/console_e2e.cjs";
    ::setenv("NODE_PATH", TALVEK_NODE_MODULES, 1);
    ::setenv("HOME", dir.path().c_str(), 1);  // Chromium's profile and crash folders stay in the test's folder
    std::string cmd = "node " + talvek_test::shellQuote(script) + " " + talvek_test::shellQuote(url) + " " +
                      talvek_test::shellQuote(chromium);
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
}

}  // namespace
