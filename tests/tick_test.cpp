/*
 * These tests run RunTick in a temporary folder and read back the script for each tag in kTags.
 * The Stamps helper turns each script into its stamp. One test checks that every tag gets the same
 * stamp, of the length the seconds flag calls for. The other blocks one tag's path with a
 * directory and checks that RunTick raises an in/out error having written exactly the scripts
 * before that tag.
 */
#include "tick.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "errors.h"
#include "expected_errors.h"
#include "script_writer.h"
#include "temp_dir.h"

namespace {

class Tick : public TempDirTest {
 protected:
  // The stamp each script carries, in the order of kTags; "" for a missing one.
  static std::vector<std::string> Stamps() {
    static const std::regex script(
        "alias autorec \"stop; record ([0-9_]+)_([a-z]{3})\"\r\ntry_rec\r\n");
    std::vector<std::string> stamps;
    for (const std::string_view tag : kTags) {
      const std::string name = "demo_" + std::string(tag) + ".cfg";
      std::smatch match;
      // A missing path and a directory in the script's place both read as empty, and empty yields
      // "".
      const std::string content = std::filesystem::is_regular_file(name) ? Read(name) : "";
      // The match must cover the whole file and carry the file's own tag, so extra text or another
      // tag's script also counts as missing.
      const bool whole = std::regex_match(content, match, script) && match[2].str() == tag;
      stamps.push_back(whole ? match[1].str() : "");
    }
    return stamps;
  }
};

TEST_F(Tick, WritesTheNineScriptsWithOneStamp) {
  for (const bool with_seconds : {false, true}) {
    SCOPED_TRACE(with_seconds);
    RunTick(with_seconds);
    const std::vector<std::string> stamps = Stamps();
    EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()).size(), 1u);
    // year_mm_dd__hh_mm is 15 characters this century; the second adds three.
    EXPECT_EQ(stamps.front().size(), with_seconds ? 18u : 15u) << stamps.front();
  }
}

TEST_F(Tick, WritesTheScriptsInTagOrderAndStopsAtTheFirstFailure) {
  for (std::size_t blocked = 0; blocked < std::size(kTags); ++blocked) {
    SCOPED_TRACE(kTags[blocked]);
    for (const std::string_view tag : kTags) {
      // remove_all is used because the previous iteration left a directory at one of these names.
      std::filesystem::remove_all("demo_" + std::string(tag) + ".cfg");
    }
    std::filesystem::create_directory("demo_" + std::string(kTags[blocked]) + ".cfg");
    EXPECT_THAT([] { RunTick(false); }, RaisesInOutError());
    const std::vector<std::string> stamps = Stamps();
    for (std::size_t i = 0; i < std::size(kTags); ++i) {
      // Every script was removed beforehand, so a stamp at index i shows that RunTick wrote it
      // before stopping at the blocked tag.
      EXPECT_EQ(stamps[i].empty(), i >= blocked) << kTags[i];
    }
  }
}

}  // namespace
