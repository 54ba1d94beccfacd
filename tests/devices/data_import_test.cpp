// Parameter import: accepted records, every error text, and the header form.
#include <gtest/gtest.h>

#include "devices/DataImport.h"

namespace {

// Spaces and tabs around a field, carriage returns and blank lines are dropped. A name with
// nothing after the comma is accepted as a record without a value, which is not the same as 0.
TEST(DataImport, AcceptedRecords) {
    DataImport a(" Accel Time 1 ,\t12.5\r\n\n  Decel Time 1,3\nMotor NP Volts,\nOffset,-2.5\n",
                 DataImport::RecordsOnly);
    ASSERT_TRUE(a.ok()) << a.error();
    const auto& v = a.line().values;
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].name, "Accel Time 1");
    EXPECT_EQ(v[0].value, 12.5f);
    EXPECT_EQ(v[1].name, "Decel Time 1");
    EXPECT_EQ(v[1].value, 3.0f);
    EXPECT_EQ(v[2].name, "Motor NP Volts");
    EXPECT_FALSE(v[2].value);
    // A negative number is a number: its row's raw range decides.
    EXPECT_EQ(v[3].name, "Offset");
    EXPECT_EQ(v[3].value, -2.5f);
    for (const auto& e : v) EXPECT_FALSE(e.readOnlyNow);
    // Without a header the time does not come from the text. The bound is only a floor that shows
    // a present-day count in milliseconds was filled in.
    EXPECT_GT(a.line().timestampMs, 1'600'000'000'000);
    EXPECT_EQ(a.line().temperature, 0.0f);
}

// Each message quotes the offending line after trimming. 1e99 is well formed but too large for a
// float, and NaN and the infinities are refused although number parsers commonly accept them. The
// first bad record ends the import.
TEST(DataImport, ErrorTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {"A,1\nno comma here\nB,2", "record has no comma: no comma here"},
        {" ,5", "record has an empty parameter id: ,5"},
        {"A,1,2", "record has too many fields: A,1,2"},
        {"A,12Hz", "value is not a number: A,12Hz"},
        {"A,abc", "value is not a number: A,abc"},
        {"A,1e99", "value is not a number: A,1e99"},
        {"A,nan", "value is not a number: A,nan"},
        {"A,inf", "value is not a number: A,inf"},
        {"A,-inf", "value is not a number: A,-inf"},
        {"A,-", "value is not a number: A,-"},
        {"A,--1", "value is not a number: A,--1"},
        {"A,1\nB,x\nC", "value is not a number: B,x"},  // later lines are not looked at
        {"\n  \r\n\t\n", "payload contained no parameter records"},
        {"", "payload contained no parameter records"},
    };
    for (const auto& [text, error] : cases) {
        DataImport d(text, DataImport::RecordsOnly);
        EXPECT_FALSE(d.ok()) << text;
        EXPECT_EQ(d.error(), error) << text;
    }
}

// The first line that is not blank must be the header, and its time is taken over unchanged. The
// twenty nines exceed a 64-bit integer, so they are reported as out of range, not as badly formed.
// A header with no records after it is an error too.
TEST(DataImport, HeaderForm) {
    DataImport h("10.0.0.5, GENERAL ,1700000000123\nA,1\n", DataImport::WithHeader);
    ASSERT_TRUE(h.ok()) << h.error();
    EXPECT_EQ(h.line().timestampMs, 1700000000123);
    const std::pair<const char*, const char*> cases[] = {
        {"A,1\n", "header is not \"<ip>,<group>,<timestampMs>\": A,1"},
        {"ip,g,12x\nA,1", "header timestamp is not a whole number: ip,g,12x"},
        {"ip,g,99999999999999999999\nA,1", "header timestamp is out of range: ip,g,99999999999999999999"},
        {"\n\n", "payload had no header line"},
        {"ip,g,5\n", "payload contained no parameter records"},
    };
    for (const auto& [text, error] : cases) {
        DataImport d(text, DataImport::WithHeader);
        EXPECT_EQ(d.error(), error) << text;
    }
}

}  // namespace
