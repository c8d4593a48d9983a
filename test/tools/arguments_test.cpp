// SPDX-License-Identifier: Apache-2.0
// mpcitool's parsers for vendor IDs, EIDs, counts and payload bytes: what
// each accepts, and that every refusal names the value.
#include "arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mpci::test
{
namespace
{

using ::testing::HasSubstr;
using tool::ArgumentError;

// The message of the ArgumentError that `parse` throws, or nullopt.
template <typename Parse>
std::optional<std::string> refusal(Parse parse)
{
    // Catches only ArgumentError. An exception of another type leaves refusal and fails the
    // calling test, so it can't pass for a refusal.
    try
    {
        parse();
    }
    catch (const ArgumentError& e)
    {
        return e.what();
    }
    // Reached when `parse` returned normally. Callers therefore have to check the optional before
    // they read a message out of it.
    return std::nullopt;
}

// The digits are read as hex with or without the prefix: "1000" is 0x1000, which is 4096, not one
// thousand.
TEST(VendorIdTest, TakesHexWithOrWithoutPrefix)
{
    struct Case
    {
        const char* text;
        std::uint16_t value;
    };
    // "0x0001000" has seven digits and still passes, so the limit is on the value and not on the
    // number of digits.
    for (const Case& c : std::vector<Case>{
             {"1000", 0x1000},
             {"0x1000", 0x1000},
             {"0X1000", 0x1000},
             {"0xabcd", 0xabcd},
             {"ABCD", 0xabcd},
             {"0", 0},
             {"ffff", 0xffff},
             {"0x0001000", 0x1000}})
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tool::parseVendorId(c.text), c.value);
    }
}

// Leading blanks, signs and trailing characters are refused too, which a C-style conversion such
// as strtoul would let through. "0b1000" consists of hex digits alone, but as hex it is 0xb1000,
// which is more than 16 bits hold.
TEST(VendorIdTest, RefusesWhatIsNotASixteenBitHexNumber)
{
    for (const char* text :
         {"", "0x", "10000", "0x10000", "zz", "10 00", " 1000", "1000 ", "-1",
          "+1000", "0x-1", "1000h", "0b1000", "0x0x10"})
    {
        SCOPED_TRACE(text);
        const auto message = refusal([&] { tool::parseVendorId(text); });
        // ASSERT, not EXPECT: the next check dereferences the optional, which must not happen when
        // the text was accepted.
        ASSERT_TRUE(message);
        EXPECT_THAT(*message,
                    HasSubstr("--vendor \"" + std::string(text) + "\""));
    }
}

// Leading zeros don't switch to octal: "0255" is 255, where octal would make it 173, and "08" is
// valid.
TEST(EidTest, TakesDecimalFromZeroTo255)
{
    struct Case
    {
        const char* text;
        std::uint8_t value;
    };
    for (const Case& c : std::vector<Case>{
             {"0", 0}, {"8", 8}, {"08", 8}, {"255", 255}, {"0255", 255}})
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tool::parseEid(c.text), c.value);
    }
    // "256" and "1000" would become 0 and 232 if they were cut to a byte instead of refused. The
    // last text is larger than 64 bits hold, so overflow during conversion has to end in the same
    // refusal.
    for (const char* text : {"", "256", "1000", "-1", "+8", "0x08", "8a", " 8",
                             "8.0", "99999999999999999999"})
    {
        SCOPED_TRACE(text);
        const auto message = refusal([&] { tool::parseEid(text); });
        ASSERT_TRUE(message);
        EXPECT_THAT(*message, HasSubstr("--eid \"" + std::string(text) + "\""));
        EXPECT_THAT(*message, HasSubstr("0 to 255"));
    }
}

// The caller passes both bounds and both are inclusive, so 0 is a good --capacity here and a bad
// --attempts.
TEST(CountTest, KeepsToItsRange)
{
    EXPECT_EQ(tool::parseCount("--attempts", "1", 1, 255), 1u);
    EXPECT_EQ(tool::parseCount("--attempts", "255", 1, 255), 255u);
    EXPECT_EQ(tool::parseCount("--capacity", "0", 0, 65535), 0u);
    EXPECT_EQ(tool::parseCount("--capacity", "65535", 0, 65535), 65535u);
    for (const char* text : {"0", "256", "", "-1", "1e2", "0x10", "ten"})
    {
        SCOPED_TRACE(text);
        const auto message =
            refusal([&] { tool::parseCount("--attempts", text, 1, 255); });
        ASSERT_TRUE(message);
        // The whole message is compared. It is built from the option name and the two bounds given
        // in the call.
        EXPECT_EQ(*message, "--attempts \"" + std::string(text) +
                                "\": not a number from 1 to 255");
    }
}

