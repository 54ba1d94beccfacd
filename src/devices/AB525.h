#pragma once
// The PowerFlex 525 driver: every exchange is one CIP request built here byte by byte, written
// into the drive's one raw tag and answered in the same tag. Parameters go through the parameter
// object (class 0x93); start, stop, reset and direction go as PCCC typed writes to N41/N42.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devices/AB525Params.h"
#include "devices/VFD.h"

class AB525 : public VFD, public AB525Params {
public:
    using Bytes = std::vector<std::uint8_t>;

    static const Bytes kPcccPath;

    AB525(std::string ip, std::string name, std::string path, std::string plcType, int timeoutMs);
    ~AB525() override;

    bool connect() override;
    void disconnect() override;
    bool isConnected() const override;
    std::optional<float> readParameter(const Parameter& row) override;
    bool writeParameter(const Parameter& row, float value, bool scaled) override;
    bool startDrive() override;
    bool stopDrive(bool force) override;
    bool resetDrive() override;
    bool swapDirection(bool forward) override;
    std::optional<int> readFaultCode() override;
    std::vector<MotorMapping> motorMappings() const override;

    // The group of the same name would make these ambiguous.
    using VFD::showName;

    // One CIP exchange through the raw tag: the reply data, or no value (message in lastError).
    std::optional<Bytes> sendRawCip(std::uint8_t service, const Bytes& path, const Bytes& data);
    static Bytes parameterPath(std::uint16_t number, std::uint8_t attribute);
    // Request data for a raw value (already scaled where wanted): a 16-bit row's value goes to the nearest
    // whole number and its low 16 bits; no value when the value is not finite or lies outside the 64-bit
    // integer range of the conversion (the float range for a REAL32 row).
    static std::optional<Bytes> encodeParameterValue(const Parameter& row, double raw);
    std::optional<float> decodeParameterValue(const Parameter& row, const std::uint8_t* data, std::size_t size);
    bool sendPccc(const Bytes& block);
    bool prepControls();
    bool writePccc(bool start);
    std::uint8_t freqLowByte() const;
    std::uint8_t freqHighByte() const;
    bool setLogicMode(bool ethernet);
    void setError(const std::string& message);

    // The three blocks of each sequence, as sent.
    static std::vector<Bytes> prepBlocks();
    std::vector<Bytes> controlBlocks(bool start) const;
    Bytes directionBlock(bool forward) const;

private:
    bool connectLocked();
    void disconnectLocked();
    std::uint16_t speedWord() const;

    std::atomic<std::int32_t> rawTag{-1};
    std::mutex exchangeMutex;
    std::mutex errorMutex;
    std::string errorStaging;
};

std::vector<std::uint8_t> toVector(const std::uint8_t* data, std::size_t size);
