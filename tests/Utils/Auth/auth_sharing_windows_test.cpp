// The account file while another Windows program has it open without sharing it: start-up waits a
// moment for it, but not for ever, and then keeps authentication on.
#ifdef _WIN32
#include "Utils/Auth/Auth.h"

#include "AuthTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <sstream>
#include <thread>

namespace {

// Open the way a program writing the file in place has it: nothing shared.
class ExclusiveOpen {
public:
    explicit ExclusiveOpen(const std::string& path)
        : h_(CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr)) {}
    ~ExclusiveOpen() { close(); }
    ExclusiveOpen(const ExclusiveOpen&) = delete;
    ExclusiveOpen& operator=(const ExclusiveOpen&) = delete;
    bool open() const { return h_ != INVALID_HANDLE_VALUE; }
    void close() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

TEST(AuthSharingWindows, StartUpWaitsOutABriefExclusiveOpen) {
    authtest::TempDir dir;
    const std::string path = dir.file("auth.json");
    authtest::writeAccounts(path, {{"admin", "adminpw", true, {}}});
    ExclusiveOpen other(path);
    ASSERT_TRUE(other.open());
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.close();
    });
    std::ostringstream out, err;
    Auth auth(out, err);
    const bool loaded = auth.init(path);
    closer.join();
    EXPECT_TRUE(loaded);
    EXPECT_EQ(err.str(), "");
    EXPECT_TRUE(auth.login(640001, "admin", "adminpw"));
    auth.logout(640001);
}

TEST(AuthSharingWindows, AnOpenThatOutlastsTheWaitKeepsAuthenticationOn) {
    authtest::TempDir dir;
    const std::string path = dir.file("auth.json");
    authtest::writeAccounts(path, {{"admin", "adminpw", true, {}}});
    const std::string before = authtest::readFile(path);
    std::ostringstream out, err;
    Auth auth(out, err);
    {
        ExclusiveOpen other(path);
        ASSERT_TRUE(other.open());
        EXPECT_FALSE(auth.init(path));
    }
    EXPECT_NE(err.str().find("could not open (error 32)"), std::string::npos) << err.str();
    EXPECT_TRUE(auth.authenticationOn());
    EXPECT_FALSE(auth.login(640002, "admin", "adminpw"));
    auth.logout(640002);
    EXPECT_EQ(authtest::readFile(path), before);
}

}  // namespace
#endif
