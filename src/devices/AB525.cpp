/*
 * Talks to a PowerFlex 525 drive by raw CIP messages through one libplctag tag. Parameter access
 * and the start, stop and direction commands all end in sendRawCip, which opens the tag when
 * needed, runs one exchange at a time under exchangeMutex and reports the outcome to the link
 * bookkeeping. Parameters travel as attribute requests, motor commands as PCCC typed writes
 * wrapped in CIP. A failed write or a garbled reply closes the tag, and the next exchange opens it
 * again. Start, stop and reset hold controlMutex over their whole series of frames, so these do
 * not interleave.
 */
#include "devices/AB525.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include "plctag/libplctag.h"

using Bytes = AB525::Bytes;

Bytes toVector(const std::uint8_t* data, std::size_t size) { return Bytes(data, data + size); }

const Bytes AB525::kPcccPath{0x20, 0x67, 0x24, 0x01};

namespace {

constexpr std::uint8_t kGetAttributeSingle = 0x0E;
constexpr std::uint8_t kSetAttributeSingle = 0x10;
constexpr std::uint8_t kExecutePccc = 0x4B;
constexpr std::uint8_t kValueAttribute = 9;

// Requester id, command 0F, status 00, transaction number, typed write 67.
Bytes pcccHeader(std::uint8_t serialLow, std::uint8_t serialHigh, std::uint8_t tnsLow, std::uint8_t tnsHigh) {
    // The serial bytes change places on the wire and the transaction bytes do not: arguments 09,
    // 8B, 03, E9 go out as 8B 09 and 03 E9.
    return {0x07, 0x4D, 0x00, 0x31, 0x55, serialHigh, serialLow, 0x0F, 0x00, tnsLow, tnsHigh, 0x67};
}

// Packet offset, element count, "$Nff:e", array of 16-bit integers, then the words.
void appendTypedWrite(Bytes& block, const char* address, const std::vector<std::uint16_t>& words) {
    // The count and the length below are single bytes, so a block can carry at most 127 words: 2 *
    // 127 + 1 is 255.
    const auto n = static_cast<std::uint8_t>(words.size());
    block.insert(block.end(), {0x00, 0x00, n, 0x00, 0x00});
    block.insert(block.end(), address, address + std::strlen(address));
    block.push_back(0x00);
    // The length covers the element type byte and two bytes for each word, so three words give 7.
    block.insert(block.end(), {0x99, 0x09, static_cast<std::uint8_t>(2 * n + 1), 0x42});
    for (std::uint16_t w : words) {
        // Low byte first: 5950, which is 0x173E, goes out as 3E 17.
        block.push_back(static_cast<std::uint8_t>(w & 0xFF));
        block.push_back(static_cast<std::uint8_t>(w >> 8));
    }
}

// Takes an unsigned because a stream would print an 8-bit value as a character; status 0x0F
// becomes "f".
std::string hexStatus(unsigned status) {
    std::ostringstream out;
    out << std::hex << status;
    return out.str();
}

}  // namespace

AB525::AB525(std::string ip, std::string name, std::string path, std::string plcType, int timeoutMs)
    : VFD(std::move(ip), std::move(name), std::move(plcType), std::move(path), timeoutMs) {
    // Only the parameter tables are filled here, under the lock of the shared state. No connection
    // is made; the first exchange or a call to connect does that.
    std::lock_guard<std::mutex> lock(stateMutex);
    generalParams.parameters = AB525GeneralParams::getAllParameters();
    nameplateParams.parameters = AB525NameplateParams::getAllParameters();
    characteristicParams.parameters = AB525CharacteristicParams::getAllParameters();
    configParams.parameters = AB525ConfigParams::getAllParameters();
    startStopParams.parameters = AB525StartStopParams::getAllParameters();
    timingParams.parameters = AB525TimingParams::getAllParameters();
}

// Takes exchangeMutex through disconnect, so a running exchange ends before the tag is destroyed.
AB525::~AB525() { disconnect(); }

