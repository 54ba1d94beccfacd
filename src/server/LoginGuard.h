#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Password checks away from the poll thread, and failed logins slowed down per connection and per source
// address. The checks run on the guard's few threads, each after its attempt's delay and never two of one source
// address at once, so a flooding address keeps one thread busy and another address's check finds one free; only so
// many may be queued or running per source address and in all.
class LoginGuard {
public:
    // The wait before an attempt, given the failures so far of its connection and of its source address.
    using Schedule = std::function<std::chrono::milliseconds(unsigned connectionFailures, unsigned addressFailures)>;
    static std::chrono::milliseconds defaultSchedule(unsigned connectionFailures, unsigned addressFailures);

    // One key derivation took 110 ms on a busy x86 core here, and takes several times that on an ARM64 gateway;
    // an address's checks run one at a time. Four per address let an operator's login page and a download or two (or a
    // few operators behind one NAT) through at once, while a flooding address puts at most four derivations (under half
    // a second here) ahead of anyone else's check. The total bounds what a crowd of addresses holds: a stranger's check
    // keeps only its credentials, at most a request head (32 KiB), so 2 MiB for all; throttled checks hold places
    // without taking the thread's time.
    static constexpr std::size_t kPerAddress = 4;
    static constexpr std::size_t kTotal = 64;
    // Threads that derive keys (fewer where there are fewer cores).
    static constexpr unsigned kCheckers = 4;

    // A place for one check, held until it is destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        explicit operator bool() const { return guard_ != nullptr; }

    private:
        friend class LoginGuard;
        Slot(LoginGuard* guard, std::string key) : guard_(guard), key_(std::move(key)) {}
        LoginGuard* guard_ = nullptr;
        std::string key_;
    };

    struct Figures {
        std::size_t inFlight = 0;  // checks queued or running now
        std::size_t peakInFlight = 0;
        std::size_t peakPerKey = 0;  // the most one address has had at once
        std::size_t admitted = 0;
        std::size_t refused = 0;
        std::size_t started = 0;  // checks the guard's thread began
    };

    LoginGuard();
    ~LoginGuard();
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    void setSchedule(Schedule schedule);
    // Smaller caps for tests; set before checks arrive.
    void setCaps(std::size_t perKey, std::size_t total);
    // The wait before the next attempt of this connection; an empty address counts the connection only.
    std::chrono::milliseconds delayFor(unsigned long connection, const std::string& address);
    void record(unsigned long connection, const std::string& address, bool succeeded);
    // A place for a check that its caller runs itself; empty when `key` (a source address, or a client of its
    // own) or all together already hold their cap, or after stop().
    Slot reserve(const std::string& key);
    // Runs `check` on the guard's thread once `delay` has passed, in order of due time. False, with nothing
    // queued, when reserve(key) finds no place.
    bool submit(unsigned long connection, const std::string& key, std::chrono::milliseconds delay,
                std::function<void()> check);
    // Drops the checks of a connection that has gone and have not begun.
    void cancel(unsigned long connection);
    // Drops what has not run yet and joins the thread; later submissions are refused.
    void stop();
    Figures figures() const;

private:
    using Clock = std::chrono::steady_clock;
    struct Count {
        unsigned failures = 0;
        Clock::time_point last;
    };
    struct Job {
        unsigned long connection = 0;
        Slot slot;
        std::function<void()> check;
    };
    void run();
    void release(const std::string& key);
    static void bump(std::map<std::string, Count>& table, const std::string& key, Clock::time_point now);

    std::mutex countsMutex_;
    Schedule schedule_;
    std::map<std::string, Count> connections_;
    std::map<std::string, Count> addresses_;

    // Never held together with the jobs lock.
    mutable std::mutex slotsMutex_;
    std::size_t perKey_ = kPerAddress;
    std::size_t total_ = kTotal;
    std::map<std::string, std::size_t> held_;
    Figures figures_;
    bool closed_ = false;

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::multimap<Clock::time_point, Job> jobs_;
    // Keys whose check is running.
    std::map<std::string, std::size_t> running_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};
