#pragma once

#include <string>
#include <utility>

// What became of a change a command asked for: made and saved, or refused with the reason the
// client is told. A change that could not be saved is refused and leaves nothing changed.
struct ChangeResult {
    bool done = true;
    std::string reason;

    static ChangeResult refused(std::string why) { return {false, std::move(why)}; }
    operator bool() const { return done; }
};
