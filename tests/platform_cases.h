// What the shared platform tests expect of the platform they run on. Each platform's own test
// file gives its answers, beside the tests that only that platform has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CodeMeaning {
  std::int32_t code;
  const char* message;
};

struct PlatformFacts {
  // The codes that no test can make a real call fail with (the others are tested through such
  // a call), with the message each one gets.
  std::vector<CodeMeaning> codes_no_call_gives;
  // The message of an open whose folder does not exist.
  const char* missing_folder_message;
  std::string executable_name;
  std::uint64_t executable_size;
};

const PlatformFacts& ThisPlatform();

// Whether another program could now get at `name` to write it, or to read it.
bool AnotherWriterGetsIn(const std::string& name);
bool AnotherReaderGetsIn(const std::string& name);
