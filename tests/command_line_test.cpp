/*
 * Tests the command-line parsing: the decimal and hexadecimal forms ParseInteger accepts and the
 * ones it refuses, ParseInterval's default, its scaling from seconds to milliseconds and its range
 * refusals, and which argument IntervalArgument picks. Each table row runs under SCOPED_TRACE, so
 * a failure names its input. Refusals are matched by their exact message.
 */
#include "command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "errors.h"

namespace {

using ::testing::ThrowsMessage;

struct Accepted {
  const char* text;
  std::int32_t value;
};

TEST(ParseInteger, AcceptsEveryValidForm) {
  // The rows expect hexadecimal text to be read as 32 raw bits, so $FFFFFFFF is -1 and $80000000
  // is INT32_MIN, while decimal text must fit the signed range.
  const Accepted cases[] = {
      {"60", 60},
      {"90", 90},
      {"0", 0},
      {"+45", 45},
      {"-7", -7},
      {"000120", 120},
      {"  30", 30},
      {"$3C", 60},
      {"$3c", 60},
      {"x3C", 60},
      {"X3c", 60},
      {"0x3C", 60},
      {"0X3c", 60},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$000000000001", 1},  // leading zeros do not count as significant digits
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-0", 0},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseInteger(c.text), c.value);
  }
}

TEST(ParseInteger, ReadsEveryHexadecimalLetterInEitherCaseAfterEveryPrefix) {
  const Accepted digits[] = {
      {"abcdef", 0xabcdef}, {"ABCDEF", 0xabcdef}, {"aBcDeF", 0xabcdef},    {"f", 0xf},
      {"ff", 0xff},         {"fA0", 0xfa0},       {"7fffffff", INT32_MAX}, {"fffffffe", -2},
  };
  // Each letter row is tried after each of the five prefixes, so "0X" followed by "fA0" must give
  // 0xfa0; without a prefix, letters are refused, as "abc" is below.
  for (const char* prefix : {"$", "x", "X", "0x", "0X"}) {
    for (const Accepted& c : digits) {
      const std::string text = prefix + std::string(c.text);
      SCOPED_TRACE(text);
      EXPECT_EQ(ParseInteger(text), c.value);
    }
  }
}

// Every refusal names the argument as it was given.
std::string NoInteger(const std::string& text) {
  return "'" + text + "' is not a valid integer value";
}

std::string NoInterval(const std::string& text) {
  // 2147483 seconds is the largest count whose milliseconds, 2147483000, fit a signed 32-bit
  // value; 2147484 would give 2147484000.
  return "'" + text + "' is not a valid interval (0 to 2147483 seconds)";
}

TEST(ParseInteger, RefusesEverythingElseWithTheArgumentQuoted) {
  // Only leading spaces are accepted: a trailing space, a tab and an inner space are refused, and
  // so is any sign before a hexadecimal prefix.
  const char* const cases[] = {
      "",      "   ",  "abc",  "1.5",        "5s",          "2147483648", "-2147483649",
      "30 ",   "\t30", "+",    "-",          "-$10",        "+0x10",      "-x1",
      "$",     "0x",   "x",    "$123456789", "0x1FFFFFFFF", "1e3",        "1_000",
      "1,000", "$G",   "0x-1", "3 0",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([text] { ParseInteger(text); }, ThrowsMessage<EConvertError>(NoInteger(text)));
  }
}

TEST(ParseInterval, DefaultsToAMinuteAndScalesSeconds) {
  EXPECT_EQ(ParseInterval(std::nullopt), 60000);
  EXPECT_EQ(ParseInterval(std::string("0")), 0);
  EXPECT_EQ(ParseInterval(std::string("$3C")), 60000);
  EXPECT_EQ(ParseInterval(std::string("2147483")), 2147483000);
}

// $FFFFFFFF fits 32 bits as -1 and fails the range check, while $100000000 does not fit and is
// refused as an integer.
TEST(ParseInterval, RefusesWhatCannotBeAnInterval) {
  // Only a value that fits 32 bits reaches the range check and its own message.
  const std::pair<const char*, std::string> cases[] = {
      {"-1", NoInterval("-1")},
      {"2147484", NoInterval("2147484")},
      {"$FFFFFFFF", NoInterval("$FFFFFFFF")},
      {"2147483647", NoInterval("2147483647")},
      {"-2147483648", NoInterval("-2147483648")},
      {"2147483648", NoInteger("2147483648")},
      {"-2147483649", NoInteger("-2147483649")},
      {"$100000000", NoInteger("$100000000")},
      {"99999999999", NoInteger("99999999999")},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    EXPECT_THAT([text = text] { ParseInterval(std::string(text)); },
                ThrowsMessage<EConvertError>(message));
  }
}

TEST(IntervalArgument, TakesTheFirstNonEmptyArgument) {
  struct Case {
    std::vector<const char*> argv;
    std::optional<std::string> expected;
  };
  // An empty argument is skipped, but one holding spaces counts as given; with no non-empty
  // argument the result is nullopt, which ParseInterval turns into 60000.
  const Case cases[] = {
      {{"demostamp"}, std::nullopt},
      {{"demostamp", ""}, std::nullopt},
      {{"demostamp", "30", "7"}, "30"},
      {{"demostamp", "", "45"}, "45"},
      {{"demostamp", "", "", " 5", "6"}, " 5"},
  };
  for (const Case& c : cases) {
    testing::Message row;
    for (const char* argument : c.argv) row << '"' << argument << "\" ";
    SCOPED_TRACE(row);
    EXPECT_EQ(IntervalArgument(static_cast<int>(c.argv.size()), c.argv.data()), c.expected);
  }
}

}  // namespace
