#pragma once

// A sandbox for code that drives host tools and writes host files. The test program re-runs itself
// in new network, mount and PID namespaces (tests/OwnNamespaces.h, as root). Inside, a tmpfs covers
// /tmp, and overlays with tmpfs upper layers cover /usr/bin and /usr/sbin, where fakes replace ip,
// reboot, systemctl, timedatectl, nmcli, sudo and setsid (an overlay, because /sbin/reboot may be a
// symbolic link to systemctl that a bind mount could not cover on its own); the sources and the build
// stay reachable at their own paths. The same fakes come first on PATH. Every fake appends its
// name and argv to a call log; `ip` then runs the real tool (copied into the tmpfs first), sudo and
// setsid run the rest of their command line, the others print and exit as the test sets. Host files
// live under a host root in the tmpfs. Everything disappears with the namespaces.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "../OwnNamespaces.h"
#include "NamespaceLab.h"
#include "network/HostCommand.h"

namespace hostnet_test {

constexpr const char* kFakeMark = "#!/bin/sh\n# talvek test fake\n";
inline constexpr talvek_test::Namespaces kSandboxNamespaces{.mount = true, .pid = true};

inline bool insideSandbox() { return talvek_test::insideOwnNamespaces(kSandboxNamespaces); }

// Probed in a mount namespace of its own, on a tmpfs that only it sees.
inline std::string overlayUnavailableReason() {
    if (std::system("unshare --mount --propagation private sh -c 'mount -t tmpfs probe /mnt && mkdir /mnt/u /mnt/w "
                    "/mnt/m && mount -t overlay probe -o lowerdir=/usr/bin,upperdir=/mnt/u,workdir=/mnt/w /mnt/m' "
                    ">/dev/null 2>&1") != 0)
        return "overlay mounts on tmpfs are unavailable";
    return "";
}

// The body of an outer test: the suites matching `filter` in the sandbox's namespaces.
inline void runInSandbox(const std::string& filter) {
    talvek_test::runInOwnNamespaces(filter, kSandboxNamespaces, overlayUnavailableReason);
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    return ::chmod(path.c_str(), mode) == 0;
}

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Sandbox {
public:
    using Call = std::vector<std::string>;

    static constexpr const char* kDir = "/tmp/sandbox";

    // Call inside the namespaces only. False (with `error()`) when a step failed.
    bool setUp() {
        if (!insideSandbox()) return fail("not inside the sandbox namespaces");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make-rprivate");
        std::string realIp = network_test::sh("command -v ip >/dev/null") ? resolve("ip") : "";
        if (realIp.empty()) return fail("no ip tool");
        std::string realIpCopy;
        {
            // Read before /tmp is covered.
            realIpCopy = readFile(realIp);
        }
        if (!talvek_test::coverKeepingTestFolders(
                "/tmp", [] { return ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0; }))
            return fail("tmpfs on /tmp");
        std::filesystem::create_directories(std::string(kDir) + "/conf");
        std::filesystem::create_directories(bin());
        if (!writeFile(std::string(kDir) + "/real-ip", realIpCopy, 0755)) return fail("copy of ip");
        writeFile(log(), "");
        for (const char* dir : {"/usr/bin", "/usr/sbin"})
            if (!overlay(dir)) return fail(std::string("overlay on ") + dir);
        for (const auto& [name, tail] : fakes()) {
            // What the fake will do is read before the call is logged: a test that sees the call
            // may change the results for the next one at once.
            std::string text = std::string(kFakeMark) + "name=" + name + "\nconf=" + kDir +
                               "/conf\nset=0; [ -f \"$conf/$name.rc\" ] && set=1\n"
                               "rc=$(cat \"$conf/$name.rc\" 2>/dev/null || echo 0)\n"
                               "out=$(cat \"$conf/$name.out\" 2>/dev/null)\n"
                               "us=$(printf '\\037')\nrec=$name\nfor a in \"$@\"; do rec=\"$rec$us$a\"; done\n"
                               "printf '%s\\036' \"$rec\" >> " +
                               log() + "\n" + tail;
            if (!writeFile(bin() + "/" + name, text, 0755)) return fail("fake " + name);
            for (const char* dir : {"/usr/bin/", "/usr/sbin/"}) {
                std::string at = dir + name;
                ::unlink(at.c_str());
                if (!writeFile(at, text, 0755)) return fail("fake " + at);
            }
        }
        ::setenv("PATH", (bin() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        std::filesystem::create_directories(root());
        return true;
    }

    static std::string bin() { return std::string(kDir) + "/bin"; }
    static std::string root() { return std::string(kDir) + "/root"; }
    static std::string log() { return std::string(kDir) + "/calls.log"; }

    // The fakes that a reboot would reach are the ones in place: read, never run.
    static bool rebootFakesInPlace() {
        const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
        if (path.rfind(bin() + ":", 0) != 0) return false;
        for (const std::string& p :
             std::vector<std::string>{bin() + "/systemctl", bin() + "/reboot", bin() + "/setsid", bin() + "/sudo",
                                      std::string("/sbin/reboot"), std::string("/usr/bin/systemctl"),
                                      std::string("/bin/systemctl"), std::string("/usr/sbin/reboot")})
            if (::access(p.c_str(), F_OK) == 0 && readFile(p).rfind(kFakeMark, 0) != 0) return false;
        return readFile("/sbin/reboot").rfind(kFakeMark, 0) == 0 &&
               readFile(bin() + "/systemctl").rfind(kFakeMark, 0) == 0;
    }

    // Exit status and output of one fake from now on; for ip, a set status stops it running the real tool.
    static void setResult(const std::string& tool, int status, const std::string& output = "") {
        writeFile(std::string(kDir) + "/conf/" + tool + ".rc", std::to_string(status) + "\n");
        writeFile(std::string(kDir) + "/conf/" + tool + ".out", output);
    }
    static void clearResult(const std::string& tool) {
        ::unlink((std::string(kDir) + "/conf/" + tool + ".rc").c_str());
        ::unlink((std::string(kDir) + "/conf/" + tool + ".out").c_str());
    }

    static std::vector<Call> calls() {
        std::vector<Call> out;
        std::string text = readFile(log());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\x1e', start);
            if (end == std::string::npos) break;
            Call call;
            std::string record = text.substr(start, end - start);
            std::size_t s = 0;
            while (true) {
                std::size_t e = record.find('\x1f', s);
                call.push_back(record.substr(s, e == std::string::npos ? std::string::npos : e - s));
                if (e == std::string::npos) break;
                s = e + 1;
            }
            out.push_back(call);
            start = end + 1;
        }
        return out;
    }
    // The calls of one tool only.
    static std::vector<Call> calls(const std::string& tool) {
        std::vector<Call> out;
        for (auto& c : calls())
            if (!c.empty() && c[0] == tool) out.push_back(c);
        return out;
    }
    static void clearCalls() { writeFile(log(), ""); }

    const std::string& error() const { return error_; }

    // An overlay with a tmpfs upper layer on an existing directory, e.g. /etc for the real program.
    static bool overlay(const std::string& dir) {
        std::string base = std::string(kDir) + "/overlay" + dir;
        std::filesystem::create_directories(base + "/upper");
        std::filesystem::create_directories(base + "/work");
        std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/upper,workdir=" + base + "/work";
        return talvek_test::coverKeepingTestFolders(
            dir, [&] { return ::mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) == 0; });
    }

private:
    bool fail(const std::string& what) {
        error_ = what;
        return false;
    }
    static std::string resolve(const std::string& tool) {
        FILE* p = ::popen(("readlink -f \"$(command -v " + tool + ")\"").c_str(), "r");
        if (p == nullptr) return "";
        char buf[512] = {};
        std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
        ::pclose(p);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    static std::vector<std::pair<std::string, std::string>> fakes() {
        const std::string generic = "[ -n \"$out\" ] && printf '%s\\n' \"$out\"\nexit \"$rc\"\n";
        return {
            {"ip", "if [ $set = 1 ]; then\n" + generic + "fi\nexec " + kDir + "/real-ip \"$@\"\n"},
            // conf/sudo.checks: how many more "sudo -n true" checks pass before they fail.
            {"sudo", "if [ $set = 1 ]; then\n" + generic +
                         "fi\n"
                         "if [ \"$2\" = true ] && [ -f \"$conf/sudo.checks\" ]; then\n"
                         "  n=$(cat \"$conf/sudo.checks\"); [ \"$n\" -gt 0 ] || exit 1; echo $((n - 1)) > "
                         "\"$conf/sudo.checks\"\n"
                         "fi\n[ \"$1\" = -n ] && shift\nexec \"$@\"\n"},
            {"setsid", "exec \"$@\"\n"},
            {"reboot", generic},
            {"systemctl", generic},
            {"timedatectl", generic},
            {"nmcli", generic},
            {"talvek-args", generic},
        };
    }

    std::string error_;
};

// The process's one sandbox, set up on first use; "" when ready, else why not.
inline const std::string& sandboxProblem() {
    static const std::string problem = [] {
        Sandbox box;
        return box.setUp() ? std::string() : "setting up the sandbox failed: " + box.error();
    }();
    return problem;
}

// Waits until the call log holds `count` calls of `tool`.
inline bool waitForCalls(const std::string& tool, std::size_t count, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (Sandbox::calls(tool).size() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Host files under the sandbox's host root (made fresh), an empty call log, default fake results,
// the process taken as root.
inline void resetSandboxState() {
    std::filesystem::remove_all(Sandbox::root());
    std::filesystem::create_directories(Sandbox::root() + "/usr/local/sbin");
    std::filesystem::create_directories(Sandbox::root() + "/etc/systemd/system");
    std::filesystem::create_directories(Sandbox::root() + "/etc/network/interfaces.d");
    for (const char* tool : {"ip", "sudo", "reboot", "systemctl", "timedatectl", "nmcli", "talvek-args"})
        Sandbox::clearResult(tool);
    ::unlink((std::string(Sandbox::kDir) + "/conf/sudo.checks").c_str());
    hostcmd::setHostRoot(Sandbox::root());
    hostcmd::setRunsAsRootOverride(std::nullopt);
    Sandbox::clearCalls();
}

// Base of the in-sandbox suites.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!insideSandbox()) GTEST_SKIP() << "runs inside the sandbox its outer test sets up";
        ASSERT_EQ(sandboxProblem(), "");
        // Anything here may reach the reboot: only ever with the fakes in place.
        ASSERT_TRUE(Sandbox::rebootFakesInPlace()) << "the fakes of systemctl and /sbin/reboot are not in place";
        resetSandboxState();
    }
    void TearDown() override {
        hostcmd::setHostRoot("");
        hostcmd::setRunsAsRootOverride(std::nullopt);
    }
    static std::string hostFile(const std::string& path) { return Sandbox::root() + path; }
};

}  // namespace hostnet_test
