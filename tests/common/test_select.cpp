// Socket watch lists over real socket pairs, including descriptors above 1023.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/select.h"

namespace {

// Both ends of a socket pair; -1 marks an end the test has already closed.
struct Pair {
  int a = -1, b = -1;
};

class WatchLists : public ::testing::Test {
 protected:
  // Every test starts with empty lists; init returns the capacity.
  void SetUp() override { ASSERT_EQ(select_init(), SELECT_CAPACITY); }
  void TearDown() override {
    // The lists are freed before the sockets they watch are closed.
    select_free();
    for (const auto& p : pairs_) {
      ::close(p.a);
      ::close(p.b);
    }
  }
  // Each pair is recorded so TearDown closes it; the caller gets a copy, so setting an end to -1
  // must go through pairs_.back().
  Pair pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    pairs_.push_back({fds[0], fds[1]});
    return pairs_.back();
  }
  // Collects select_next_ready results until it returns -1, keeping their order.
  static std::vector<int> drain_ready() {
    std::vector<int> out;
    for (int s; (s = select_next_ready()) != -1;) out.push_back(s);
    return out;
  }
  std::vector<Pair> pairs_;
};

}  // namespace

TEST_F(WatchLists, ReadyReadSocketsComeBackInListOrder) {
  Pair p1 = pair(), p2 = pair(), p3 = pair();
  for (int s : {p1.a, p2.a, p3.a}) ASSERT_EQ(select_add_fd(s, SELECT_READ), 0);
  // p3 gets data before p1, yet they come back as p1, p3: the list order, not the order of events.
  ASSERT_EQ(::write(p3.b, "x", 1), 1);
  ASSERT_EQ(::write(p1.b, "x", 1), 1);
  EXPECT_EQ(select_wait(1000, SELECT_READ), 2);
  EXPECT_EQ(drain_ready(), (std::vector<int>{p1.a, p3.a}));
  EXPECT_EQ(select_next_ready(), -1);
  // select_get_fd indexes the ready list: 0 is p1.a, 1 is p3.a, and 2 is past its end.
  EXPECT_EQ(select_get_fd(0), p1.a);
  EXPECT_EQ(select_get_fd(1), p3.a);
  EXPECT_EQ(select_get_fd(2), -1);
  EXPECT_EQ(select_is_set(p1.a, SELECT_READ), 1);
  EXPECT_EQ(select_is_set(p2.a, SELECT_READ), 0);
  EXPECT_EQ(select_is_set(p1.a, SELECT_WRITE), 0);
  EXPECT_EQ(select_is_set(-1, SELECT_READ), 0);
  // 7 names no list, so nothing is reported as set.
  EXPECT_EQ(select_is_set(p1.a, 7), 0);
}

TEST_F(WatchLists, WriteListReportsWritableSockets) {
  Pair p = pair();
  ASSERT_EQ(select_add_fd(p.a, SELECT_WRITE), 0);
  // A new socket pair has buffer space, so it is writable at once.
  EXPECT_EQ(select_wait(1000, SELECT_WRITE), 1);
  EXPECT_EQ(select_next_ready(), p.a);
  EXPECT_EQ(select_is_set(p.a, SELECT_WRITE), 1);
}

