// The demo stamp: the date-and-time text that names the recordings of one tick.
#pragma once

#include <cstdint>
#include <string>

#include "clock_reading.h"

// year-2000_month_day__hour_minute, and _second when `with_seconds` is set. The year field is
// unsigned 16-bit arithmetic, so a clock before 2000 gives 65535 and down.
std::string MakeStamp(const ClockReading& clock, bool with_seconds);

// Stamps carry the second unless the interval is a whole number of minutes (zero included).
bool StampsCarrySeconds(std::int32_t interval_ms);
