#pragma once

// Network namespaces for discovery tests. The test program re-runs itself inside a fresh network
// namespace (tests/OwnNamespaces.h); there a Lab adds device namespaces joined by veth pairs and
// runs the device simulator in them. Nothing is sent on the host's own network. Every process a
// Lab starts is ended by its pid when the Lab goes away.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../Emulator.h"
#include "../OwnNamespaces.h"

namespace network_test {

using talvek_test::shellQuote;

inline bool sh(const std::string& command) {
    return std::system(("PATH=$PATH:/usr/sbin:/sbin; " + command).c_str()) == 0;
}

class Lab {
public:
    Lab() = default;
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;
    ~Lab() {
        for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
            ::kill(*it, SIGTERM);
            int status = 0;
            ::waitpid(*it, &status, 0);
        }
    }

    // A new network namespace held by a sleeping process; returns its index.
    int addNamespace() {
        pid_t pid = spawn({"unshare", "--net", "--", "sleep", "3600"}, nullptr);
        std::string mine = nsLink("self");
        for (int i = 0; i < 500 && (nsLink(std::to_string(pid)).empty() || nsLink(std::to_string(pid)) == mine); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holders_.push_back(pid);
        return static_cast<int>(holders_.size()) - 1;
    }

    std::string nsPath(int ns) const { return "/proc/" + std::to_string(holders_.at(ns)) + "/ns/net"; }

    // Runs a shell command inside namespace ns.
    bool inside(int ns, const std::string& command) {
        return sh("nsenter --net=" + nsPath(ns) + " sh -c " + shellQuote("PATH=$PATH:/usr/sbin:/sbin; " + command));
    }

    // A veth pair: `here` stays in this namespace, `there` goes into namespace ns; both are up.
    bool link(const std::string& here, int ns, const std::string& there) {
        return sh("ip link add " + here + " type veth peer name " + there + " netns " +
                  std::to_string(holders_.at(ns))) &&
               sh("ip link set " + here + " up") && inside(ns, "ip link set lo up && ip link set " + there + " up");
    }

    // Starts the device simulator in namespace ns and waits until it prints one line per device.
    bool simulator(int ns, const std::vector<std::string>& arguments, int devices) {
        std::vector<std::string> argv = {"nsenter", "--net=" + nsPath(ns)};
        for (const auto& a : talvek_test::emulatorArgs()) argv.push_back(a);
        argv.push_back(std::string(TALVEK_BINARY_DIR) + "/tools/devsim/devsim");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        int out[2];
        if (::pipe(out) != 0) return false;
        spawn(argv, out);
        ::close(out[1]);
        int lines = 0;
        char c;
        while (lines < devices && ::read(out[0], &c, 1) == 1)
            if (c == '\n') ++lines;
        ::close(out[0]);
        return lines == devices;
    }

private:
    static std::string nsLink(const std::string& pid) {
        char buf[128] = {};
        ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

    // Built before fork: the child of a threaded process makes only async-signal-safe calls until exec.
    pid_t spawn(const std::vector<std::string>& argv, int* outPipe) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const char* dirs[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin"};
        std::string program = argv.at(0);
        for (const char* dir : dirs) {
            const std::string candidate = std::string(dir) + "/" + program;
            if (program.find('/') == std::string::npos && ::access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
        }
        std::vector<std::string> vars{"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("PATH=", 0) != 0) vars.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& v : vars) envp.push_back(v.data());
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            if (outPipe != nullptr) {
                ::dup2(outPipe[1], 1);
                ::close(outPipe[0]);
                ::close(outPipe[1]);
            }
            ::execve(program.c_str(), args.data(), envp.data());
            ::_exit(127);
        }
        processes_.push_back(pid);
        return pid;
    }

    std::vector<pid_t> holders_;
    std::vector<pid_t> processes_;
};

// One peer namespace for a whole suite, joined to this one by the veth pairs gw0-peer0, gw1-peer1, ...
class PeerLinks {
public:
    void open(int pairs) {
        lab_ = std::make_unique<Lab>();
        const int peer = lab_->addNamespace();
        ready_ = true;
        for (int i = 0; i < pairs && ready_; ++i)
            ready_ = lab_->link("gw" + std::to_string(i), peer, "peer" + std::to_string(i));
    }
    void close() {
        lab_.reset();
        ready_ = false;
    }
    bool ready() const { return ready_; }

private:
    std::unique_ptr<Lab> lab_;
    bool ready_ = false;
};

}  // namespace network_test
