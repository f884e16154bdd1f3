/*
 * These tests check that WriteScript replaces a tag's script file with exactly two CRLF-ended
 * lines, an alias that records under the given stamp and tag followed by try_rec, whatever the
 * file held before. They also check that a directory at the script's path makes it raise "File
 * access denied", and that writing every tag in kTags leaves one demo_TAG.cfg per tag and nothing
 * else in the current folder. Each call is given the fixture's hold_.
 */
#include "script_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "expected_errors.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

class ScriptWriter : public TempDirTest {
 protected:
  const platform::InterruptHold hold_;
};

struct Rewrite {
  const char* what;
  std::optional<std::string> old_content;
  const char* tag;
  const char* stamp;
  const char* expected;
};

TEST_F(ScriptWriter, WritesTheTwoLinesOverWhateverWasThere) {
  const std::string with_seconds =
      "alias autorec \"stop; record 26_12_11__06_30_59_hev\"\r\ntry_rec\r\n";
  const Rewrite cases[] = {
      {"a new script", std::nullopt, "sco", "09_03_07__05_04",
       "alias autorec \"stop; record 09_03_07__05_04_sco\"\r\ntry_rec\r\n"},
      {"with seconds", std::nullopt, "spy", "09_03_07__05_04_09",
       "alias autorec \"stop; record 09_03_07__05_04_09_spy\"\r\ntry_rec\r\n"},
      // After a switch from seconds to whole minutes: 62 bytes become 59, and no tail is left.
      {"a longer script", with_seconds, "hev", "26_12_11__06_31",
       "alias autorec \"stop; record 26_12_11__06_31_hev\"\r\ntry_rec\r\n"},
      {"a shorter script", "alias autorec \"stop; record 26_12_11__06_31_hev\"\r\ntry_rec\r\n",
       "hev", "26_12_11__06_31_05",
       "alias autorec \"stop; record 26_12_11__06_31_05_hev\"\r\ntry_rec\r\n"},
      {"an empty file", "", "med", "26_12_11__06_30",
       "alias autorec \"stop; record 26_12_11__06_30_med\"\r\ntry_rec\r\n"},
  };
  for (const Rewrite& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("demo_") + c.tag + ".cfg";
    // The cases share one folder and two of them use the tag hev, so each case starts by removing
    // its file; without this the nullopt cases would not start from a missing file.
    std::filesystem::remove(name);
    if (c.old_content) Put(name, *c.old_content);
    WriteScript(c.tag, c.stamp, hold_);
    EXPECT_EQ(Read(name), c.expected);
  }
  // These two files were last written by the first two cases. The expected bytes are a 28-byte
  // prefix, the 15-character stamp, "_sco" (4), the closing quote (1), CRLF (2), try_rec (7) and
  // CRLF (2), which sum to 59. The 18-character stamp with seconds gives 62.
  EXPECT_EQ(Read("demo_sco.cfg").size(), 59u);
  EXPECT_EQ(Read("demo_spy.cfg").size(), 62u);
}

TEST_F(ScriptWriter, ADirectoryOfThatNameIsAccessDenied) {
  // The directory takes the script's own name, so the write cannot open it as a file.
  std::filesystem::create_directory("demo_sco.cfg");
  EXPECT_THAT([this] { WriteScript("sco", "26_12_11__06_30", hold_); },
              RaisesMessage("File access denied"));
}

TEST_F(ScriptWriter, EachTagHasItsOwnScriptInTheCurrentFolder) {
  for (const std::string_view tag : kTags) WriteScript(tag, "26_12_11__06_30", hold_);
  std::vector<std::string> names;
  // Every entry in the current folder is listed, so an extra file left beside the scripts also
  // fails the comparison. The names are sorted because directory_iterator gives no fixed order.
  for (const auto& entry : std::filesystem::directory_iterator(".")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // Which names are new, or missing, rather than two lists to compare by eye.
  EXPECT_THAT(names,
              testing::ContainerEq(std::vector<std::string>{
                  "demo_dem.cfg", "demo_eng.cfg", "demo_hev.cfg", "demo_med.cfg", "demo_pyr.cfg",
                  "demo_sco.cfg", "demo_sni.cfg", "demo_sol.cfg", "demo_spy.cfg"}));
}

}  // namespace
