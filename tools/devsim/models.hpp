// Device models behind the simulator: the drive's parameter table and control files, and the
// Logix symbol table. Not thread-safe; the simulator serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "devsim/simulator.hpp"
#include "devsim/wire.hpp"

namespace talvek::devsim {

class DriveModel {
public:
    DriveModel();
    std::optional<std::int16_t> get(std::uint16_t number) const;
    bool exists(std::uint16_t number) const { return params_.count(number) != 0; }
    bool writable(std::uint16_t number) const;
    // A set through the parameter object (refused for read-only numbers by the caller).
    bool set(std::uint16_t number, std::int16_t value);
    void setFault(std::int16_t code);
    // One accepted PCCC typed write; false when the address lies outside the files.
    bool applyWrite(const wire::PcccTypedWrite& write, std::uint16_t tns);
    const DriveState& state() const { return state_; }

private:
    struct Param {
        std::int16_t value = 0;
        bool writable = true;
    };
    void recompute();
    std::map<std::uint16_t, Param> params_;
    DriveState state_;
};

// Element count and size of a tag as the simulator serves it.
std::size_t tagElements(const Tag& tag);
std::size_t tagElementSize(const Tag& tag);
// Instances 0 become the next id not yet used.
void assignInstances(std::vector<Tag>& tags);

}  // namespace talvek::devsim
