// Checks the interval argument's conversion, ParseInterval as a whole, on arbitrary bytes, by
// properties that hold whatever forms the argument takes: a new form needs only a seed.
#include <algorithm>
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

// Compared as C strings: what() ends at the first NUL, which no real argument holds.
bool SaysOf(const EConvertError& error, std::string_view text, const char* rest) {
  const std::string expected = "'" + std::string(text) + "' " + rest;
  return std::string_view(error.what()) == std::string_view(expected.c_str());
}

constexpr char kNoInteger[] = "is not a valid integer value";
constexpr char kOutOfRange[] = "is not a valid interval (0 to 2147483 seconds)";

std::optional<std::int32_t> IntegerOf(std::string_view text) {
  try {
    return ParseInteger(text);
  } catch (const EConvertError&) {
    return std::nullopt;
  }
}

// Blanks, an optional sign and decimal digits: read a second way, by the standard library,
// which takes a minus sign but no plus sign.
void RequireDecimalAgrees(std::string_view text) {
  std::string_view number = text.substr(std::min(text.find_first_not_of(' '), text.size()));
  const bool plus = !number.empty() && number[0] == '+';
  if (plus) number.remove_prefix(1);
  const std::string_view digits = number.substr(!plus && !number.empty() && number[0] == '-');
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return;
  std::int32_t expected = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), expected);
  const std::optional<std::int32_t> read = IntegerOf(text);
  if (error == std::errc::result_out_of_range) {
    Require(!read.has_value());
    return;
  }
  Require(error == std::errc() && end == number.data() + number.size());
  Require(read == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RequireDecimalAgrees(text);
  // Whatever else a text may mean, an integer means that many seconds.
  const std::optional<std::int32_t> integer = IntegerOf(text);
  std::int32_t interval_ms = 0;
  try {
    interval_ms = ParseInterval(std::string(text));
  } catch (const EConvertError& error) {
    // Refused, in one of the two reports, quoting the text as given.
    if (SaysOf(error, text, kOutOfRange)) {
      Require(!integer || *integer < 0 || *integer > kMaxIntervalSeconds);
      return 0;
    }
    Require(SaysOf(error, text, kNoInteger) && !integer);
    return 0;
  }

  // Accepted: whole seconds in range, the same as their plain decimal form.
  Require(interval_ms >= 0 && interval_ms % 1000 == 0 && interval_ms / 1000 <= kMaxIntervalSeconds);
  const std::int32_t seconds = interval_ms / 1000;
  Require(!integer || *integer == seconds);
  Require(ParseInterval(std::to_string(seconds)) == interval_ms);
  return 0;
}
