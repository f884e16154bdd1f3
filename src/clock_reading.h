// One reading of the local wall clock: what the platform reads and the stamp is made from.
#pragma once

#include <cstdint>

struct ClockReading {
  std::uint16_t year;
  std::uint16_t month;
  std::uint16_t day;
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t millisecond;
};
