/*
 * Tests the failure report's fixed text and its 1023-character limit, and the two exception types:
 * each must keep the address of the place that raised it, and EInOutError takes its message from
 * its kind and keeps its code.
 */
#include "errors.h"

#include <gtest/gtest.h>

namespace {

TEST(FailureReport, HasTheFixedShape) {
  EXPECT_EQ(
      FailureReport("EConvertError", "demostamp", 0x1A2B, "'abc' is not a valid integer value"),
      "Exception EConvertError in module demostamp at 00001A2B.\n"
      "'abc' is not a valid integer value.");
}

TEST(FailureReport, AddsAPeriodOnlyWhereOneIsMissing) {
  const std::pair<const char*, const char*> cases[] = {
      {"File access denied", "File access denied."},
      {"Ends with a period.", "Ends with a period."},
      {"", ""},
  };
  for (const auto& [message, shown] : cases) {
    SCOPED_TRACE(testing::Message() << "the message \"" << message << '"');
    EXPECT_EQ(FailureReport("EInOutError", "x", 0xFFFFFFFF, message),
              std::string("Exception EInOutError in module x at FFFFFFFF.\n") + shown);
  }
}

TEST(FailureReport, IsCutToTheBufferLessItsClosingZero) {
  const std::string argument(2000, '7');
  const std::string report = FailureReport("EConvertError", "demostamp", 0,
                                           "'" + argument + "' is not a valid integer value");
  // The 2000-digit argument runs past the limit, so the report is cut inside it and the last
  // character kept is one of its sevens.
  ASSERT_EQ(report.size(), 1023u);
  EXPECT_EQ(report.substr(0, 48), "Exception EConvertError in module demostamp at 0");
  EXPECT_EQ(report.back(), '7');
}

TEST(FailureReport, KeepsAReportOfExactlyTheLimit) {
  const std::string head = "Exception EInOutError in module m at 00000000.\n";
  // The head is 47 characters, so 975 letters plus the added period make exactly 1023, and nothing
  // is cut.
  const std::string message(1023 - head.size() - 1, 'a');  // plus the added period
  EXPECT_EQ(FailureReport("EInOutError", "m", 0, message), head + message + ".");
}

TEST(EConvertError, RemembersThePlaceThatRaisedIt) {
  // Two places in one routine: an error that named the routine's caller, or the constructor
  // itself, would give both the same place.
  const void* places[3] = {};
  // Rows 0 and 2 throw from the same statement, so they must share an address; row 1 throws from
  // another statement, so its address must differ.
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 1) throw EConvertError("y");
      throw EConvertError("x");
    } catch (const Exception& error) {
      EXPECT_STREQ(error.ClassName(), "EConvertError");
      places[i] = error.Place();
    }
  }
  EXPECT_EQ(places[0], places[2]) << "one place, one address";
  EXPECT_NE(places[0], places[1]);
}

TEST(EInOutError, TakesItsMessageFromTheKind) {
  const std::pair<IoErrorKind, const char*> cases[] = {
      {IoErrorKind::kFileNotFound, "File not found"},
      {IoErrorKind::kInvalidFilename, "Invalid filename"},
      {IoErrorKind::kTooManyOpenFiles, "Too many open files"},
      {IoErrorKind::kAccessDenied, "File access denied"},
      {IoErrorKind::kHeld, "I/O error -7"},
      {IoErrorKind::kOther, "I/O error -7"},
  };
  // The kinds without a message of their own, kHeld and kOther, both show the code, as "I/O error
  // -7".
  for (const auto& [kind, message] : cases) {
    SCOPED_TRACE(message);
    const EInOutError error(kind, -7, &cases);
    EXPECT_STREQ(error.what(), message);
    EXPECT_EQ(error.Code(), -7);
    EXPECT_STREQ(error.ClassName(), "EInOutError");
    EXPECT_EQ(error.Place(), &cases);
  }
}

}  // namespace
