// Europe/Berlin as the local zone while a BerlinZone lives, and wall times in
// it: the scheduler tests plan across summer and winter time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

class BerlinZone {
 public:
  BerlinZone() {
    const char* old = std::getenv("TZ");
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  ~BerlinZone() {
    if (had_tz_) {
      ::setenv("TZ", old_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  BerlinZone(const BerlinZone&) = delete;
  BerlinZone& operator=(const BerlinZone&) = delete;

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

// Local wall time in Berlin (the C library picks summer or winter time).
inline int64_t berlin(int y, int mon, int d, int h, int mi, int s = 0) {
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
