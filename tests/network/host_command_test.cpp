// Running host commands: output capture and its bound, exit statuses, what a child inherits, and
// SIGPIPE kept to the writing thread. Only the shell and coreutils run here.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "network/HostCommand.h"

using hostcmd::runCommand;
using hostcmd::runWithInput;

namespace {

// Each command runs once with its output captured and once with a null output pointer, and the
// result has to be the same both times.
TEST(HostCommand, OutputAndStatus) {
    struct Case {
        std::string command;
        bool ok;
        std::string output;
    };
    // Line ends are trimmed only at the end of the output: "a\nb\n" gives "a\nb", and "\n\r"
    // leaves nothing. Standard error lands in the same string, and output printed before a failure
    // is kept.
    const std::vector<Case> cases = {
        {"printf 'a\\r\\n\\r\\n'", true, "a"},
        {"printf 'a\\nb\\n'", true, "a\nb"},
        {"printf '\\n\\r'", true, ""},
        {"echo to-stderr >&2", true, "to-stderr"},
        {"echo partial; exit 3", false, "partial"},
        {"echo first >&2; echo second >&2; false", false, "first\nsecond"},
        {"true", true, ""},
        {"no-such-tool-here", false, "sh: 1: no-such-tool-here: not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The preset text shows that the string is replaced even when the command prints nothing,
        // as with "true".
        std::string out = "stale";
        EXPECT_EQ(runCommand(c.command, &out), c.ok);
        EXPECT_EQ(out, c.output);
        // The braces put the whole list under the redirection; without them "echo partial; exit 3"
        // would redirect only the exit.
        EXPECT_EQ(runCommand("{ " + c.command + "; } >/dev/null 2>&1", nullptr), c.ok);
    }
}

TEST(HostCommand, OutputIsBoundedAndTheRestDrained) {
    std::string out;
    // The pipeline's status is that of tr, which SIGPIPE would end if reading stopped at the
    // bound.
    EXPECT_TRUE(runCommand("head -c 1000000 /dev/zero | tr '\\000' a", &out)) << "the writer was not cut off";
    EXPECT_EQ(out, std::string(hostcmd::kMaxOutput, 'a'));
}

TEST(HostCommand, ChildrenInheritNoDescriptorBeyondTheStandardThree) {
    int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    // The shell lists its own descriptors; 3 is the directory it reads for the listing.
    std::string out;
    EXPECT_TRUE(runCommand("cd /proc/$$/fd && echo *", &out));
    EXPECT_EQ(out, "0 1 2 3");
    // These two calls capture nothing, so the shell checks the listing itself: after the loop, f
    // holds the last name.
    EXPECT_TRUE(runWithInput("cd /proc/$$/fd && for f in *; do :; done && test \"$f\" = 3", ""));
    EXPECT_TRUE(runCommand("cd /proc/$$/fd && for f in *; do :; done && test \"$f\" = 3", nullptr));
    ::close(leaky);
}

TEST(HostCommand, AReaderThatLeavesEarlyFailsTheWriteWithoutASignal) {
    // 4 MiB is far more than a default pipe buffer holds, so the write is still under way when the
    // reader exits.
    const std::string big(4 * 1024 * 1024, 'x');
    EXPECT_FALSE(runWithInput("head -c 1 >/dev/null", big)) << "not all of it was written";
    EXPECT_FALSE(runWithInput("exit 0", big));
    EXPECT_TRUE(runWithInput("cat >/dev/null", big));
    // The substitution ends only at end of file, so the input has to be closed after the last
    // byte.
    EXPECT_TRUE(runWithInput("test \"$(cat)\" = 'all of it'", "all of it"));
    EXPECT_FALSE(runWithInput("cat >/dev/null; exit 4", "x"));
    // Nothing pending, nothing left blocked in this thread.
    sigset_t pending, mask;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
    EXPECT_EQ(::sigismember(&mask, SIGPIPE), 0);
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "never ignored process-wide";
}

TEST(HostCommand, ChildrenGetDefaultSigpipeWhateverThisProcessDoes) {
    // With SIGPIPE ignored or blocked here, `yes` would see EPIPE and complain instead of ending quietly.
    sigset_t pipeSet, previous;
    ::sigemptyset(&pipeSet);
    ::sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    // An ignored signal and a blocked one both survive exec, so the child has to reset the two
    // separately.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    std::string out;
    EXPECT_TRUE(runCommand("yes | head -n 1", &out));
    EXPECT_EQ(out, "y");
    // Death by a signal counts as failure.
    EXPECT_FALSE(runCommand("kill -PIPE $$; echo survived", &out));
    EXPECT_EQ(out, "");
    ::signal(SIGPIPE, old);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(HostCommand, HostRootAndPrivilege) {
    EXPECT_EQ(hostcmd::hostPath("/etc/network/interfaces"), "/etc/network/interfaces");
    hostcmd::setHostRoot("/tmp/x/");
    EXPECT_EQ(hostcmd::hostPath("/etc/timezone"), "/tmp/x/etc/timezone");
    // The root is process-wide state, so it is put back for later tests.
    hostcmd::setHostRoot("");
    EXPECT_EQ(hostcmd::hostPath("/etc/timezone"), "/etc/timezone");
    hostcmd::setRunsAsRootOverride(true);
    EXPECT_EQ(hostcmd::privilegePrefix(), std::optional<std::string>(""));
    hostcmd::setRunsAsRootOverride(std::nullopt);
    EXPECT_EQ(hostcmd::runsAsRoot(), ::geteuid() == 0);
}

}  // namespace