// ---------------------------------------------------------------------------------------------
// The raw tag

bool AB525::connect() {
    std::lock_guard<std::mutex> lock(exchangeMutex);
    return connectLocked();
}

// The caller must hold exchangeMutex. sendRawCip already does, and calling connect from there
// would deadlock on the same mutex.
bool AB525::connectLocked() {
    // An open tag is kept, so repeated calls neither leak a handle nor build a second one.
    if (rawTag.load() >= 0) return true;
    std::string attrs = "protocol=ab-eip&gateway=" + ip;
    // An empty path is left out of the attribute string altogether.
    if (!path.empty()) attrs += "&path=" + path;
    // The name @raw gives a tag whose buffer is a whole CIP request and later its reply, instead
    // of a named controller variable. Messages go unconnected.
    attrs += "&plc=" + plcType + "&use_connected_msg=0&name=@raw";
    std::cout << ("Connecting to Powerflex 525 at " + ip + "\n") << std::flush;
    // Waits up to timeoutMs; a negative result is an error code and not a handle, which is why -1
    // can stand for "no tag" in rawTag.
    const std::int32_t handle = plc_tag_create(attrs.c_str(), timeoutMs);
    if (handle < 0) {
        setError(std::string("connect failed: ") + plc_tag_decode_error(handle));
        rawTag.store(-1);
        noteLinkFailure();
        return false;
    }
    rawTag.store(handle);
    return true;
}

void AB525::disconnect() {
    std::lock_guard<std::mutex> lock(exchangeMutex);
    disconnectLocked();
}

void AB525::disconnectLocked() {
    // Taking the handle and marking the tag as closed is one atomic step, so a handle is destroyed
    // once and a second disconnect does nothing.
    const std::int32_t handle = rawTag.exchange(-1);
    if (handle < 0) return;
    std::cout << "Disconnecting from Powerflex 525\n" << std::flush;
    plc_tag_destroy(handle);
}

// Tells only that a tag exists, not that the drive still answers. It takes no lock, so it does not
// wait for a running exchange.
bool AB525::isConnected() const { return rawTag.load() >= 0; }

// Often called with exchangeMutex held, so errorMutex is the inner of the two locks, and code
// holding errorMutex must not start an exchange.
void AB525::setError(const std::string& message) {
    {
        std::lock_guard<std::mutex> lock(errorMutex);
        errorStaging = message;
        setLastError(errorStaging);
    }
    // Joined to one string before output, so that the pieces of one message are not split by
    // output from other threads.
    std::cerr << ("[AB525 " + ip + "] " + message + "\n") << std::flush;
}