// An argument without prefix may hold many bytes, two digits each. One with 0x is a single byte
// and may have just one digit, so "0x0" gives 00. Bytes are joined in argument order.
TEST(HexBytesTest, TakesPairsAndPrefixedBytes)
{
    using Bytes = std::vector<std::uint8_t>;
    struct Case
    {
        std::vector<std::string> args;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {{"7e", "10", "00"}, {0x7e, 0x10, 0x00}},
        {{"7e1000"}, {0x7e, 0x10, 0x00}},
        {{"7E10", "00"}, {0x7e, 0x10, 0x00}},
        {{"0x7e", "0x10", "0x0"}, {0x7e, 0x10, 0x00}},
        {{"0X7E", "ff"}, {0x7e, 0xff}},
        {{"00"}, {0x00}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(tool::parseHexBytes(c.args), c.bytes);
    }
}

// Arguments are counted from 1 and offsets from 0: in {"7e", "7g"} the bad "g" is argument 2,
// offset 1. An empty argument is an error of its own, while an empty list gets a message without
// an argument number.
TEST(HexBytesTest, RefusesBadDigitsAndSaysWhere)
{
    struct Case
    {
        std::vector<std::string> args;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{"7e", "7g"},
         "payload byte \"7g\" (argument 2): not a hex digit at offset 1"},
        {{"g7"},
         "payload byte \"g7\" (argument 1): not a hex digit at offset 0"},
        {{"7e1"},
         "payload byte \"7e1\" (argument 1): not whole bytes: hex digits go "
         "in pairs"},
        {{"7"},
         "payload byte \"7\" (argument 1): not whole bytes: hex digits go in "
         "pairs"},
        {{""},
         "payload byte \"\" (argument 1): not whole bytes: hex digits go in "
         "pairs"},
        {{"0x"},
         "payload byte \"0x\" (argument 1): 0x takes one or two hex digits"},
        {{"0x100"},
         "payload byte \"0x100\" (argument 1): 0x takes one or two hex digits"},
        {{"0xg"},
         "payload byte \"0xg\" (argument 1): 0x takes one or two hex digits"},
        {{"7e 1"},
         "payload byte \"7e 1\" (argument 1): not a hex digit at offset 2"},
        {{}, "send needs at least one payload byte"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(refusal([&] { tool::parseHexBytes(c.args); }), c.message);
    }
}

TEST(HexBytesTest, TakesUpTo65535BytesInAnyNumberOfArguments)
{
    // Two halves make 65534 bytes, and "0x1" adds the last one allowed. The limit is on the sum
    // over all arguments: both lists below reach 65536, one through a two-byte argument and one
    // through two single bytes.
    const std::string half(65534, 'a'); // 32767 bytes
    EXPECT_EQ(tool::parseHexBytes({half, half, "0x1"}).size(), 65535u);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {half, half, "0102"}, {half, half, "0x1", "0x2"}})
    {
        EXPECT_EQ(refusal([&] { tool::parseHexBytes(args); }),
                  "the payload is over 65535 bytes");
    }
}

TEST(HexBytesTest, CutsALongBadArgumentInItsMessage)
{
    // The "0" added below keeps the length even at 102 digits, so the "g" is the only thing wrong.
    // Its offset of 100 counts in the full argument, although the message quotes just the first 40
    // characters.
    const std::string arg = std::string(100, 'a') + "g";
    const auto message = refusal([&] { tool::parseHexBytes({arg + "0"}); });
    ASSERT_TRUE(message);
    EXPECT_EQ(*message,
              "payload byte \"" + std::string(40, 'a') +
                  "...\" (argument 1): not a hex digit at offset 100");
}

} // namespace
} // namespace mpci::test
