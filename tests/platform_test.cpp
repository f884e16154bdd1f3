// What every platform layer does alike.
#include "platform.h"

#include <gtest/gtest.h>

#include "errors.h"

namespace {

TEST(RaiseError, NamesTheCallThatFailed) {
  // The same call twice gives one offset in the report, another call another.
  std::uint32_t offsets[3] = {};
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 1) platform::RaiseError(platform::kStdoutNotOpen);
      platform::RaiseError(platform::kStdoutNotOpen);
    } catch (const Exception& error) {
      offsets[i] = platform::OffsetInExecutable(error.Place());
    }
  }
  EXPECT_EQ(offsets[0], offsets[2]);
  EXPECT_NE(offsets[0], offsets[1]);
  for (const std::uint32_t offset : offsets) {
    EXPECT_GT(offset, 0u);
    EXPECT_LT(offset, 0x10000000u);
  }
}

}  // namespace
