// JSON symbol tables for the Logix model.
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "devsim/models.hpp"
#include "devsim/simulator.hpp"

namespace talvek::devsim {

namespace {

// One elementary type: its JSON name, the code stored in a tag's type word, and its size in bytes,
// which is both how much encodeValue writes and the default element size.
struct Atomic {
    const char* name;
    std::uint8_t code;
    std::uint8_t size;
};

constexpr Atomic kAtomics[] = {
    {"BOOL", 0xC1, 1},  {"SINT", 0xC2, 1}, {"INT", 0xC3, 2},   {"DINT", 0xC4, 4},  {"LINT", 0xC5, 8},
    {"USINT", 0xC6, 1}, {"UINT", 0xC7, 2}, {"UDINT", 0xC8, 4}, {"ULINT", 0xC9, 8}, {"REAL", 0xCA, 4},
    {"LREAL", 0xCB, 8}, {"BYTE", 0xD1, 1}, {"WORD", 0xD2, 2},  {"DWORD", 0xD3, 4}, {"LWORD", 0xD4, 8},
};

// The match is exact and case-sensitive, so "DINT" is found and "dint" gives null. The pointer
// leads into the static table and stays valid for the whole run.
const Atomic* atomicByName(const std::string& name) {
    for (const auto& a : kAtomics)
        if (name == a.name) return &a;
    return nullptr;
}

// Serves tags whose type comes only from "typeWord". Null is not an error at that point: such a
// tag can still load if it brings its own "data".
const Atomic* atomicByCode(std::uint8_t code) {
    for (const auto& a : kAtomics)
        if (code == a.code) return &a;
    return nullptr;
}

[[noreturn]] void fail(const std::string& tag, const std::string& what) {
    throw std::runtime_error("symbol table: tag '" + tag + "': " + what);
}

// Spaces are skipped wherever they stand, even inside a pair, so "12 aB" gives 0x12 0xAB. An empty
// string gives no bytes.
Bytes parseHex(const std::string& tag, const std::string& hex) {
    Bytes out;
    // Holds the high digit while its partner is awaited; -1 means none is pending.
    int hi = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ')
            continue;
        else
            fail(tag, "bad hex digit in \"data\"");
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    if (hi >= 0) fail(tag, "odd number of hex digits in \"data\"");
    return out;
}

void encodeValue(const std::string& tag, const Atomic& a, const nlohmann::json& v, std::uint8_t* out) {
    // Writes the low a.size bytes of bits, lowest first, so one 64-bit value serves integers and
    // floats of each width.
    auto putLe = [&](std::uint64_t bits) {
        for (std::size_t i = 0; i < a.size; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    };
    if (a.code == 0xC1) {
        if (!v.is_boolean() && !v.is_number()) fail(tag, "BOOL value must be true/false or a number");
        // Any nonzero number counts as true, so 0.5 stores 0x01.
        bool on = v.is_boolean() ? v.get<bool>() : v.get<double>() != 0;
        out[0] = on ? 0x01 : 0x00;
        return;
    }
    if (!v.is_number()) fail(tag, "value must be a number");
    if (a.code == 0xCA) {
        float f = v.get<float>();
        std::uint32_t bits;
        // Copies the bit pattern rather than converting the number: 1.0 becomes 0x3F800000 and is
        // stored as 00 00 80 3F.
        std::memcpy(&bits, &f, 4);
        putLe(bits);
    } else if (a.code == 0xCB) {
        double d = v.get<double>();
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        putLe(bits);
    } else if (v.is_number_unsigned()) {
        // Must come before the is_number_integer test, which is also true for unsigned values.
        // Reading as uint64 keeps ULINT values above the int64 maximum intact.
        putLe(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        // The cast sign-extends, so -2 in an INT is stored as FE FF.
        putLe(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    } else {
        // Reached by numbers written with a fraction or exponent: even 1.0 is refused for a DINT.
        fail(tag, "integer type needs an integer value");
    }
}

// Builds a tag in dependent steps: type word, dimensions, element count, element size, then data.
// Each step uses what the earlier ones stored, so their order matters.
Tag parseTag(const nlohmann::json& j) {
    if (!j.is_object()) throw std::runtime_error("symbol table: every tag must be an object");
    Tag t;
    if (!j.contains("name") || !j["name"].is_string()) throw std::runtime_error("symbol table: tag without \"name\"");
    t.name = j["name"].get<std::string>();
    std::string typeName = j.value("type", std::string());
    const Atomic* atomic = nullptr;
    bool structure = false;
    if (typeName == "STRUCT") {
        structure = true;
        std::uint32_t tmpl = j.value("template", 0u);
        // Twelve bits are the limit so that the number cannot run into the dimension count in bits
        // 13 and 14 or the structure flag in bit 15. Template 0x123 gives 0x8123.
        if (tmpl > 0x0FFF) fail(t.name, "\"template\" must be below 4096");
        t.type = static_cast<std::uint16_t>(0x8000 | tmpl);
        t.structHandle = static_cast<std::uint16_t>(j.value("handle", 0u));
    } else if (!typeName.empty()) {
        atomic = atomicByName(typeName);
        if (atomic == nullptr) fail(t.name, "unknown type \"" + typeName + "\"");
        t.type = atomic->code;
    }
    // An explicit word replaces the one built from "type", but a named atomic type still sets the
    // element size. For a STRUCT the low byte belongs to the template number, so it is not looked
    // up as a type code.
    if (j.contains("typeWord")) {
        t.type = static_cast<std::uint16_t>(j["typeWord"].get<std::uint32_t>());
        if (atomic == nullptr && !structure) atomic = atomicByCode(static_cast<std::uint8_t>(t.type & 0xFF));
    } else if (typeName.empty()) {
        fail(t.name, "needs \"type\" or \"typeWord\"");
    }
    if (j.contains("dims")) {
        const auto& d = j["dims"];
        if (!d.is_array() || d.size() > 3) fail(t.name, "\"dims\" must be a list of up to 3 sizes");
        for (std::size_t i = 0; i < d.size(); ++i) {
            t.dims[i] = d[i].get<std::uint32_t>();
            if (t.dims[i] == 0) fail(t.name, "a dimension of 0");
        }
        // The number of dimensions goes into bits 13 and 14: a DINT with two dimensions becomes
        // 0x00C4 | 0x4000 = 0x40C4. A given "typeWord" is kept as written.
        if (!j.contains("typeWord")) t.type = static_cast<std::uint16_t>(t.type | (d.size() << 13));
    }
    t.instance = j.value("instance", 0u);
    std::size_t elements = tagElements(t);
    // Bounds the buffers sized from the element count below, at 1048576 elements.
    if (elements > (1u << 20)) fail(t.name, "too many elements");
    if (j.contains("size"))
        t.elementSize = static_cast<std::uint16_t>(j["size"].get<std::uint32_t>());
    else if (atomic != nullptr)
        t.elementSize = atomic->size;

    if (j.contains("data")) {
        t.data = parseHex(t.name, j["data"].get<std::string>());
        // With no size known, it is derived from the data: 12 bytes over 3 elements gives 4.
        if (t.elementSize == 0) t.elementSize = static_cast<std::uint16_t>(t.data.size() / elements);
        // Short data is padded with zeros; longer data is kept whole.
        if (t.data.size() < elements * t.elementSize) t.data.resize(elements * t.elementSize, 0);
    } else {
        // Without hex data the bytes must come from an atomic type. A STRUCT therefore needs
        // "data", since it never gets one.
        if (atomic == nullptr) fail(t.name, "needs \"data\" (hex) for this type");
        // Zero is the starting value, so a missing "value" or a list shorter than the tag leaves
        // the remaining elements at zero.
        t.data.assign(elements * t.elementSize, 0);
        if (j.contains("value")) {
            const auto& v = j["value"];
            if (v.is_array()) {
                if (v.size() > elements) fail(t.name, "more values than elements");
                for (std::size_t i = 0; i < v.size(); ++i)
                    encodeValue(t.name, *atomic, v[i], t.data.data() + i * t.elementSize);
            } else {
                // A single value sets the first element only, even when the tag is an array.
                encodeValue(t.name, *atomic, v, t.data.data());
            }
        }
    }
    return t;
}

}  // namespace

// Library exceptions are rethrown as runtime_error with the same prefix as the checks here, so
// callers meet one error type for a bad table.
LogixConfig parseSymbolTable(const std::string& text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("symbol table: ") + e.what());
    }
    if (!j.is_object() || !j.contains("tags") || !j["tags"].is_array())
        throw std::runtime_error("symbol table: expected an object with a \"tags\" list");
    LogixConfig cfg;
    try {
        // A missing key keeps the default that LogixConfig already holds.
        cfg.directoryPageSize = j.value("directoryPageSize", cfg.directoryPageSize);
        cfg.fragmentSize = j.value("fragmentSize", cfg.fragmentSize);
        cfg.maxConnections = j.value("maxConnections", cfg.maxConnections);
        for (const auto& t : j["tags"]) cfg.tags.push_back(parseTag(t));
    } catch (const nlohmann::json::exception& e) {
        throw std::runtime_error(std::string("symbol table: ") + e.what());
    }
    // Runs once the list is complete, because it takes all the tags together.
    assignInstances(cfg.tags);
    return cfg;
}

// Reads the whole file before parsing. An empty file becomes an empty string and fails as a parse
// error.
LogixConfig loadSymbolTable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("symbol table: cannot open " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return parseSymbolTable(ss.str());
}

}  // namespace talvek::devsim
