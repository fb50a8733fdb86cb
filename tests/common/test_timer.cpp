// Timer wheel with explicit times and an injected clock.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/timer.h"

namespace {

struct Run {
  std::string name;
  TIME_VALUE now;
};
std::vector<Run> g_runs;

void record(void* arg, const TIME_VALUE* now) { g_runs.push_back({static_cast<const char*>(arg), *now}); }

TIME_VALUE g_fake_now;
int fake_clock(TIME_VALUE* now) {
  *now = g_fake_now;
  return 0;
}

class TimerWheel : public ::testing::Test {
 protected:
  void SetUp() override {
    timer_init();
    g_runs.clear();
  }
  void TearDown() override {
    timer_clear_all();
    timer_set_clock(nullptr);
  }
  static std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& r : g_runs) out.push_back(r.name);
    return out;
  }
};

}  // namespace

TEST_F(TimerWheel, DueTimeIsOneIntervalAfterNow) {
  struct Case {
    TIME_VALUE now;
    int32_t interval;
    TIME_VALUE due;
  } cases[] = {
      {{10, 800000}, 1500, {12, 300000}},
      {{10, 0}, 0, {10, 0}},
      {{10, 999000}, 1, {11, 0}},
      {{10, 500000}, 5000, {15, 500000}},
  };
  for (const auto& c : cases) {
    TIMER* t = timer_add(&c.now, record, const_cast<char*>("t"), c.interval, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->due_sec, c.due.sec);
    EXPECT_EQ(t->due_usec, c.due.usec);
    EXPECT_EQ(t->bucket, static_cast<int32_t>((uint32_t(c.due.sec) ^ uint32_t(c.due.usec)) % 67));
  }
}

TEST_F(TimerWheel, RunsOnlyWhatIsDueAndOneShotRecordIsReused) {
  TIME_VALUE start{100, 0};
  TIMER* a = timer_add(&start, record, const_cast<char*>("a"), 1000, 0);
  ASSERT_NE(timer_add(&start, record, const_cast<char*>("b"), 3000, 0), nullptr);

  TIME_VALUE before{100, 999999};
  timer_run(&before);
  EXPECT_TRUE(g_runs.empty());

  TIME_VALUE at_a{101, 0};
  timer_run(&at_a);
  EXPECT_EQ(names(), std::vector<std::string>{"a"});
  EXPECT_EQ(g_runs[0].now.sec, 101);
  timer_run(&at_a);  // a one-shot runs once
  EXPECT_EQ(g_runs.size(), 1u);

  // The ended record is the next one handed out.
  TIMER* c = timer_add(&at_a, record, const_cast<char*>("c"), 10, 0);
  EXPECT_EQ(c, a);

  TIME_VALUE later{200, 0};
  timer_run(&later);
  // Buckets are walked in index order, so timers of different buckets run in
  // bucket order rather than due order.
  ASSERT_EQ(g_runs.size(), 3u);
  EXPECT_EQ((std::set<std::string>{g_runs[1].name, g_runs[2].name}), (std::set<std::string>{"b", "c"}));
}

TEST_F(TimerWheel, EqualDueTimesRunNewestFirst) {
  TIME_VALUE now{50, 250000};
  timer_add(&now, record, const_cast<char*>("first"), 2000, 0);
  timer_add(&now, record, const_cast<char*>("second"), 2000, 0);
  timer_add(&now, record, const_cast<char*>("third"), 2000, 0);
  TIME_VALUE due{52, 250000};
  timer_run(&due);
  EXPECT_EQ(names(), (std::vector<std::string>{"third", "second", "first"}));
}

TEST_F(TimerWheel, PeriodicIsRearmedFromItsDueTime) {
  g_fake_now = {1000, 0};
  timer_set_clock(fake_clock);
  TIMER* t = timer_add(nullptr, record, const_cast<char*>("p"), 5000, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->due_sec, 1005);

  // Run a little late: the next due time is planned from 1005, not from 1005.3.
  g_fake_now = {1005, 300000};
  timer_tick();
  ASSERT_EQ(g_runs.size(), 1u);
  EXPECT_EQ(t->due_sec, 1010);
  EXPECT_EQ(t->due_usec, 0);
  EXPECT_EQ(g_runs[0].now.usec, 300000);

  g_fake_now = {1009, 999000};
  timer_tick();
  EXPECT_EQ(g_runs.size(), 1u);
  g_fake_now = {1010, 0};
  timer_tick();
  EXPECT_EQ(g_runs.size(), 2u);
}

// A periodic timer whose thread was blocked catches up over the following
// passes (possibly several runs per pass) until its due time is ahead.
TEST_F(TimerWheel, BlockedPeriodicTimerCatchesUp) {
  g_fake_now = {2000, 0};
  timer_set_clock(fake_clock);
  TIMER* t = timer_add(nullptr, record, const_cast<char*>("p"), 5000, 1);
  // Due at 2005; the thread comes back at 2017: due times 2005, 2010, 2015
  // have passed and must each run exactly once, 2020 not yet.
  g_fake_now = {2017, 0};
  int passes = 0;
  while (passes < 10 && (t->due_sec < 2017)) {
    timer_tick();
    ++passes;
  }
  EXPECT_EQ(g_runs.size(), 3u);
  EXPECT_EQ(t->due_sec, 2020);
  EXPECT_LE(passes, 3);
  timer_tick();
  EXPECT_EQ(g_runs.size(), 3u);
}

TEST_F(TimerWheel, ManyTimersAllRunWhenDue) {
  TIME_VALUE now{0, 0};
  std::vector<std::string> labels;
  for (int i = 0; i < 200; ++i) labels.push_back(std::to_string(i));
  for (int i = 0; i < 200; ++i) timer_add(&now, record, labels[i].data(), 10 * (i + 1), 0);
  TIME_VALUE mid{1, 0};
  timer_run(&mid);
  EXPECT_EQ(g_runs.size(), 100u);  // intervals 10..1000 ms
  TIME_VALUE end{3, 0};
  timer_run(&end);
  EXPECT_EQ(g_runs.size(), 200u);
}

TEST_F(TimerWheel, ClearAllThenInitGivesAnEmptyUsableWheel) {
  TIME_VALUE now{0, 0};
  timer_add(&now, record, const_cast<char*>("x"), 1, 1);
  timer_add(&now, record, const_cast<char*>("y"), 1, 0);
  TIME_VALUE t1{0, 1000};
  timer_run(&t1);  // y goes to the pool, x stays
  timer_clear_all();
  timer_init();
  g_runs.clear();
  TIME_VALUE far{100, 0};
  timer_run(&far);
  EXPECT_TRUE(g_runs.empty());
  ASSERT_NE(timer_add(&now, record, const_cast<char*>("z"), 5, 0), nullptr);
  timer_run(&far);
  EXPECT_EQ(names(), std::vector<std::string>{"z"});
  EXPECT_EQ(timer_add(&now, nullptr, nullptr, 5, 0), nullptr);
}

TEST(TimerClock, WallAndMonotonicClocksHaveMillisecondResolution) {
  TIME_VALUE wall, mono;
  EXPECT_EQ(timer_now(&wall), 0);
  EXPECT_EQ(timer_clock_now(&mono), 0);
  EXPECT_EQ(wall.usec % 1000, 0);
  EXPECT_EQ(mono.usec % 1000, 0);
  EXPECT_GT(wall.sec, 1600000000);  // a time of day, not an uptime
  EXPECT_GE(mono.usec, 0);
  EXPECT_LE(mono.usec, 999999);
}
