// The scheduler's time arithmetic in a fixed zone with daylight saving (Europe/Berlin): the due test, the
// hourly and day-of-month planning across DST changes and short months, catching up after missed runs,
// the calendar and the time text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "server/scheduler/qx_srv_scheduler.h"
#include "test_berlin_time.h"

namespace {

class SchedulerPlan : public testing::Test {
  BerlinZone zone_;
};

std::string text(int64_t t) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return buf;
}

SCHEDULER row_of(int32_t type, int32_t hours, int32_t minutes, int32_t days = 0) {
  SCHEDULER row;
  std::memset(&row, 0, sizeof row);
  row.size = sizeof row;
  row.type = type;
  row.hours = hours;
  row.minutes = minutes;
  row.days = days;
  return row;
}

void flag(SCHEDULER* row, int day, int32_t value = 1) {
  // day1 .. day31 and day32 are consecutive 4-byte columns from offset 56.
  std::memcpy(reinterpret_cast<unsigned char*>(row) + 56 + (day - 1) * 4, &value, sizeof value);
}

TEST_F(SchedulerPlan, DayOfMonthAndIntervalRows) {
  struct Case {
    const char* what;
    SCHEDULER row;
    int64_t base;
    int64_t expected;
  };
  SCHEDULER every2 = row_of(DB_DAILY, 3, 30, 2);
  SCHEDULER last_day = row_of(DB_DAILY, 0, 1);
  flag(&last_day, 32);
  SCHEDULER tenth_twentieth = row_of(DB_DAILY, 3, 0);
  flag(&tenth_twentieth, 10);
  flag(&tenth_twentieth, 20);
  SCHEDULER thirty_first = row_of(DB_DAILY, 2, 0);
  flag(&thirty_first, 31);
  SCHEDULER unflagged = row_of(DB_DAILY, 10, 0);
  SCHEDULER flag_two = row_of(DB_DAILY, 8, 0);
  flag(&flag_two, 5, 2);
  flag(&flag_two, 6);
  SCHEDULER two_weeks = row_of(DB_DAILY, 2, 0, 14);
  SCHEDULER daily_0230 = row_of(DB_DAILY, 2, 30, 1);
  SCHEDULER daily_0200 = row_of(DB_DAILY, 2, 0, 1);
  SCHEDULER twentyninth = row_of(DB_DAILY, 1, 0);
  flag(&twentyninth, 29);
  const Case cases[] = {
      {"every 2 days keeps the seconds", every2, berlin(2026, 3, 10, 14, 0, 17), berlin(2026, 3, 12, 3, 30, 17)},
      {"last day of a leap February", last_day, berlin(2028, 1, 31, 0, 1), berlin(2028, 2, 29, 0, 1)},
      {"last day after February", last_day, berlin(2028, 2, 29, 0, 1), berlin(2028, 3, 31, 0, 1)},
      {"last day over the year's end", last_day, berlin(2026, 12, 31, 0, 1), berlin(2027, 1, 31, 0, 1)},
      {"second flagged day of the month", tenth_twentieth, berlin(2026, 1, 10, 3, 0), berlin(2026, 1, 20, 3, 0)},
      {"first flagged day of the next month", tenth_twentieth, berlin(2026, 1, 20, 3, 0), berlin(2026, 2, 10, 3, 0)},
      {"flagged day later on the base's day", tenth_twentieth, berlin(2026, 1, 10, 1, 0), berlin(2026, 1, 10, 3, 0)},
      {"months without the 31st are skipped", thirty_first, berlin(2026, 3, 31, 2, 0), berlin(2026, 5, 31, 2, 0)},
      {"no 31st until March", thirty_first, berlin(2026, 1, 31, 2, 0), berlin(2026, 3, 31, 2, 0)},
      {"the 29th skips a common February", twentyninth, berlin(2026, 1, 29, 1, 0), berlin(2026, 3, 29, 1, 0)},
      {"no flag keeps the base's day", unflagged, berlin(2026, 1, 31, 10, 0), berlin(2026, 3, 31, 10, 0)},
      {"a flag of 2 does not count", flag_two, berlin(2026, 1, 1, 8, 0), berlin(2026, 1, 6, 8, 0)},
      {"summer into a winter day", two_weeks, berlin(2026, 10, 20, 2, 0), berlin(2026, 11, 3, 2, 0)},
      {"winter into a summer day", two_weeks, berlin(2026, 3, 20, 2, 0), berlin(2026, 4, 3, 2, 0)},
      {"the night clocks go back", daily_0200, berlin(2026, 10, 24, 2, 0), berlin(2026, 10, 25, 2, 0)},
      {"the night after clocks went back", daily_0200, berlin(2026, 10, 25, 2, 0), berlin(2026, 10, 26, 2, 0)},
  };
  for (const Case& c : cases) {
    const int64_t next = qx_srv_scheduler_daily_next(c.row, c.base);
    EXPECT_EQ(next, c.expected) << c.what << ": got " << text(next) << ", expected " << text(c.expected);
  }

  // 02:30 does not exist on the spring-forward day: the run comes at 03:30 summer time, once.
  const int64_t spring = qx_srv_scheduler_daily_next(daily_0230, berlin(2026, 3, 28, 2, 30));
  EXPECT_EQ(text(spring), "2026-03-29 03:30:00 CEST");
  EXPECT_EQ(text(qx_srv_scheduler_daily_next(daily_0230, spring)), "2026-03-30 02:30:00 CEST");
}

