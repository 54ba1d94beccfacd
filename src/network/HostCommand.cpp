/*
 * Starts shell commands as child processes and waits for their exit status, either collecting what
 * they print or feeding them input through a pipe. Both ways go through one spawn helper, which
 * gives the child a clean signal state and no stray descriptors, and one wait helper, which reaps
 * it. The order of pipe handling matters: the parent closes the child's end right after the spawn
 * and its own end before it waits. The host root and the root override are process-wide settings
 * behind one mutex, and the privilege prefix is worked out from the override, the effective user
 * and a sudo trial run.
 */
#include "network/HostCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>

extern char** environ;

namespace hostcmd {

namespace {

// Guards hostRoot and rootOverride, which callers on different threads read and set.
std::mutex settingsMutex;
std::string hostRoot;
std::optional<bool> rootOverride;

// fd[0] is the read end and fd[1] the write end. A closed end becomes -1, so closing early and
// again in the destructor is harmless.
struct Pipe {
    int fd[2] = {-1, -1};
    // The dup2 copies made for the child lose O_CLOEXEC; the originals keep it and vanish when the
    // shell starts.
    bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
    void close(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    ~Pipe() {
        close(0);
        close(1);
    }
};

// Starts /bin/sh -c command; childStdin/childStdout (or -1) become its descriptors 0 and 1.
pid_t spawnShell(const std::string& command, int childStdin, int childStdout) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    if (childStdin >= 0) ::posix_spawn_file_actions_adddup2(&actions, childStdin, 0);
    if (childStdout >= 0) {
        ::posix_spawn_file_actions_adddup2(&actions, childStdout, 1);
        // Error output of every part of the command line, not only of its last command.
        ::posix_spawn_file_actions_adddup2(&actions, childStdout, 2);
    }
    // Nothing of this process (sockets, log files, pipes of other commands) reaches the child.
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A blocked signal and an ignored SIGPIPE would both survive exec, and a child ignoring
    // SIGPIPE might go on writing to a pipe nobody reads.
    sigset_t none, defaults;
    ::sigemptyset(&none);
    ::sigemptyset(&defaults);
    ::sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &defaults);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    // posix_spawn returns an error number instead of setting errno, and pid has no defined value
    // after a failure.
    return rc == 0 ? pid : -1;
}

// Also reaps the child, so it must run once for each successful spawn. Death by a signal counts as
// failure.
bool exitedWithZero(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// For example it's becomes 'it'\''s', and an empty value becomes '', still one word.
std::string shellQuote(const std::string& value) {
    std::string out = "'";
    for (char c : value) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

bool runCommand(const std::string& command, std::string* output) {
    if (output == nullptr) {
        pid_t pid = spawnShell(command, -1, -1);
        return pid > 0 && exitedWithZero(pid);
    }
    output->clear();
    Pipe out;
    if (!out.open()) return false;
    pid_t pid = spawnShell(command + " 2>&1", -1, out.fd[1]);
    // While this process held a write end, read would never see the end of the output.
    out.close(1);
    if (pid <= 0) return false;
    char buffer[256];
    while (true) {
        ssize_t n = ::read(out.fd[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the limit reading goes on, or the child would block on a full pipe. With 65500
        // bytes kept, room is 36 and a read of 256 adds 36.
        std::size_t room = kMaxOutput - std::min(kMaxOutput, output->size());
        output->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
    out.close(0);
    // Waiting before the pipe is drained could deadlock with a child that prints more than the
    // pipe holds.
    bool ok = exitedWithZero(pid);
    while (!output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
    return ok;
}

bool runWithInput(const std::string& command, const std::string& input) {
    Pipe in;
    if (!in.open()) return false;
    pid_t pid = spawnShell(command, in.fd[0], -1);
    // With the parent's read end gone, a write fails once the child's side has closed its input,
    // instead of filling the pipe and blocking.
    in.close(0);
    if (pid <= 0) return false;

    // A reader that exits early raises SIGPIPE: block it in this thread only, so the write fails
    // with EPIPE, and take a pending one off before the mask is restored.
    sigset_t pipeSet, previous;
    ::sigemptyset(&pipeSet);
    ::sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &previous);
    bool written = true;
    std::size_t done = 0;
    while (done < input.size()) {
        ssize_t n = ::write(in.fd[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // This close is the reader's end of input; a tool such as tee would otherwise run on and the
    // wait below would not return.
    in.close(1);
    sigset_t pending;
    ::sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {}
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    bool ok = exitedWithZero(pid);
    return written && ok;
}

std::string hostPath(const std::string& path) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return hostRoot + path;
}

void setHostRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // Trailing slashes go because paths bring their own: "/tmp/root/" becomes "/tmp/root", and "/"
    // becomes the empty root.
    hostRoot = root;
    while (!hostRoot.empty() && hostRoot.back() == '/') hostRoot.pop_back();
}

bool runsAsRoot() {
    {
        std::lock_guard<std::mutex> lock(settingsMutex);
        if (rootOverride) return *rootOverride;
    }
    return ::geteuid() == 0;
}

void setRunsAsRootOverride(std::optional<bool> value) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    rootOverride = value;
}

std::optional<std::string> privilegePrefix() {
    // An empty string is a usable prefix and differs from nullopt, so callers test the optional,
    // not the text.
    if (runsAsRoot()) return std::string();
    if (runCommand("sudo -n true >/dev/null 2>&1", nullptr)) return std::string("sudo -n ");
    return std::nullopt;
}

}  // namespace hostcmd
