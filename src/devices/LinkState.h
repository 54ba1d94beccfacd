#pragma once
// Whether a device answers. Only a change is printed: a device that stays away costs one console
// line however many exchanges fail while it is gone, and its return one more.

#include <atomic>
#include <string>
#include <utility>

class LinkState {
public:
    // `device` heads the lines, as in "VFD 10.0.0.9".
    explicit LinkState(std::string device) : device(std::move(device)) {}

    bool down() const { return isDown.load(); }
    // True when this failure took the link down; `detail` ends its "unreachable" line.
    bool noteFailure(const std::string& detail);
    // True when this success brought the link back.
    bool noteSuccess();

private:
    const std::string device;
    std::atomic<bool> isDown{false};
};