TEST_F(WatchLists, IdleWaitTimesOutAndEmptyListReturnsAtOnce) {
  Pair p = pair();
  ASSERT_EQ(select_add_fd(p.a, SELECT_READ), 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(select_wait(10, SELECT_READ), 0);
  // The 10 ms wait is checked against 9 ms to allow for clock rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(9));
  EXPECT_EQ(select_next_ready(), -1);
  // The write list is empty, so even an endless timeout returns 0 at once.
  EXPECT_EQ(select_wait(-1, SELECT_WRITE), 0);  // nothing to wait for
}

TEST_F(WatchLists, ClosedPeerCountsAsReadable) {
  Pair p = pair();
  ASSERT_EQ(select_add_fd(p.a, SELECT_READ), 0);
  ::close(p.b);
  // Marked closed so TearDown does not close the number again after the system may have reused it.
  pairs_.back().b = -1;
  EXPECT_EQ(select_wait(1000, SELECT_READ), 1);
  EXPECT_EQ(select_next_ready(), p.a);
}

TEST_F(WatchLists, DeleteMovesTheLastSocketIntoTheHole) {
  Pair a = pair(), b = pair(), c = pair();
  struct Case {
    int removed;
    std::vector<int> order;
  } cases[] = {{b.a, {a.a, c.a}}, {a.a, {c.a, b.a}}, {c.a, {a.a, b.a}}};
  for (const auto& k : cases) {
    // Re-initialising empties the list for each case.
    ASSERT_EQ(select_init(), SELECT_CAPACITY);
    for (int s : {a.a, b.a, c.a}) ASSERT_EQ(select_add_fd(s, SELECT_WRITE), 0);
    select_del_fd(k.removed, SELECT_WRITE);
    // Every remaining socket is writable, so the ready list shows the list order.
    ASSERT_EQ(select_wait(1000, SELECT_WRITE), 2);
    EXPECT_EQ(drain_ready(), k.order);
  }
}

TEST_F(WatchLists, BadArgumentsAreRefusedAndLogged) {
  Pair p = pair();
  EXPECT_EQ(select_add_fd(-1, SELECT_READ), -1);
  EXPECT_EQ(select_add_fd(p.a, 2), -1);
  ASSERT_EQ(select_add_fd(p.a, SELECT_READ), 0);

  testing::internal::CaptureStdout();
  // A descriptor that is not watched is logged as "Bad idx (-1)"; a negative one is ignored
  // without a log line.
  select_del_fd(p.b, SELECT_READ);  // not watched
  select_del_fd(-5, SELECT_READ);   // ignored silently
  // SELECT_CAPACITY is one past the last slot, so it is logged as a bad index.
  EXPECT_EQ(select_get_fd(SELECT_CAPACITY), -1);
  EXPECT_EQ(select_get_fd(-1), -1);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" err  WATCH] Bad idx (-1) in select_del_fd!\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" err  WATCH] Bad ridx (2048) in select_get_fd!\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" err  WATCH] Bad ridx (-1) in select_get_fd!\n"), std::string::npos) << out;
  // The watched socket is still there.
  ASSERT_EQ(::write(p.b, "x", 1), 1);
  EXPECT_EQ(select_wait(1000, SELECT_READ), 1);
}

TEST_F(WatchLists, ListHoldsExactlyItsCapacity) {
  Pair p = pair();
  for (int list : {SELECT_READ, SELECT_WRITE}) {
    ASSERT_EQ(select_init(), SELECT_CAPACITY);
    // The same descriptor fills every slot; only the count matters here.
    for (int i = 0; i < SELECT_CAPACITY; ++i) ASSERT_EQ(select_add_fd(p.a, list), 0) << i;
    testing::internal::CaptureStdout();
    EXPECT_EQ(select_add_fd(p.a, list), -1);
    std::string out = testing::internal::GetCapturedStdout();
    const char* expected =
        list == SELECT_READ ? "Too many read fds in select_add_fd!" : "Too many write fds in select_add_fd!";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    // The watched sockets are undisturbed.
    if (list == SELECT_WRITE) {
      // Every slot of the write list is writable, so the wait reports the full capacity.
      EXPECT_EQ(select_wait(1000, list), SELECT_CAPACITY);
    }
  }
}

