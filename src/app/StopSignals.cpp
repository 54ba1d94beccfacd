#include "app/StopSignals.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <condition_variable>
#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the handlers touch these atomics");
std::atomic<int> seen{0};        // stop requests so far
std::atomic<int> stopSignal{0};  // the first one, 0 before it

}  // namespace

bool StopSignals::requested() { return stopSignal.load() != 0; }

#ifdef _WIN32

namespace {

// Never destroyed: a control event may still wait on them while the process exits.
std::mutex& eventMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::condition_variable& eventChanged() {
    static auto* c = new std::condition_variable;
    return *c;
}
bool serviceStopped = false;

BOOL WINAPI onConsoleEvent(DWORD type) {
    if (seen.fetch_add(1) >= 1) std::_Exit(StopSignals::kSecondSignalExit + 2);
    {
        std::lock_guard<std::mutex> lock(eventMutex());
        stopSignal.store(static_cast<int>(type) + 1);
    }
    eventChanged().notify_all();
    // Windows ends the process as soon as these events return: they wait for the orderly stop.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
        std::unique_lock<std::mutex> lock(eventMutex());
        eventChanged().wait_for(lock, std::chrono::seconds(10), [] { return serviceStopped; });
    }
    return TRUE;
}

}  // namespace

StopSignals::StopSignals() { installed_ = SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0; }

StopSignals::~StopSignals() {
    if (installed_) SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

int StopSignals::waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(eventMutex());
    eventChanged().wait_for(lock, limit, [] { return stopSignal.load() != 0; });
    return stopSignal.load();
}

void StopSignals::stopped() {
    {
        std::lock_guard<std::mutex> lock(eventMutex());
        serviceStopped = true;
    }
    eventChanged().notify_all();
}

#else

namespace {

int wakePipe[2] = {-1, -1};
pid_t ownPid = 0;
bool handlesInterrupt = false;

extern "C" void onStopSignal(int signalNumber) {
    if (::getpid() != ownPid) {
        // A child between fork and exec: its signal is its own, with the default action.
        ::signal(signalNumber, SIG_DFL);
        ::raise(signalNumber);
        return;
    }
    if (seen.fetch_add(1) >= 1) std::_Exit(StopSignals::kSecondSignalExit + signalNumber);
    const int savedErrno = errno;
    stopSignal.store(signalNumber);
    const unsigned char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakePipe[1], &byte, 1);
    errno = savedErrno;
}

bool install(int signalNumber) {
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

}  // namespace

StopSignals::StopSignals() {
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    ownPid = ::getpid();
    // A background job of a non-interactive shell is started with SIGINT ignored, so that the
    // terminal's interrupt leaves it running; that choice of the caller's is kept.
    struct sigaction current {};
    handlesInterrupt = ::sigaction(SIGINT, nullptr, &current) == 0 && current.sa_handler != SIG_IGN;
    installed_ = install(SIGTERM) && (!handlesInterrupt || install(SIGINT));
    // A mask inherited from the parent must not hold the requests back; the threads started later
    // inherit this thread's mask.
    sigset_t stops;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGTERM);
    if (handlesInterrupt) ::sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
}

StopSignals::~StopSignals() {
    // The handlers go before the pipe, so that none writes to a descriptor number used again.
    ::signal(SIGTERM, SIG_DFL);
    if (handlesInterrupt) ::signal(SIGINT, SIG_DFL);
    for (int& fd : wakePipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

int StopSignals::waitFor(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (stopSignal.load() == 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const auto slice = std::min<long long>(left.count(), 1000);
        pollfd p{wakePipe[0], POLLIN, 0};
        const int ready = wakePipe[0] < 0 ? -1 : ::poll(&p, 1, static_cast<int>(slice));
        // Without a working pipe the flag is still set by the handler: looked at once a second.
        if (ready < 0 && (wakePipe[0] < 0 || errno != EINTR))
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        if (ready > 0) {
            unsigned char drained[16];
            while (::read(wakePipe[0], drained, sizeof drained) > 0) {}
        }
    }
    return stopSignal.load();
}

void StopSignals::stopped() {}

#endif
