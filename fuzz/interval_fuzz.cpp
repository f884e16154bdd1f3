// Checks properties of the interval argument's conversion, ParseInterval as a whole, on
// arbitrary bytes: a new form of the argument is fuzzed with the rest.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "command_line.h"
#include "errors.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsAllowedByte(char c) {
  return c == ' ' || c == '+' || c == '-' || c == '$' || c == 'x' || c == 'X' ||
         (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool HasHexPrefix(std::string_view text) {
  return !text.empty() &&
         (text[0] == '$' || text[0] == 'x' || text[0] == 'X' ||
          (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')));
}

// Compared as C strings: what() ends at the first NUL, which no real argument holds.
bool SaysOf(const EConvertError& error, std::string_view text, const char* rest) {
  const std::string expected = "'" + std::string(text) + "' " + rest;
  return std::string_view(error.what()) == std::string_view(expected.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::int32_t interval_ms = 0;
  try {
    interval_ms = ParseInterval(std::string(text));
  } catch (const EConvertError& error) {
    // Either no integer at all, or one out of range: then the integer conversion agrees.
    if (SaysOf(error, text, "is not a valid integer value")) {
      try {
        (void)ParseInteger(text);
      } catch (const EConvertError&) {
        return 0;
      }
      std::abort();
    }
    Require(SaysOf(error, text, "is not a valid interval (0 to 2147483 seconds)"));
    const std::int32_t seconds = ParseInteger(text);
    Require(seconds < 0 || seconds > kMaxIntervalSeconds);
    return 0;
  }

  // Accepted: whole seconds in range, read as the integer conversion reads them.
  Require(interval_ms >= 0 && interval_ms % 1000 == 0 && interval_ms / 1000 <= kMaxIntervalSeconds);
  const std::int32_t seconds = ParseInteger(text);
  Require(seconds == interval_ms / 1000);
  for (const char c : text) Require(IsAllowedByte(c));

  std::string_view number = text.substr(text.find_first_not_of(' '));
  if (!HasHexPrefix(number)) {
    // std::from_chars takes a minus sign but no plus sign.
    if (number[0] == '+') number.remove_prefix(1);
    std::int32_t expected = 0;
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), expected);
    Require(error == std::errc() && end == number.data() + number.size());
    Require(seconds == expected);
  }

  Require(ParseInterval(std::to_string(seconds)) == interval_ms);
  return 0;
}