// Descriptors above 1023 cannot live in an fd_set; the lists must watch them.
TEST_F(WatchLists, DescriptorsAbove1023AreWatched) {
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t want = 2400;
  // The soft limit is raised to 2400 so numbers above 1100 can be opened; the test is skipped when
  // the hard limit is lower.
  if (lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "hard limit " << lim.rlim_max;
    struct rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  std::vector<Pair> high;
  // Pairs are made until 40 have both ends above 1100; the 1000-pair cap stops an endless loop.
  while (true) {
    Pair p = pair();
    if (p.a > 1100 && p.b > 1100) high.push_back(p);
    if (high.size() == 40) break;
    ASSERT_LT(pairs_.size(), 1000u);
  }
  for (const auto& p : high) ASSERT_EQ(select_add_fd(p.a, SELECT_READ), 0);
  ASSERT_EQ(::write(high[17].b, "x", 1), 1);
  ASSERT_EQ(::write(high[33].b, "x", 1), 1);
  EXPECT_EQ(select_wait(1000, SELECT_READ), 2);
  EXPECT_EQ(drain_ready(), (std::vector<int>{high[17].a, high[33].a}));
  EXPECT_EQ(select_is_set(high[33].a, SELECT_READ), 1);
  // After removing high[17].a, its unread data no longer counts, and only high[33].a is reported.
  select_del_fd(high[17].a, SELECT_READ);
  EXPECT_EQ(select_wait(1000, SELECT_READ), 1);
  EXPECT_EQ(select_next_ready(), high[33].a);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// Data a reader leaves unread is reported again by the next wait.
TEST_F(WatchLists, UnreadDataStaysReady) {
  Pair p = pair();
  ASSERT_EQ(select_add_fd(p.a, SELECT_READ), 0);
  // Two bytes are written and one is read per round, so the second wait still sees one byte; after
  // both are read, the 10 ms wait finds nothing.
  ASSERT_EQ(::write(p.b, "xy", 2), 2);
  char c;
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(select_wait(1000, SELECT_READ), 1) << round;
    ASSERT_EQ(::read(p.a, &c, 1), 1);
  }
  EXPECT_EQ(select_wait(10, SELECT_READ), 0);
}

TEST_F(WatchLists, DescriptorThatIsNotOpenIsRefused) {
  Pair p = pair();
  const int closed = p.a;
  ::close(p.a);
  pairs_.back().a = -1;
  // A descriptor that is not open is refused and never enters the list.
  EXPECT_EQ(select_add_fd(closed, SELECT_READ), -1);
  EXPECT_EQ(select_wait(10, SELECT_READ), 0);  // the list stayed empty
}

// Adds and removals in a random order, with descriptor numbers that share
// their place in the socket index: every wait reports the list as a model
// of it says (every socket is writable, so the ready list is the list).
TEST_F(WatchLists, ReadyListFollowsTheListThroughAddsAndRemovals) {
  struct rlimit lim;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The dup2 targets go up to 100 + 3 + 3 * 4096 = 12391, so the soft limit must be above that.
  const rlim_t want = 4 * 4096 + 200;
  if (lim.rlim_cur < want) {
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want) GTEST_SKIP() << "hard limit " << lim.rlim_max;
    struct rlimit raised = lim;
    raised.rlim_cur = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  Pair p = pair();
  std::vector<int> socks;
  for (int i = 0; i < 40; ++i) socks.push_back(::dup(p.a));
  for (int k = 0; k < 4; ++k)  // same index place as 100 + k
    for (int j = 0; j < 4; ++j) socks.push_back(::dup2(p.a, 100 + j + k * 4096));
  for (int s : socks) ASSERT_GE(s, 0);

  std::vector<int> model;
  // A fixed seed makes the add and remove sequence repeatable; the shift drops the weak low bits
  // of the generator.
  unsigned seed = 14;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 8; };
  for (int step = 0; step < 400; ++step) {
    const int s = socks[next() % socks.size()];
    auto it = std::find(model.begin(), model.end(), s);
    if (it == model.end()) {
      ASSERT_EQ(select_add_fd(s, SELECT_WRITE), 0);
      model.push_back(s);
    } else {
      select_del_fd(s, SELECT_WRITE);
      *it = model.back();
      model.pop_back();
    }
    ASSERT_EQ(select_wait(1000, SELECT_WRITE), static_cast<int>(model.size())) << step;
    // Since every socket is writable, the ready order must equal the model order.
    ASSERT_EQ(drain_ready(), model) << step;
  }
  for (int s : model) select_del_fd(s, SELECT_WRITE);
  for (int s : socks) ::close(s);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}