TEST_F(SchedulerPlan, HourlyIsAPlainSumAcrossDaylightSaving) {
  const SCHEDULER row = row_of(DB_HOURLY, 2, 15);
  const int64_t before_fall = berlin(2026, 10, 25, 1, 30);
  EXPECT_EQ(qx_srv_scheduler_hourly_next(row, before_fall), before_fall + 2 * 3600 + 15 * 60);
  const int64_t before_spring = berlin(2026, 3, 29, 1, 30);
  EXPECT_EQ(qx_srv_scheduler_hourly_next(row, before_spring), before_spring + 2 * 3600 + 15 * 60);
  // No interval: the base itself, so the row is due at every pass.
  EXPECT_EQ(qx_srv_scheduler_hourly_next(row_of(DB_HOURLY, 0, 0), before_fall), before_fall);
  EXPECT_EQ(qx_srv_scheduler_hourly_next(row_of(DB_HOURLY, -3, 0), before_fall), before_fall);
}

TEST_F(SchedulerPlan, LateAndMissedRunsKeepTheirPhase) {
  const int64_t due = berlin(2026, 6, 1, 12, 0);
  const SCHEDULER hourly = row_of(DB_HOURLY, 1, 0);
  // Run 4 s late: planned from the due time.
  EXPECT_EQ(qx_srv_scheduler_next_after(hourly, due, due + 4), due + 3600);
  // Server down for 3.5 h: one catch-up run, then the next hour of the old phase.
  EXPECT_EQ(qx_srv_scheduler_next_after(hourly, due, due + 3 * 3600 + 1800), due + 4 * 3600);
  // No interval: due again at the next pass.
  EXPECT_EQ(qx_srv_scheduler_next_after(row_of(DB_HOURLY, 0, 0), due, due + 7), due + 7);

  // A daily run due at 23:59:59 that ran after midnight is planned for the next day's 23:59:59, not
  // for the day after.
  const SCHEDULER late_night = row_of(DB_DAILY, 23, 59, 1);
  const int64_t night = berlin(2026, 6, 1, 23, 59, 59);
  EXPECT_EQ(qx_srv_scheduler_next_after(late_night, night, night + 5), berlin(2026, 6, 2, 23, 59, 59));

  // Ten days down: the next 03:00 after now.
  const SCHEDULER daily = row_of(DB_DAILY, 3, 0, 1);
  EXPECT_EQ(qx_srv_scheduler_next_after(daily, berlin(2026, 6, 1, 3, 0), berlin(2026, 6, 11, 12, 0)),
            berlin(2026, 6, 12, 3, 0));

  // The month's last-day run missed (server down on 31 January): it runs once, late, and February's
  // run stays planned.
  SCHEDULER last_day = row_of(DB_DAILY, 0, 1);
  flag(&last_day, 32);
  EXPECT_EQ(qx_srv_scheduler_next_after(last_day, berlin(2026, 1, 31, 0, 1), berlin(2026, 2, 2, 9, 0)),
            berlin(2026, 2, 28, 0, 1));
}

TEST_F(SchedulerPlan, DueTest) {
  const int64_t now = berlin(2026, 6, 1, 12, 0);
  EXPECT_EQ(qx_srv_scheduler_is_due(0, 0, 0, now), 1);  // first_run 0: at once
  EXPECT_EQ(qx_srv_scheduler_is_due(0, static_cast<int32_t>(now), 0, now), 1);
  EXPECT_EQ(qx_srv_scheduler_is_due(0, static_cast<int32_t>(now + 1), 0, now), 0);
  // Once planned, next_run counts and first_run no longer does.
  EXPECT_EQ(qx_srv_scheduler_is_due(1, 0, static_cast<int32_t>(now + 60), now), 0);
  EXPECT_EQ(qx_srv_scheduler_is_due(1, static_cast<int32_t>(now + 60), static_cast<int32_t>(now - 1), now), 1);
}

TEST_F(SchedulerPlan, CalendarAndTimeText) {
  EXPECT_EQ(qx_srv_scheduler_days_in_month(2, 128), 29);  // 2028
  EXPECT_EQ(qx_srv_scheduler_days_in_month(2, 200), 28);  // 2100
  EXPECT_EQ(qx_srv_scheduler_days_in_month(2, 100), 29);  // 2000
  EXPECT_EQ(qx_srv_scheduler_days_in_month(2, 126), 28);
  EXPECT_EQ(qx_srv_scheduler_days_in_month(4, 126), 30);
  EXPECT_EQ(qx_srv_scheduler_days_in_month(12, 126), 31);
  EXPECT_EQ(qx_srv_scheduler_days_in_month(0, 126), 0);
  EXPECT_EQ(qx_srv_scheduler_days_in_month(13, 126), 0);

  char buf[64];
  qx_srv_scheduler_time_text(berlin(2026, 1, 5, 1, 0), buf, sizeof buf);
  EXPECT_STREQ(buf, "Mon Jan  5 01:00:00 2026");
  qx_srv_scheduler_time_text(berlin(2026, 11, 20, 13, 7, 9), buf, sizeof buf);
  EXPECT_STREQ(buf, "Fri Nov 20 13:07:09 2026");
}

}  // namespace