// Returns the reply data behind the CIP header. An empty vector is a success without data, as
// after a write; nullopt means that the exchange failed or the drive refused the request.
std::optional<Bytes> AB525::sendRawCip(std::uint8_t service, const Bytes& requestPath, const Bytes& data) {
    // Asked before the lock is taken, so a call on a suspended link returns without waiting and
    // without touching the tag.
    if (linkSuspended()) return std::nullopt;
    // Request and reply share the buffer of one tag, so the lock has to cover everything from
    // setting the size to reading the last byte.
    std::lock_guard<std::mutex> lock(exchangeMutex);
    if (rawTag.load() < 0 && !connectLocked()) return std::nullopt;
    const std::int32_t tag = rawTag.load();

    Bytes request;
    request.reserve(2 + requestPath.size() + data.size());
    request.push_back(service);
    // CIP counts the path in 16-bit words: the 6-byte path of a low parameter number gives 3, the
    // 8-byte path of a high one gives 4. A path must therefore have an even length.
    request.push_back(static_cast<std::uint8_t>(requestPath.size() / 2));
    request.insert(request.end(), requestPath.begin(), requestPath.end());
    request.insert(request.end(), data.begin(), data.end());

    // The buffer may still have the size of the previous reply, so it is set to the exact length
    // of this request before the bytes go in.
    int rc = plc_tag_set_size(tag, static_cast<int>(request.size()));
    if (rc < 0) {
        setError(std::string("set_size failed: ") + plc_tag_decode_error(rc));
        return std::nullopt;
    }
    for (std::size_t i = 0; i < request.size(); ++i) {
        rc = plc_tag_set_uint8(tag, static_cast<int>(i), request[i]);
        if (rc != PLCTAG_STATUS_OK) {
            setError(std::string("set_uint8 failed: ") + plc_tag_decode_error(rc));
            return std::nullopt;
        }
    }

    // The write sends the request and leaves the reply in the same buffer. The call itself may
    // wait up to timeoutMs; the 100 ms below are counted from its return.
    int status = plc_tag_write(tag, timeoutMs);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while ((status == PLCTAG_STATUS_PENDING || status == PLCTAG_ERR_BUSY) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(5));
        // Busy means that the write was not accepted, so it is issued again; pending means that it
        // is under way and only its status is asked.
        status = status == PLCTAG_ERR_BUSY ? plc_tag_write(tag, timeoutMs) : plc_tag_status(tag);
    }
    // Still unfinished at the deadline counts as a timeout, so the branch below drops the tag
    // rather than reuse it in the middle of an operation.
    if (status == PLCTAG_STATUS_PENDING || status == PLCTAG_ERR_BUSY) status = PLCTAG_ERR_TIMEOUT;
    if (status != PLCTAG_STATUS_OK) {
        // The exchange is one tag write whatever it asks; the line names what the drive was asked to do.
        const char* what = service == kGetAttributeSingle ? "raw CIP read failed: " : "raw CIP write failed: ";
        setError(what + std::string(plc_tag_decode_error(status)));
        disconnectLocked();  // the next exchange builds a new tag
        noteLinkFailure();
        return std::nullopt;
    }

    const int size = plc_tag_get_size(tag);
    if (size < 0) {
        setError(std::string("get_size failed: ") + plc_tag_decode_error(size));
        return std::nullopt;
    }
    Bytes reply(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) reply[static_cast<std::size_t>(i)] = plc_tag_get_uint8(tag, i);
    // A reply that cannot be a CIP reply is a broken link, not the drive's answer.
    const char* garbled = nullptr;
    // Bytes 2 and 3, the status and the count of extra status words, are read below, so a shorter
    // reply cannot be judged. With a count of 2 the data starts at byte 8, and a successful reply
    // of 6 bytes is truncated.
    if (reply.size() < 4)
        garbled = "CIP response too short";
    else if (reply[2] == 0 && 4 + 2 * std::size_t{reply[3]} > reply.size())
        garbled = "CIP response truncated";
    if (garbled != nullptr) {
        setError(garbled);
        disconnectLocked();
        noteLinkFailure();
        return std::nullopt;
    }
    // Any reply at all shows the drive is there, whatever its status.
    noteLinkSuccess();
    // A refusal by the drive is an error for the caller but keeps the tag and the link state,
    // unlike the failures above.
    if (reply[2] != 0) {
        setError("CIP error status 0x" + hexStatus(reply[2]));
        return std::nullopt;
    }
    // Skips the four header bytes and any extra status words; one such word moves the start of the
    // data from 4 to 6.
    const std::size_t offset = 4 + 2 * std::size_t{reply[3]};
    return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(offset), reply.end());
}

// ---------------------------------------------------------------------------------------------
// Parameters

Bytes AB525::parameterPath(std::uint16_t number, std::uint8_t attribute) {
    // Numbers below 256 fit the one-byte instance form. Larger ones need the two-byte form with
    // its pad byte, low byte first: 300 is 0x012C and becomes 25 00 2C 01.
    if (number < 256) return {0x20, 0x93, 0x24, static_cast<std::uint8_t>(number), 0x30, attribute};
    return {
        0x20, 0x93,     0x25, 0x00, static_cast<std::uint8_t>(number & 0xFF), static_cast<std::uint8_t>(number >> 8),
        0x30, attribute};
}

