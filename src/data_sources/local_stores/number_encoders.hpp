// Date and time numbers: YYYYMMDD and HHMMSSmmm spelled in decimal digits, and the datetime
// number YYYYMMDDHHMMSS. The module functions date_to_number and time_to_number compute the
// first two from date and time objects; the vectorised readers use the same arithmetic on plain
// integers so that their numbers are identical.
#pragma once

#include <cstdint>

namespace local_stores {

inline std::int64_t date_number(std::int64_t year, std::int64_t month, std::int64_t day) {
  return year * 10000 + month * 100 + day;
}

// The integer part is summed exactly, then the microseconds are added as milliseconds with a
// real division, as the module function does.
inline double time_number(std::int64_t hour, std::int64_t minute, std::int64_t second,
                          std::int64_t microsecond) {
  const std::int64_t whole = hour * 10000000 + minute * 100000 + second * 1000;
  return static_cast<double>(whole) + static_cast<double>(microsecond) / 1000.0;
}

// A datetime number YYYYMMDDHHMMSS is the date number times this plus the clock HHMMSS.
constexpr std::int64_t kDatetimeDateFactor = 1000000;

// The date number of a datetime number.
inline std::int64_t date_of_datetime(std::int64_t datetime_number) {
  return datetime_number / kDatetimeDateFactor;
}

// The clock HHMMSS of a datetime number, on its own calendar day.
inline std::int64_t clock_of_datetime(std::uint64_t datetime_number) {
  return static_cast<std::int64_t>(datetime_number % static_cast<std::uint64_t>(kDatetimeDateFactor));
}

// Year, month and day of a count of days since 1970-01-01 in the proleptic Gregorian calendar.
inline void civil_from_days(std::int64_t days, std::int64_t &year, std::int64_t &month,
                            std::int64_t &day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

}  // namespace local_stores
