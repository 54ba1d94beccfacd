#pragma once

// Tests that need namespaces of their own (a network with only loopback up, private mounts, a PID
// namespace) re-run their test executable with a gtest filter inside new ones: the outer test starts
// `unshare`, then skips where that cannot work (saying why) or fails when the inner run did. The inner
// suites are named *Inside, which ctest leaves out, and run only in the re-run.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Emulator.h"

namespace talvek_test {

// Always a new network namespace; these add to it.
struct Namespaces {
    bool mount = false;  // private mount propagation
    bool pid = false;    // with a /proc of its own; implies mount
    // As root of a new user namespace, so no real root is needed.
    bool mapRoot = false;
    // A hang guard: the re-run and everything it started end after this long (0: none of its own).
    std::chrono::seconds limit{0};
};

inline constexpr Namespaces kNetwork{};
inline constexpr Namespaces kNetworkAndMounts{.mount = true};

// Holds the outer run's namespaces, so the re-run can tell it is somewhere else.
inline constexpr const char* kOuterNamespacesVariable = "TALVEK_TEST_OUTER_NAMESPACES";

inline std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string namespaceOf(const std::string& kind, const std::string& pid = "self") {
    char buf[128] = {};
    const ssize_t n = ::readlink(("/proc/" + pid + "/ns/" + kind).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// True in the re-run only, and only where each namespace asked for is not the outer run's: code that
// mounts over host folders relies on that.
inline bool insideOwnNamespaces(const Namespaces& ns = kNetwork) {
    const char* outer = std::getenv(kOuterNamespacesVariable);
    if (outer == nullptr) return false;
    const std::string recorded = outer;
    auto moved = [&](const char* kind) {
        const std::string mine = namespaceOf(kind);
        return !mine.empty() && recorded.find(mine) == std::string::npos;
    };
    return moved("net") && (!(ns.mount || ns.pid) || moved("mnt")) && (!ns.pid || moved("pid"));
}

inline std::string unshareOptions(const Namespaces& ns) {
    std::string options = ns.mapRoot ? "--map-root-user --net" : "--net";
    if (ns.mount || ns.pid) options += " --mount --propagation private";
    // --kill-child: when the outer run ends the re-run, the whole PID namespace goes with it.
    if (ns.pid) options += " --pid --fork --kill-child --mount-proc";
    return options;
}

// Why these namespaces cannot be made here, or "" when they can.
inline std::string namespacesUnavailableReason(const Namespaces& ns = kNetwork) {
    if (!ns.mapRoot && ::geteuid() != 0) return "needs root to create namespaces";
    if (std::system("PATH=$PATH:/usr/sbin:/sbin ip -V >/dev/null 2>&1") != 0) return "the ip tool is unavailable";
    const std::string probe =
        "PATH=$PATH:/usr/sbin:/sbin unshare " + unshareOptions(ns) + " -- ip link set lo up >/dev/null 2>&1";
    if (std::system(probe.c_str()) != 0) return "unshare " + unshareOptions(ns) + " is unavailable";
    return "";
}

inline std::string thisExecutable() {
    std::error_code ec;
    const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : path.string();
}

inline constexpr int kRanOutOfTime = -1;

// This test executable, with the gtest filter, inside new namespaces whose loopback is up; its exit
// status, or kRanOutOfTime. Its output goes to this process's output.
inline int runSelfInNamespaces(const std::string& filter, const Namespaces& ns = kNetwork) {
    // A sharded outer run must not shard its inner suite too: that would skip some of its tests.
    const std::string inner =
        "unset GTEST_TOTAL_SHARDS GTEST_SHARD_INDEX GTEST_SHARD_STATUS_FILE; "
        "ip link set lo up && exec " +
        emulatorPrefix() + shellQuote(thisExecutable()) + " --gtest_filter=" + shellQuote(filter);
    const std::string command = std::string("PATH=$PATH:/usr/sbin:/sbin ") + kOuterNamespacesVariable + "=" +
                                shellQuote(namespaceOf("net") + " " + namespaceOf("mnt") + " " + namespaceOf("pid")) +
                                " exec unshare " + unshareOptions(ns) + " -- sh -c " + shellQuote(inner);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return 128;
    if (child == 0) {
        // A group of its own, so a guard ends whatever the re-run started outside a PID namespace too.
        if (ns.limit.count() > 0) ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (ns.limit.count() > 0) {
        ::setpgid(child, child);
        const auto end = std::chrono::steady_clock::now() + ns.limit;
        pid_t done = 0;
        while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done == 0) {
            ::kill(-child, SIGKILL);
            ::waitpid(child, &status, 0);
            return kRanOutOfTime;
        }
    } else {
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// The whole body of an outer test. `alsoUnavailable` adds a check of its own ("" when fine).
inline void runInOwnNamespaces(const std::string& filter, const Namespaces& ns = kNetwork,
                               const std::function<std::string()>& alsoUnavailable = {}) {
    if (std::getenv(kOuterNamespacesVariable) != nullptr) GTEST_SKIP() << "the outer run only";
    std::string why = namespacesUnavailableReason(ns);
    if (why.empty() && alsoUnavailable) why = alsoUnavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const int rc = runSelfInNamespaces(filter, ns);
    if (rc == kRanOutOfTime)
        ADD_FAILURE() << "the run inside the namespaces did not finish in " << ns.limit.count()
                      << " s (its output is above)";
    else
        EXPECT_EQ(rc, 0) << "a test inside the namespaces failed (its output is above)";
}

// What a re-run reads or starts from wherever the clone and the build are: the sources, the build, this
// executable, the npm tools and the emulator's files.
inline std::vector<std::filesystem::path> testFolders() {
    namespace fs = std::filesystem;
    std::vector<fs::path> out = {TALVEK_SOURCE_DIR, TALVEK_BINARY_DIR, fs::path(thisExecutable()).parent_path()};
    if (std::string(TALVEK_NODE_MODULES).size() > 0) out.emplace_back(TALVEK_NODE_MODULES);
    for (const auto& word : emulatorArgs()) {
        std::error_code ec;
        if (word.front() == '/')
            out.push_back(fs::is_directory(word, ec) ? fs::path(word) : fs::path(word).parent_path());
    }
    return out;
}

inline bool isWithin(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// Mounts something new over `dir` (a tmpfs, an overlay) with `cover`, then binds every test folder that
// lay under it back onto its own path on top: a build or clone under /tmp stays where the tests look for
// it. Only ever inside a mount namespace of the test's own. TMPDIR, when under `dir`, is made anew.
inline bool coverKeepingTestFolders(const std::string& dir, const std::function<bool()>& cover) {
    namespace fs = std::filesystem;
    if (!insideOwnNamespaces(kNetworkAndMounts)) return false;
    std::error_code ec;
    const fs::path top = fs::weakly_canonical(dir, ec);
    if (ec) return false;
    std::vector<fs::path> found;
    for (const auto& folder : testFolders()) {
        const fs::path p = fs::weakly_canonical(folder, ec);
        if (!ec && p != top && isWithin(p, top) && fs::is_directory(p, ec)) found.push_back(p);
    }
    std::sort(found.begin(), found.end());
    // The outermost of nested folders brings the others along; sorted, they follow it.
    std::vector<fs::path> keep;
    for (const auto& p : found)
        if (keep.empty() || !isWithin(p, keep.back())) keep.push_back(p);
    // Held open: once covered, a folder is reached only through its descriptor.
    std::vector<int> held;
    for (const auto& p : keep) {
        const int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) break;
        held.push_back(fd);
    }
    bool ok = held.size() == keep.size() && cover();
    for (std::size_t i = 0; ok && i < keep.size(); ++i) {
        fs::create_directories(keep[i], ec);
        const std::string source = "/proc/self/fd/" + std::to_string(held[i]);
        ok = ::mount(source.c_str(), keep[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
    }
    for (int fd : held) ::close(fd);
    if (const char* tmp = std::getenv("TMPDIR"); ok && tmp != nullptr && *tmp == '/' && isWithin(tmp, top))
        fs::create_directories(tmp, ec);
    return ok;
}

}  // namespace talvek_test