std::optional<Bytes> AB525::encodeParameterValue(const Parameter& row, double raw) {
    if (!std::isfinite(raw)) return std::nullopt;
    if (row.type == Parameter::REAL32) {
        // Checked before the cast, because converting a double beyond the range of float is
        // undefined.
        if (std::fabs(raw) > static_cast<double>(std::numeric_limits<float>::max())) return std::nullopt;
        const auto single = static_cast<float>(raw);
        std::uint32_t bits = 0;
        // Copies the bit pattern without breaking the aliasing rules; the shifts then give low
        // byte first on any host.
        std::memcpy(&bits, &single, sizeof bits);
        return Bytes{static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
                     static_cast<std::uint8_t>(bits >> 16), static_cast<std::uint8_t>(bits >> 24)};
    }
    // To the nearest whole number through a range-checked 64-bit integer; then the low 16 bits go on the
    // wire (a signed row's negative values as two's complement).
    const double rounded = std::round(raw);
    // The limits lie just inside the 64-bit range, about 9.223e18, so the cast below is defined.
    // The value -5 then becomes the word 0xFFFB and goes out as FB FF.
    if (!(rounded > -9.2e18 && rounded < 9.2e18)) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(rounded);
    const auto word = static_cast<std::uint16_t>(static_cast<std::uint64_t>(whole) & 0xFFFF);
    return Bytes{static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)};
}

std::optional<float> AB525::decodeParameterValue(const Parameter& row, const std::uint8_t* data, std::size_t size) {
    // A scale of zero is treated as one, so the divisions below cannot divide by zero.
    const float scale = row.scale == 0.0f ? 1.0f : row.scale;
    switch (row.type) {
        case Parameter::UINT16:
            // Only a reply that is too short is refused; further bytes are ignored.
            if (size < 2) {
                setError("short UINT16 response");
                return std::nullopt;
            }
            return row.valueOfWord(static_cast<std::uint16_t>(data[0] | (data[1] << 8)));
        case Parameter::REAL32: {
            if (size < 4) {
                setError("short REAL32 response");
                return std::nullopt;
            }
            const std::uint32_t bits = std::uint32_t{data[0]} | (std::uint32_t{data[1]} << 8) |
                                       (std::uint32_t{data[2]} << 16) | (std::uint32_t{data[3]} << 24);
            float value = 0.0f;
            std::memcpy(&value, &bits, sizeof value);
            return value / scale;
        }
        default:
            if (size < 2) {
                setError("short INT16 response");
                return std::nullopt;
            }
            {
                const auto word = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
                if (row.type == Parameter::INT16) return row.valueOfWord(word);
                return static_cast<float>(static_cast<std::int16_t>(word)) / scale;  // an unknown type code
            }
    }
}

// Fails with nullopt both when the exchange fails and when the reply is too short for the row's
// type. Either way setError has recorded the reason, unless the link was suspended.
std::optional<float> AB525::readParameter(const Parameter& row) {
    auto reply = sendRawCip(kGetAttributeSingle, parameterPath(row.number, kValueAttribute), {});
    if (!reply) return std::nullopt;
    return decodeParameterValue(row, reply->data(), reply->size());
}

bool AB525::writeParameter(const Parameter& row, float value, bool scaled) {
    // Scaled in double with the row's exact scale, so that a value read from the drive goes back as its raw value.
    double raw = value;
    // With an exact scale of 100, the float nearest 59.99 gives about 5999.0002, which the next
    // step rounds to 5999.
    if (scaled) raw *= row.exactScale();
    // Rounded here as well, so that the log line shows the number that is sent. REAL32 rows keep
    // their fraction.
    if (row.type != Parameter::REAL32 && std::isfinite(raw)) raw = std::round(raw);
    auto data = encodeParameterValue(row, raw);
    if (!data) {
        setError(std::string("refusing to write ") + row.name + ": value out of range");
        return false;
    }
    std::ostringstream line;
    line << "Writing parameter " << row.number << " (" << row.name << ") with value " << raw << "\n";
    std::cout << line.str() << std::flush;
    // A write normally returns no data, so success is the presence of a reply and not its length.
    return sendRawCip(kSetAttributeSingle, parameterPath(row.number, kValueAttribute), *data).has_value();
}

