#pragma once

// Waits for other threads to be stuck, instead of sleeping a while and hoping they are: a test that asserts
// that something did not happen first waits until every thread that could make it happen is blocked, so it
// neither passes early on a loaded machine nor sleeps longer than it must. Linux with glibc only (the
// mutex word and /proc/self/task); the suites that use it are not built for Windows.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#if !defined(__GLIBC__)
#error "ThreadWaits.h reads glibc's mutex word and Linux's /proc"
#endif

namespace talvek_test {

// Whether a thread waits for `m`, which the caller holds: glibc marks a held mutex as contended (2) when a
// thread begins to wait for it, and clears the mark only at the next unlock.
inline bool hasWaiter(std::mutex& m) {
    return __atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) == 2;
}

// The calling thread's id, as /proc/self/task lists it.
inline pid_t ownThreadId() { return ::gettid(); }

// Whether thread `tid` of this process sleeps (on a lock, a condition, a timer) or has ended; a thread that
// runs, or waits for the disk, does not.
inline bool asleepOrGone(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) return true;
    // The state follows the name, which is in parentheses and may itself hold ") ".
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return false;
    const char state = text[close + 2];
    return state == 'S' || state == 'Z' || state == 'X';
}

// The threads of this process now.
inline std::set<pid_t> threadIds() {
    std::set<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
        try {
            out.insert(static_cast<pid_t>(std::stoi(it->path().filename().string())));
        } catch (const std::exception&) {}
    }
    return out;
}

// The threads there are before a test starts the ones it waits for. A sanitizer may start a helper thread
// of its own at the first thread the process makes: one is made here first, so that helper is counted.
inline std::set<pid_t> threadsBefore() {
    std::thread([] {}).join();
    return threadIds();
}

// Whether every thread started since `before` (other than the caller) sleeps or has ended.
inline bool startedThreadsAsleep(const std::set<pid_t>& before) {
    const pid_t self = ownThreadId();
    for (pid_t tid : threadIds())
        if (tid != self && !before.count(tid) && !asleepOrGone(tid)) return false;
    return true;
}

// Polls until `cond` holds; false when `timeout` passes first. The limit only ends a broken run. A condition
// on threads being asleep must hold on a few looks in a row, so that a thread caught in a short wait (an
// allocator's lock) is not taken for one that is stuck.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds timeout = std::chrono::seconds(30),
                      int looksInARow = 1) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int seen = 0;
    for (;;) {
        seen = cond() ? seen + 1 : 0;
        if (seen >= looksInARow) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Waits until `m`, held by the caller, has a waiter, or `done()` (what the waiter would do once past the
// lock) holds.
inline bool waitForWaiter(std::mutex& m, const std::function<bool()>& done,
                          std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitUntil([&] { return hasWaiter(m) || done(); }, timeout);
}

// Waits until thread `tid` sleeps or has ended.
inline bool waitAsleep(pid_t tid, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitUntil([&] { return asleepOrGone(tid); }, timeout, 3);
}

// Waits until every thread started since `before` sleeps or has ended: whatever they would do unprompted,
// they have done.
inline bool waitStartedThreadsAsleep(const std::set<pid_t>& before,
                                     std::chrono::seconds timeout = std::chrono::seconds(30)) {
    return waitUntil([&] { return startedThreadsAsleep(before); }, timeout, 3);
}

}  // namespace talvek_test
