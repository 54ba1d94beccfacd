#pragma once

#include <chrono>
#include <functional>

namespace discovery {

// The time discovery reads and its waits for a reply, so that a test can run the quiet period and the cap on
// a clock of its own instead of real seconds.
class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    // The platform's wait for one datagram on the listening socket, up to the real time it is given; true
    // when one came (the Windows body has read it by then).
    using SocketWait = std::function<bool(std::chrono::milliseconds)>;

    virtual ~Clock() = default;
    virtual TimePoint now() = 0;
    // Waits for a datagram for at most `limit` of this clock's time.
    virtual bool waitForDatagram(std::chrono::milliseconds limit, const SocketWait& socketWait) = 0;
};

// std::chrono::steady_clock, whose waits are the socket's own.
Clock& steadyClock();

}  // namespace discovery