// ---------------------------------------------------------------------------------------------
// Control

std::uint16_t AB525::speedWord() const {
    // Read once into a local, so the limits and the conversion work on the same value.
    float hz = speedSetPoint();
    // Two bytes of hundredths of a hertz: anything outside them (or NaN) is clamped first.
    if (!(hz > 0.0f)) hz = 0.0f;
    if (hz > 655.35f) hz = 655.35f;
    // Rounded rather than cut off, since a float product can fall just below the whole number.
    // 59.5 Hz gives 5950, so freqLowByte is 0x3E and freqHighByte 0x17.
    const double hundredths = std::round(static_cast<double>(hz) * 100.0);
    return static_cast<std::uint16_t>(std::clamp(hundredths, 0.0, 65535.0));
}

std::uint8_t AB525::freqLowByte() const { return static_cast<std::uint8_t>(speedWord() & 0xFF); }
std::uint8_t AB525::freqHighByte() const { return static_cast<std::uint8_t>(speedWord() >> 8); }

// These frames precede each start, stop and reset series. They are built in the order in which
// prepControls must send them.
std::vector<Bytes> AB525::prepBlocks() {
    std::vector<Bytes> blocks;
    Bytes b1 = pcccHeader(0x09, 0x8B, 0x03, 0xE9);
    appendTypedWrite(b1, "$N42:3", {5});
    Bytes b2 = pcccHeader(0x0A, 0x8B, 0x04, 0xE9);
    appendTypedWrite(b2, "$N41:0", {0, 0, 0});
    Bytes b3 = pcccHeader(0x0B, 0x8B, 0x04, 0xE9);
    appendTypedWrite(b3, "$N41:0", {0, 0, 0});
    return {b1, b2, b3};
}

std::vector<Bytes> AB525::controlBlocks(bool start) const {
    // One set point for all three blocks, taken before the first is sent.
    const std::uint16_t s = static_cast<std::uint16_t>(freqLowByte() | (freqHighByte() << 8));
    struct Head {
        std::uint8_t serialHigh, serialLow, tnsLow, tnsHigh, command;
    };
    // Each row lists the high serial byte first, as on the wire, while pcccHeader takes the low
    // one first. Either series repeats its command in two frames and ends with a frame whose
    // command word is 0.
    const Head startHeads[3] = {{0x8B, 0x0B, 0x05, 0x91, 2}, {0x8B, 0x0C, 0x06, 0x91, 2}, {0x8B, 0x0D, 0x07, 0x91, 0}};
    const Head stopHeads[3] = {{0x8B, 0x0E, 0x08, 0x91, 9}, {0x8B, 0x0F, 0x09, 0x91, 9}, {0x8C, 0x00, 0x0A, 0x91, 0}};
    std::vector<Bytes> blocks;
    for (const Head& h : start ? startHeads : stopHeads) {
        Bytes b = pcccHeader(h.serialLow, h.serialHigh, h.tnsLow, h.tnsHigh);
        // Stop frames carry the set point too; only the command word and the header bytes differ
        // from those of a start.
        appendTypedWrite(b, "$N41:0", {h.command, 0, s});
        blocks.push_back(std::move(b));
    }
    return blocks;
}

Bytes AB525::directionBlock(bool forward) const {
    Bytes b = pcccHeader(0x0B, 0x8B, 0x05, 0x91);
    // The first word selects the direction, 16 for forward and 32 for reverse; the other two are
    // the same for both.
    appendTypedWrite(b, "$N41:0", {static_cast<std::uint16_t>(forward ? 16 : 32), 0, 800});
    return b;
}

bool AB525::sendPccc(const Bytes& block) { return sendRawCip(kExecutePccc, kPcccPath, block).has_value(); }

