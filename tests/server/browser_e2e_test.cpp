// The operator console in headless Chromium, inside a network namespace of its own with only lo up.
#include "LoopbackFixture.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

std::string chromiumPath() {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// Child: own network namespace, lo up, the server with the console, then the browser script.
[[noreturn]] void runInNamespace(const std::filesystem::path& work, const std::string& chromium) {
    ::setpgid(0, 0);  // so a timeout can end the browser along with us
    if (::unshare(CLONE_NEWNET) != 0) _exit(90);
    if (std::system("ip link set lo up") != 0) _exit(91);
    Server server(work);
    std::string url;
    for (unsigned short port = 18080; port < 18090 && url.empty(); ++port)
        if (server.start("http://127.0.0.1:" + std::to_string(port))) url = "http://127.0.0.1:" + std::to_string(port) + "/";
    if (url.empty()) _exit(92);
    _GeneralCommands::bindGeneralCommands(server);
    WebserverBinds::bindCommand(server, "listUsers", _GeneralCommands::listUsersHandler(server));
    std::string script = std::string(TALVEK_SOURCE_DIR) + "/tests/server/browser/console_e2e.cjs";
    ::setenv("NODE_PATH", TALVEK_NODE_MODULES, 1);
    ::setenv("HOME", work.c_str(), 1);  // Chromium's profile and crash folders stay in the test's folder
    std::string cmd = "node '" + script + "' '" + url + "' '" + chromium + "'";
    int rc = std::system(cmd.c_str());
    _exit(WIFEXITED(rc) ? WEXITSTATUS(rc) : 93);
}

TEST(BrowserE2E, ConsoleLogsInAndShowsReplies) {
    std::string chromium = chromiumPath();
    std::string modules = TALVEK_NODE_MODULES;
    if (chromium.empty() || modules.empty() || !std::filesystem::exists(modules + "/playwright-core")) {
        // CI installs both; there a missing tool is a failure, not a quiet skip.
        if (std::getenv("CI")) FAIL() << "chromium or the npm test tools are missing";
        GTEST_SKIP() << "needs chromium (TALVEK_WITH_TESTS=1 scripts/install-deps.sh) and the npm test tools";
    }
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";

    testsupport::TempDir dir;
    std::filesystem::create_directory_symlink(std::filesystem::path(TALVEK_SOURCE_DIR) / "frontend-example",
                                              dir.path() / "frontend-example");
    CommandFixture::provision(dir.path() / "auth.json");

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) runInNamespace(dir.path(), chromium);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (done == 0) {
        ::kill(-child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "browser test did not finish in time";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
