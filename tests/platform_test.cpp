// What every platform layer does alike, each with its own codes and names.
#include "platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "errors.h"
#include "expected_errors.h"
#include "platform_cases.h"
#include "platform_internal.h"
#include "temp_dir.h"

namespace {

TEST(RaiseError, GivesCodesNoTestCanProvokeTheMessageOfTheirMeaning) {
  for (const auto& [code, message] : ThisPlatform().codes_no_call_gives) {
    SCOPED_TRACE(code);
    // A structured binding cannot be captured directly in C++17, so the code is copied into the
    // lambda.
    const auto raise = [code = code] { platform::internal::RaiseError(code); };
    EXPECT_THAT(raise, RaisesMessage(message));
    EXPECT_THAT(raise, RaisesCode(code));
  }
}

TEST(RaiseError, NamesTheCallThatFailedWithinThisExecutable) {
  // The same call twice gives one offset in the report, another call another.
  std::uint32_t offsets[3] = {};
  // Passes 0 and 2 raise only from the second call. Pass 1 raises from the first, whose call site
  // differs, so its offset must differ.
  for (int i = 0; i < 3; ++i) {
    try {
      if (i == 1) platform::internal::RaiseError(platform::internal::kStdoutNotOpen);
      platform::internal::RaiseError(platform::internal::kStdoutNotOpen);
    } catch (const Exception& error) {
      offsets[i] = platform::OffsetInExecutable(error.Place());
    }
  }
  EXPECT_EQ(offsets[0], offsets[2]);
  EXPECT_NE(offsets[0], offsets[1]);
  for (const std::uint32_t offset : offsets) {
    EXPECT_GT(offset, 0u);
    // Each offset lies inside the executable file, whose size comes from this platform's facts.
    EXPECT_LT(offset, ThisPlatform().executable_size);
  }
  // A null place maps to 0, which is why a real call site must give more than 0.
  EXPECT_EQ(platform::OffsetInExecutable(nullptr), 0u) << "an error that names no place";
}

TEST(ExecutableName, IsThisProgramsFileName) {
  EXPECT_EQ(platform::ExecutableName(), ThisPlatform().executable_name);
}

TEST(InterruptHold, APauseLastsTheRetryPause) {
  const platform::InterruptHold hold;
  const auto started = std::chrono::steady_clock::now();
  // Called while an InterruptHold exists, which the pause is made for.
  hold.PauseWithInterruptsFree();
  // In microseconds, so that a failure reads as a duration.
  const std::int64_t paused_us = std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - started)
                                     .count();
  // A busy machine makes a pause longer, never shorter; a clock tick's leeway below.
  EXPECT_GE(paused_us, std::int64_t{platform::internal::kHeldRetryPauseMs} * 1000 * 9 / 10)
      << "microseconds paused";
}

using PlatformFiles = TempDirTest;

TEST_F(PlatformFiles, AnOpenScriptCanBeReadButNotWrittenByAnotherProgram) {
  Put("demo_sco.cfg", "old");
  // Each platform's test file supplies its own two probes: flock on Linux, open with sharing on
  // Windows.
  std::optional<platform::File> file = platform::File::OpenForRewrite("demo_sco.cfg");
  ASSERT_TRUE(file);
  // While the file is open for rewrite, other writers are kept out but readers are let in.
  EXPECT_FALSE(AnotherWriterGetsIn("demo_sco.cfg"));
  EXPECT_TRUE(AnotherReaderGetsIn("demo_sco.cfg"));
  file->Close();
  EXPECT_TRUE(AnotherWriterGetsIn("demo_sco.cfg")) << "closing lets writers in again";
}

TEST_F(PlatformFiles, AMissingFolderIsReported) {
  EXPECT_THAT([] { (void)platform::File::OpenForRewrite("no_such_folder/demo_sco.cfg"); },
              RaisesMessage(ThisPlatform().missing_folder_message));
}

}  // namespace
