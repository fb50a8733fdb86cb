// The local time zone of a test and wall times in it: the scheduler tests
// plan across summer and winter time in Europe/Berlin, the report and e-mail
// tests set zones of their own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

// The local zone is the one given while a ZoneGuard lives (set() changes
// it); the zone from before comes back when it ends.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    set(tz);
  }
  ~ZoneGuard() {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

  void set(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

class BerlinZone : public ZoneGuard {
 public:
  BerlinZone() : ZoneGuard("Europe/Berlin") {}
};

// Seconds since 1970 of a wall time in the local zone (the C library picks
// summer or winter time).
inline int64_t local_wall_time(int y, int mon, int d, int h, int mi, int s = 0) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t));
}

// A wall time in Berlin, while a BerlinZone lives.
inline int64_t berlin(int y, int mon, int d, int h, int mi, int s = 0) { return local_wall_time(y, mon, d, h, mi, s); }
