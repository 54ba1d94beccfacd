// JSON symbol tables: type words, element sizes, value bytes, instance ids and refused input.
#include <cstdio>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

#include "devsim/simulator.hpp"
#include "devsim_helpers.hpp"

using namespace talvek::devsim;
using devsim_test::hex;

namespace {

// Feeds JSON text to the symbol table parser, directly or through a file, and compares the
// resulting tags down to their type words and little-endian value bytes. A good table keeps its
// tags in JSON order, so expected rows are matched by index. A bad one has to end in a
// std::runtime_error, whether the fault lies in the JSON, in a tag or in opening the file.
TEST(DevsimSymbols, TypeWordsSizesAndValues) {
    LogixConfig cfg = parseSymbolTable(R"({"directoryPageSize": 3, "fragmentSize": 50, "maxConnections": 2, "tags": [
        {"name": "Speed", "type": "REAL", "value": 30.5},
        {"name": "Counts", "type": "DINT", "dims": [4], "value": [1, -1]},
        {"name": "Grid", "type": "SINT", "dims": [2, 2]},
        {"name": "Cube", "type": "USINT", "dims": [1, 1, 2], "value": [7, 255]},
        {"name": "Flag", "type": "BOOL", "value": true},
        {"name": "Pi", "type": "LREAL", "value": 3.5},
        {"name": "Recipe", "type": "STRUCT", "template": 4046, "handle": 4660, "data": "0a 0b 0c"},
        {"name": "Odd", "typeWord": 224, "data": "ff", "instance": 2},
        {"name": "Sys", "type": "DINT", "typeWord": 4292, "value": 5},
        {"name": "Word", "type": "UINT", "value": 65535}]})");
    EXPECT_EQ(cfg.directoryPageSize, 3u);
    EXPECT_EQ(cfg.fragmentSize, 50u);
    EXPECT_EQ(cfg.maxConnections, 2u);
    // Has to be an ASSERT: the loop below uses the tag index to read the ten expected rows.
    ASSERT_EQ(cfg.tags.size(), 10u);
    struct Expect {
        std::uint16_t type;
        std::uint16_t elementSize;
        std::uint32_t dim0;
        const char* data;
    };
    // The dimension count goes into bits 13 and 14 of the type word: DINT C4 with one dimension is
    // 20C4, SINT C2 with two 40C2, USINT C6 with three 60C6. A structure sets bit 15 over its
    // template id, so 4046 (0FCE) becomes 8FCE, and its element size is its data length. An
    // explicit typeWord wins over the type's own word, 4292 being 10C4, while DINT still sets the
    // size of 4. Values that are not given are zero, as in the last two of Counts.
    const Expect expect[] = {
        {0x00CA, 4, 0, "00 00 F4 41"}, {0x20C4, 4, 4, "01 00 00 00 FF FF FF FF 00 00 00 00 00 00 00 00"},
        {0x40C2, 1, 2, "00 00 00 00"}, {0x60C6, 1, 1, "07 FF"},
        {0x00C1, 1, 0, "01"},          {0x00CB, 8, 0, "00 00 00 00 00 00 0C 40"},
        {0x8FCE, 3, 0, "0A 0B 0C"},    {0x00E0, 1, 0, "FF"},
        {0x10C4, 4, 0, "05 00 00 00"}, {0x00C7, 2, 0, "FF FF"},
    };
    for (std::size_t i = 0; i < cfg.tags.size(); ++i) {
        const Tag& t = cfg.tags[i];
        EXPECT_EQ(t.type, expect[i].type) << t.name;
        EXPECT_EQ(t.elementSize, expect[i].elementSize) << t.name;
        EXPECT_EQ(t.dims[0], expect[i].dim0) << t.name;
        EXPECT_EQ(t.data, hex(expect[i].data)) << t.name;
    }
    EXPECT_EQ(cfg.tags[6].structHandle, 0x1234);
    // Instance ids: given ones stay, the rest take the free ids in order.
    EXPECT_EQ(cfg.tags[7].instance, 2u);
    // Odd claims 2, so Speed gets 1, Counts skips to 3, and the count runs on past Odd to 10 for
    // Word.
    EXPECT_EQ(cfg.tags[0].instance, 1u);
    EXPECT_EQ(cfg.tags[1].instance, 3u);
    EXPECT_EQ(cfg.tags[9].instance, 10u);
}

TEST(DevsimSymbols, RefusesBadTables) {
    // Near misses of accepted input: three values for two elements are refused though too few are
    // filled up, four dimensions exceed the three that fit, template 5000 exceeds the 12-bit limit
    // of 4095, and 100000 x 100000 elements exceed 32 bits.
    const char* bad[] = {
        "",
        "[]",
        R"({"tags": {}})",
        R"({"tags": [{"type": "REAL"}]})",
        R"({"tags": [{"name": "A"}]})",
        R"({"tags": [{"name": "A", "type": "FLOAT"}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "value": "x"}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "value": 1.5}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "dims": [2], "value": [1, 2, 3]}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "dims": [0]}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "dims": [1, 1, 1, 1]}]})",
        R"({"tags": [{"name": "A", "type": "STRUCT", "template": 5000, "data": "00"}]})",
        R"({"tags": [{"name": "A", "type": "STRUCT"}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "data": "0g"}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "data": "012"}]})",
        R"({"tags": [{"name": "A", "type": "DINT", "dims": [100000, 100000]}]})",
        R"({"tags": [{"name": 5, "type": "DINT"}]})",
    };
    for (const char* text : bad) EXPECT_THROW(parseSymbolTable(text), std::runtime_error) << text;
    // The message has to name the tag, so that a user can find the bad entry in a long table.
    try {
        parseSymbolTable(R"({"tags": [{"name": "Motor_Temp", "type": "DOUBLE"}]})");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Motor_Temp"), std::string::npos);
    }
    EXPECT_THROW(loadSymbolTable("/nonexistent/devsim-symbols.json"), std::runtime_error);
}

TEST(DevsimSymbols, LoadsFromFile) {
    // The name differs from the file in the program test, so the two can run side by side in one
    // build directory.
    std::string path = std::string(TALVEK_BINARY_DIR) + "/devsim_symbols_test.json";
    {
        std::ofstream out(path);
        out << R"({"tags": [{"name": "Speed", "type": "REAL", "value": 1.0}]})";
    }
    LogixConfig cfg = loadSymbolTable(path);
    ASSERT_EQ(cfg.tags.size(), 1u);
    // 1.0 is 3F800000 as a float, stored low byte first.
    EXPECT_EQ(cfg.tags[0].data, hex("00 00 80 3F"));
    std::remove(path.c_str());
}

}  // namespace
