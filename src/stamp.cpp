/*
 * Turns one clock reading into the zero-padded text stamp that names a tick's recordings, and
 * decides from the loop's interval whether stamps show seconds.
 */
#include "stamp.h"

namespace {

// `n` as decimal text, with a leading zero below 10 and never truncated.
std::string TwoDigits(std::uint16_t n) {
  if (n < 10) return std::string{'0', static_cast<char>('0' + n)};
  return std::to_string(n);
}

}  // namespace

std::string MakeStamp(const ClockReading& clock, bool with_seconds) {
  const auto year = static_cast<std::uint16_t>(clock.year - 2000);
  std::string stamp;
  stamp.reserve(24);
  stamp += TwoDigits(year);
  stamp += '_';
  stamp += TwoDigits(clock.month);
  stamp += '_';
  stamp += TwoDigits(clock.day);
  stamp += "__";
  stamp += TwoDigits(clock.hour);
  stamp += '_';
  stamp += TwoDigits(clock.minute);
  if (with_seconds) {
    stamp += '_';
    stamp += TwoDigits(clock.second);
  }
  return stamp;
}

bool StampsCarrySeconds(std::int32_t interval_ms) {
  // For example, 90000 ms leaves 30000, so stamps carry seconds; 120000 ms leaves 0, so they do
  // not.
  return interval_ms % 60000 != 0;
}
