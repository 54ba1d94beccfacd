#pragma once
// Stop requests from outside the process: SIGTERM and SIGINT (on Windows the console control events).
// The first one asks for an orderly stop; a second one ends the process at once with exit code
// kSecondSignalExit + the signal number (Windows: kSecondSignalExit + 2, as for SIGINT).
//
// On POSIX the handler only counts the signal and writes one byte to a close-on-exec pipe (async-signal-
// safe); the thread that waits reads the pipe. No signal is blocked or ignored, so the host commands the
// service starts inherit the default dispositions and an unchanged mask.

#include <chrono>

class StopSignals {
public:
    static constexpr int kSecondSignalExit = 128;

    // Installs the handlers; one instance per process. installed() tells whether they are in place.
    StopSignals();
    // Puts the default dispositions back.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    bool installed() const { return installed_; }
    // True once a stop was asked for; safe from any thread, cheap enough to poll.
    static bool requested();
    // Waits up to `limit` for a stop request; the signal number (Windows: the control event + 1), or 0.
    int waitFor(std::chrono::milliseconds limit);
    // Tells a console control event that waits for the stop that the service has stopped.
    void stopped();

private:
    bool installed_ = false;
};
