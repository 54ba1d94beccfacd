// The account store under several threads: commands serialised the way the server's dispatch
// lock does, while client-record queries and file readers run beside them.
#include "Utils/Auth/Auth.h"

#include "AuthTestSupport.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

using authtest::quickHash;
using authtest::readFile;
using authtest::TempDir;
using authtest::writeFile;
using nlohmann::json;

namespace {

// The file as another program reads it, through the C runtime. On Windows that open shares no delete
// access, so it is refused while a replace holds the new file open for its rename; such a reader tries
// again. Empty when the file could not be opened at all.
std::optional<std::string> readAsOtherProgram(const std::string& path) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream in(path, std::ios::binary);
        if (in.is_open()) {
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }
#ifdef _WIN32
        if (errno != EACCES) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#else
        break;
#endif
    }
    return std::nullopt;
}

TEST(AuthConcurrency, ClientsKeepTheirOwnLoginsWhileFileIsRewritten) {
    TempDir dir;
    const std::string path = dir.file("auth.json");
    constexpr int kClients = 4;
    json accounts = json::array();
    accounts.push_back({{"username", "admin"},
                        {"enabled", true},
                        {"isAdmin", true},
                        {"password_hash", quickHash("adminpw")},
                        {"permissions", {"faults"}}});
    for (int i = 0; i < kClients; ++i) {
        accounts.push_back({{"username", "user" + std::to_string(i)},
                            {"enabled", true},
                            {"password_hash", quickHash("pw" + std::to_string(i))},
                            {"permissions", {"perm" + std::to_string(i)}}});
    }
    writeFile(path, json{{"accounts", accounts}}.dump());

    std::ostringstream out, err;
    Auth auth(out, err);
    ASSERT_TRUE(auth.init(path));
    std::mutex dispatch;  // stands in for the server's dispatch lock
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    const long base = 660000;

    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            const long client = base + i;
            const std::string user = "user" + std::to_string(i);
            {
                std::lock_guard<std::mutex> lock(dispatch);
                if (!auth.login(client, user, "pw" + std::to_string(i))) ++failures;
            }
            for (int round = 0; round < 200; ++round) {
                {
                    std::lock_guard<std::mutex> lock(dispatch);
                    if (auth.sessionUser(client) != user) ++failures;
                    if (!auth.hasPermission(auth.sessionUser(client), "perm" + std::to_string(i))) ++failures;
                    if (auth.hasPermission(auth.sessionUser(client), "perm" + std::to_string((i + 1) % kClients)))
                        ++failures;
                    if (auth.isAdmin(auth.sessionUser(client))) ++failures;
                }
                // Outside the dispatch lock, as a broadcast filter would ask.
                if (!auth.clientIsAuthed(client)) ++failures;
                if (auth.clientIsAuthed(base + 100 + i)) ++failures;
            }
        });
    }
    // An administrator's client changing permissions, so the file is rewritten again and again.
    threads.emplace_back([&] {
        const long client = base + 50;
        {
            std::lock_guard<std::mutex> lock(dispatch);
            if (!auth.login(client, "admin", "adminpw")) ++failures;
        }
        for (int round = 0; round < 100; ++round) {
            std::lock_guard<std::mutex> lock(dispatch);
            auth.addPermission(client, "admin", "extra");
            auth.removePermission(client, "admin", "extra");
        }
        stop = true;
    });
    // Readers of the file never see it empty or cut short.
    std::thread reader([&] {
        while (!stop) {
            const auto text = readAsOtherProgram(path);
            if (!text || !json::accept(*text)) ++failures;
            (void)auth.listUsersJson();
        }
    });
    for (auto& t : threads) t.join();
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(json::parse(readFile(path))["accounts"][0]["permissions"], json({"faults"}));
    for (int i = 0; i < kClients; ++i) auth.logout(base + i);
    auth.logout(base + 50);
}

// Each store keeps its own client records: a login to one is no login to another, and two stores used from
// two threads stay consistent.
TEST(AuthConcurrency, EachStoreKeepsItsOwnClientRecords) {
    TempDir d1, d2;
    for (auto* d : {&d1, &d2})
        writeFile(d->file("auth.json"), json{{"accounts",
                                              {{{"username", "admin"},
                                                {"enabled", true},
                                                {"isAdmin", true},
                                                {"password_hash", quickHash("adminpw")}}}}}
                                            .dump());
    std::ostringstream o1, e1, o2, e2;
    Auth a(o1, e1), b(o2, e2);
    ASSERT_TRUE(a.init(d1.file("auth.json")));
    ASSERT_TRUE(b.init(d2.file("auth.json")));
    std::atomic<int> failures{0};
    std::thread t1([&] {
        for (long c = 0; c < 200; ++c) {
            if (!a.login(650000 + c, "admin", "adminpw")) ++failures;
            if (a.sessionUser(650000 + c) != "admin") ++failures;
            a.logout(650000 + c);
        }
    });
    std::thread t2([&] {
        for (long c = 0; c < 200; ++c) {
            if (b.clientIsAuthed(650000 + c) || !b.sessionUser(650000 + c).empty()) ++failures;
        }
    });
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(a.sessionCount(), 0u);
    EXPECT_EQ(b.sessionCount(), 0u);
}

}  // namespace
