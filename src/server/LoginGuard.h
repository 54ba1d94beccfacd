#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// Password checks away from the poll thread, and failed logins slowed down per connection and per source
// address. The checks run one at a time on the guard's own thread, each after its attempt's delay.
class LoginGuard {
public:
    // The wait before an attempt, given the failures so far of its connection and of its source address.
    using Schedule = std::function<std::chrono::milliseconds(unsigned connectionFailures, unsigned addressFailures)>;
    static std::chrono::milliseconds defaultSchedule(unsigned connectionFailures, unsigned addressFailures);

    LoginGuard();
    ~LoginGuard();
    LoginGuard(const LoginGuard&) = delete;
    LoginGuard& operator=(const LoginGuard&) = delete;

    void setSchedule(Schedule schedule);
    // The wait before the next attempt of this connection; an empty address counts the connection only.
    std::chrono::milliseconds delayFor(unsigned long connection, const std::string& address);
    void record(unsigned long connection, const std::string& address, bool succeeded);
    // Runs `check` on the guard's thread once `delay` has passed, in order of due time.
    void submit(std::chrono::milliseconds delay, std::function<void()> check);
    // Drops what has not run yet and joins the thread; later submissions are dropped.
    void stop();

private:
    using Clock = std::chrono::steady_clock;
    struct Count {
        unsigned failures = 0;
        Clock::time_point last;
    };
    void run();
    static void bump(std::map<std::string, Count>& table, const std::string& key, Clock::time_point now);

    std::mutex countsMutex_;
    Schedule schedule_;
    std::map<std::string, Count> connections_;
    std::map<std::string, Count> addresses_;

    std::mutex jobsMutex_;
    std::condition_variable jobsChanged_;
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};
