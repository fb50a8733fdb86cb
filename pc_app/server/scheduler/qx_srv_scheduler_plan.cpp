// The scheduler's time arithmetic: the due test, the next run of hourly and day-of-month rows, the calendar
// and the time text. Pure functions of their arguments and the process time zone.
#include <climits>
#include <cstdio>
#include <ctime>

#include "server/scheduler/qx_srv_scheduler.h"

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;
// A pass that finds a row far behind steps its plan forward at most this often, then plans from now.
constexpr int CATCH_UP_STEPS_MAX = 100000;
// Every flagged day 1..31 occurs within this many months of any date.
constexpr int MONTH_SEARCH_MAX = 48;
// `days` beyond a century is taken as a century (keeps the day of month inside int).
constexpr int32_t DAYS_MAX = 36600;

int64_t clamp_i32(int64_t t) {
  if (t > INT32_MAX) return INT32_MAX;
  if (t < INT32_MIN) return INT32_MIN;
  return t;
}

bool local_tm(int64_t t, std::tm* out) {
  const std::time_t tt = static_cast<std::time_t>(t);
  return ::localtime_r(&tt, out) != nullptr;
}

// The local time of the broken-down fields, letting the C library decide whether daylight saving applies
// at that wall time.
int64_t local_mktime(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year;
  t.tm_mon = mon;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

// Day flags of a row: day1..day31 flagged when exactly 1.
bool day_flagged(const SCHEDULER& row, int day) {
  const int32_t flags[31] = {row.day1,  row.day2,  row.day3,  row.day4,  row.day5,  row.day6,  row.day7,  row.day8,
                             row.day9,  row.day10, row.day11, row.day12, row.day13, row.day14, row.day15, row.day16,
                             row.day17, row.day18, row.day19, row.day20, row.day21, row.day22, row.day23, row.day24,
                             row.day25, row.day26, row.day27, row.day28, row.day29, row.day30, row.day31};
  return day >= 1 && day <= 31 && flags[day - 1] == 1;
}

}  // namespace

int qx_srv_scheduler_is_leap_year(int year) {
  const int y = year + 1900;
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0 ? 1 : 0;
}

int qx_srv_scheduler_days_in_month(int month, int year) {
  static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && qx_srv_scheduler_is_leap_year(year)) return 29;
  return DAYS[month - 1];
}

void qx_srv_scheduler_time_text(int64_t time, char* out, size_t out_size) {
  static const char* const WDAY[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const MON[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (out == nullptr || out_size == 0) return;
  std::tm t{};
  if (!local_tm(time, &t) || t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mon < 0 || t.tm_mon > 11) {
    std::snprintf(out, out_size, "%lld", static_cast<long long>(time));
    return;
  }
  std::snprintf(out, out_size, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", WDAY[t.tm_wday], MON[t.tm_mon], t.tm_mday, t.tm_hour,
                t.tm_min, t.tm_sec, t.tm_year + 1900);
}

int qx_srv_scheduler_is_due(int32_t ran, int32_t first_run, int32_t next_run, int64_t now) {
  const int32_t reference = ran != 0 ? next_run : first_run;
  // A signed 32-bit difference, as the stored times are 32 bits.
  const int32_t diff = static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(reference));
  return diff >= 0 ? 1 : 0;
}

int64_t qx_srv_scheduler_hourly_next(const SCHEDULER& row, int64_t base) {
  const int64_t interval = static_cast<int64_t>(row.hours) * 3600 + static_cast<int64_t>(row.minutes) * 60;
  if (interval <= 0) return base;
  return clamp_i32(base + interval);
}

int64_t qx_srv_scheduler_daily_next(const SCHEDULER& row, int64_t base) {
  std::tm b{};
  if (!local_tm(base, &b)) return clamp_i32(base + SECONDS_PER_DAY);
  if (row.days > 0) {
    const int32_t days = row.days > DAYS_MAX ? DAYS_MAX : row.days;
    const int64_t next = local_mktime(b.tm_year, b.tm_mon, b.tm_mday + days, row.hours, row.minutes, b.tm_sec);
    return clamp_i32(next > base ? next : base + static_cast<int64_t>(days) * SECONDS_PER_DAY);
  }
  bool any_flag = row.day32 != 0;
  for (int d = 1; d <= 31 && !any_flag; ++d) any_flag = day_flagged(row, d);
  // Without a flag the day of base is the one day of each month.
  const int kept_day = b.tm_mday;
  int year = b.tm_year;
  int mon = b.tm_mon;  // 0-based
  for (int step = 0; step < MONTH_SEARCH_MAX; ++step) {
    const int dim = qx_srv_scheduler_days_in_month(mon + 1, year);
    for (int d = 1; d <= dim; ++d) {
      const bool flagged = any_flag ? day_flagged(row, d) || (row.day32 != 0 && d == dim) : d == kept_day;
      if (!flagged) continue;
      const int64_t candidate = local_mktime(year, mon, d, row.hours, row.minutes, b.tm_sec);
      if (candidate > base) return clamp_i32(candidate);
    }
    if (++mon == 12) {
      mon = 0;
      ++year;
    }
  }
  return clamp_i32(base + SECONDS_PER_DAY);
}

int64_t qx_srv_scheduler_next_after(const SCHEDULER& row, int64_t base, int64_t now) {
  if (row.type == DB_HOURLY) {
    const int64_t interval = static_cast<int64_t>(row.hours) * 3600 + static_cast<int64_t>(row.minutes) * 60;
    if (interval <= 0) return clamp_i32(now);
    int64_t next = base + interval;
    if (next <= now) next += ((now - next) / interval + 1) * interval;
    return clamp_i32(next);
  }
  if (row.type != DB_DAILY) return base;
  int64_t next = qx_srv_scheduler_daily_next(row, base);
  for (int step = 0; next <= now && step < CATCH_UP_STEPS_MAX; ++step) {
    const int64_t later = qx_srv_scheduler_daily_next(row, next);
    if (later <= next) break;
    next = later;
  }
  return next > now ? next : qx_srv_scheduler_daily_next(row, now);
}
