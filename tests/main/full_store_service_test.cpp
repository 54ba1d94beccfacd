// The real program on a record store that fills up (a small tmpfs as its Logs folder, inside a mount
// namespace of the test's own): a change that cannot be stored is answered with the command's error
// and, after a restart, the state from before the request is back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "../assistant/ollama/StandIn.h"
#include "../server/TestSupport.h"
#include "ProgramRunner.h"

using namespace main_test;
using testsupport::WsClient;

namespace {

TEST(FullStoreService, RunsInItsOwnNamespaces) {
    talvek_test::runInOwnNamespaces("FullStoreServiceInside.*", talvek_test::kNetworkAndMounts);
}

constexpr int kFullStorePort = 18157;

class FullStoreServiceInside : public ::testing::Test {
protected:
    void SetUp() override {
        if (!talvek_test::insideOwnNamespaces(talvek_test::kNetworkAndMounts))
            GTEST_SKIP() << "runs inside the namespaces that FullStoreService sets up";
        logs_ = dir_.path() / "Logs";
        std::filesystem::create_directories(logs_);
        ASSERT_EQ(::mount("tmpfs", logs_.c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
        mounted_ = true;
        RunResult r = runProgram(
            {"--provision", "--admin-password", "Plant-42", "--server-port", std::to_string(kFullStorePort)}, dir_.str());
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    void TearDown() override {
        service_.reset();
        if (mounted_) ::umount2(logs_.c_str(), MNT_DETACH);
    }

    // Starts the program with its assistant at a closed loopback port and logs in.
    void startAndLogIn(WsClient& ws) {
        ::setenv("OLLAMA_HOST", ("127.0.0.1:" + std::to_string(StandIn::closedPort())).c_str(), 1);
        service_ = std::make_unique<Service>(std::vector<std::string>{}, dir_.str());
        ::unsetenv("OLLAMA_HOST");
        // Commands are bound after the listener opens; the Bluetooth line comes after them.
        ASSERT_TRUE(service_->waitFor("[Bluetooth] ")) << service_->output();
        ASSERT_TRUE(ws.connect(kFullStorePort));
        ASSERT_EQ(answer(ws, "login:admin,Plant-42", "loginAck:"), "loginAck:ok,admin");
    }

    // The next text that starts with one of `prefixes`; broadcasts and other replies are passed over.
    static std::string answer(WsClient& ws, const std::string& request, const std::string& prefixes) {
        EXPECT_TRUE(ws.send(request)) << request;
        for (int i = 0; i < 50; ++i) {
            auto text = ws.read(std::chrono::seconds(60));
            if (!text) break;
            for (std::size_t at = 0; at != std::string::npos;) {
                const auto bar = prefixes.find('|', at);
                const std::string prefix = prefixes.substr(at, bar == std::string::npos ? bar : bar - at);
                if (text->rfind(prefix, 0) == 0) return *text;
                at = bar == std::string::npos ? bar : bar + 1;
            }
        }
        return "(none)";
    }

    static std::string modelOf(const std::string& status) {
        if (status.rfind("inquiryStatus:", 0) != 0) return status;
        return nlohmann::json::parse(status.substr(14)).value("model", "");
    }

    // Writes a filler until the store has no room left.
    void fillStore() {
        const int fd = ::open((logs_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'f');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }

    WorkDir dir_;
    std::filesystem::path logs_;
    bool mounted_ = false;
    std::unique_ptr<Service> service_;
};

TEST_F(FullStoreServiceInside, RefusedChangesAreAnsweredAsErrorsAndGoneAfterARestart) {
    {
        WsClient ws;
        ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
        ASSERT_EQ(answer(ws, "messageRecipients:add\nop@plant.example", "messageRecipientAck:|messageError:"),
                  "messageRecipientAck:add,op@plant.example");
        ASSERT_EQ(modelOf(answer(ws, "inquiry:setModel\nkept-model", "inquiryStatus:|inquiryError:")), "kept-model");

        fillStore();
        struct Row {
            std::string request;
            std::string prefixes;
            std::string reply;
        };
        const std::vector<Row> rows = {
            {"messageRecipients:add\nnew@plant.example", "messageRecipientAck:|messageError:",
             "messageError:recipients could not be saved"},
            {"messageRecipients:add\nop@plant.example\n0", "messageRecipientAck:|messageError:",
             "messageError:recipients could not be saved"},
            {"messageRecipients:remove\nop@plant.example", "messageRecipientAck:|messageError:",
             "messageError:recipients could not be saved"},
            {"inquiry:setModel\nlost-model", "inquiryStatus:|inquiryError:", "inquiryError:the model could not be saved"},
        };
        for (const auto& row : rows) EXPECT_EQ(answer(ws, row.request, row.prefixes), row.reply) << row.request;
        EXPECT_EQ(modelOf(answer(ws, "inquiry:status", "inquiryStatus:")), "kept-model");
        EXPECT_EQ(answer(ws, "messageRecipients:list", "messageRecipients:"), "messageRecipients:\nop@plant.example,1");
    }
    service_.reset();
    std::filesystem::remove(logs_ / "filler");

    WsClient ws;
    ASSERT_NO_FATAL_FAILURE(startAndLogIn(ws));
    EXPECT_EQ(answer(ws, "messageRecipients:list", "messageRecipients:"), "messageRecipients:\nop@plant.example,1");
    EXPECT_EQ(modelOf(answer(ws, "inquiry:status", "inquiryStatus:")), "kept-model");
}

}  // namespace
