#pragma once

// Gregorian calendar facts shared by the date checks and date arithmetic of every component.

namespace corvane_core {

constexpr bool is_leap_year(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days in `month` (1..12) of `year`; 0 for a month outside 1..12.
constexpr unsigned days_in_month(unsigned year, unsigned month) {
  switch (month) {
    case 1:
    case 3:
    case 5:
    case 7:
    case 8:
    case 10:
    case 12:
      return 31;
    case 4:
    case 6:
    case 9:
    case 11:
      return 30;
    case 2:
      return is_leap_year(year) ? 29 : 28;
    default:
      return 0;
  }
}

}  // namespace corvane_core