bool AB525::prepControls() {
    // The first failure ends the series and the remaining frames are not sent. The callers then
    // skip writePccc as well.
    for (const Bytes& b : prepBlocks())
        if (!sendPccc(b)) return false;
    return true;
}

bool AB525::writePccc(bool start) {
    // controlBlocks builds all frames before the loop sends the first, so a set point changed
    // meanwhile does not alter the series.
    for (const Bytes& b : controlBlocks(start))
        if (!sendPccc(b)) return false;
    return true;
}

bool AB525::startDrive() {
    std::lock_guard<std::recursive_mutex> control(controlMutex);
    if (!controlBarEnabled()) return false;
    // Set before the first frame goes out and not taken back when a frame fails, so a false result
    // does not mean that the flag is unchanged.
    setMotorOn(true);
    return prepControls() && writePccc(true);
}

// With force the stop goes out even while the control bar is disabled; start, reset and a change
// of direction have no such way round.
bool AB525::stopDrive(bool force) {
    std::lock_guard<std::recursive_mutex> control(controlMutex);
    if (!controlBarEnabled() && !force) return false;
    setMotorOn(false);
    return prepControls() && writePccc(false);
}

bool AB525::resetDrive() {
    std::lock_guard<std::recursive_mutex> control(controlMutex);
    if (!controlBarEnabled()) return false;
    // Sends the same frames as a stop but leaves the motor flag as it was.
    return prepControls() && writePccc(false);
}

bool AB525::swapDirection(bool forward) {
    if (!controlBarEnabled()) return false;
    std::cout << (std::string("Swapping direction of AB525 to ") + (forward ? "forward" : "reverse") + "\n")
              << std::flush;
    return sendPccc(directionBlock(forward));
}

bool AB525::setLogicMode(bool ethernet) {
    std::cout << (ethernet ? "Enabling Ethernet IP control\n" : "Enabling Step logic control\n") << std::flush;
    // The two values are codes and not quantities, so they are written without the row's scale.
    return writeParameter(AB525StartStopParams::SPEED_REF, ethernet ? 15.0f : 13.0f, false);
}

// ---------------------------------------------------------------------------------------------
// Fault code and motor mappings

std::optional<int> AB525::readFaultCode() {
    // A non-zero fault status is taken as "no code"; only status 0 leads to the code itself.
    auto status = readParameter(AB525ConfigParams::FAULT_STATUS);
    // A failed read gives nullopt, so callers can tell an unreachable drive from the 0 that stands
    // for no code.
    if (!status) return std::nullopt;
    if (static_cast<long long>(std::trunc(*status)) != 0) return 0;
    auto code = readParameter(AB525ConfigParams::FAULT1_CODE);
    if (!code) return std::nullopt;
    return static_cast<int>(std::trunc(*code));
}

std::vector<VFD::MotorMapping> AB525::motorMappings() const {
    // Built once on first use and keyed by the drive's own parameter name, spaces and case
    // included, as in "IR Voltage".
    static const std::map<std::string, const char*> kCanonicalNames = {
        {"OLCurrent", "OVERLOAD_CURRENT"}, {"NPFLA", "NAMEPLATE_FLA"},     {"NPPOLES", "POLES"},
        {"NPRPM", "NAMEPLATE_RPM"},        {"NPPOWER", "NAMEPLATE_POWER"}, {"NPVolts", "NAMEPLATE_VOLTAGE"},
        {"NPHz", "NAMEPLATE_FREQUENCY"},   {"IR Voltage", "IR_VOLTAGE"},   {"ixq", "IXQ_VOLTAGE"},
    };
    // Starts from the mappings of the base class and replaces only the motor side of known names:
    // NPFLA is paired with NAMEPLATE_FLA, while a name missing from the table keeps its pairing.
    std::vector<MotorMapping> mappings = VFD::motorMappings();
    for (auto& m : mappings) {
        auto it = kCanonicalNames.find(m.driveParameter);
        if (it != kCanonicalNames.end()) m.motorParameter = it->second;
    }
    return mappings;
}
