// LIST, HASH_MAP and MS_TIMEOUT.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/hashmap.h"
#include "common/list.h"
#include "common/ms_timeout.h"
#include "common/platform/libwrap.h"

namespace {

// Values are the addresses of these letters, so contents read back as text.
char letters[] = "abcdefghijklmnopqrstuvwxyz";
// L maps a letter to the address of its cell in letters, so L('c') is &letters[2]; the list stores
// that pointer and contents() reads 'c' back through it. Only lowercase letters fall inside the
// array.
void* L(char c) { return &letters[c - 'a']; }

// The list's contents as letters, checked against its links in both directions.
std::string contents(LIST* list) {
  // contents walks head to tail, checking that each node's prev is the node visited just before.
  // It then walks tail to head to rebuild the text. A broken link in either direction, or a count
  // mismatch, fails the test, but the forward reading is still returned.
  std::string fwd, back;
  // n counts the nodes actually linked, so list->count is compared with the real chain length and
  // not with itself.
  int32_t n = 0;
  const LIST_NODE* prev = nullptr;
  for (LIST_NODE* node = list->head; node; node = node->next, ++n) {
    EXPECT_EQ(node->prev, prev);
    prev = node;
    fwd += *static_cast<char*>(node->data);
  }
  EXPECT_EQ(list->tail, prev);
  EXPECT_EQ(list->count, n);
  // Inserting each letter at the front of back restores forward order, so fwd equals back only
  // when the next and prev chains hold the same nodes in the same order.
  for (LIST_NODE* node = list->tail; node; node = node->prev)
    back.insert(back.begin(), *static_cast<char*>(node->data));
  EXPECT_EQ(fwd, back);
  return fwd;
}

// The unique_ptr deleter calls list_free, so each test's list is released even when an ASSERT
// leaves the test early.
struct ListDeleter {
  void operator()(LIST* l) const { list_free(l); }
};
using ListPtr = std::unique_ptr<LIST, ListDeleter>;

ListPtr make_list(const std::string& items) {
  ListPtr list(list_new());
  // Every append must return 0; make_list("abc") yields a list that reads "abc".
  for (char c : items) EXPECT_EQ(list_append(list.get(), L(c)), 0);
  return list;
}

}  // namespace

// The index names the node the new item follows: on "ab", index 0 gives "axb" and index 1
// (count-1) appends. An index equal to count, or a negative one, returns 1 and leaves the list
// unchanged. On an empty list only index 0 is accepted.
TEST(List, InsertPlacesAfterTheIndex) {
  struct Case {
    std::string before;
    int32_t index;
    int result;
    std::string after;
  } cases[] = {
      {"", 1, 1, ""},  // an empty list takes only index 0
      {"", -1, 1, ""},
      {"", 0, 0, "x"},
      {"ab", 0, 0, "axb"},  // after the node at 0
      {"ab", 1, 0, "abx"},  // index count-1 appends
      {"ab", 2, 1, "ab"},
      {"abcdef", 4, 0, "abcdexf"},  // reached from the tail
      {"abcdef", 1, 0, "abxcdef"},  // reached from the head
  };
  for (const auto& c : cases) {
    ListPtr list = make_list(c.before);
    // The streamed text names the starting contents and the index, so a failing row of the table
    // can be identified.
    EXPECT_EQ(list_insert_at(list.get(), c.index, L('x')), c.result) << c.before << " @" << c.index;
    EXPECT_EQ(contents(list.get()), c.after) << c.before << " @" << c.index;
  }
}

TEST(List, RemoveRelinksNeighboursAndEnds) {
  struct Case {
    std::string before;
    int32_t index;
    int result;
    std::string after;
  } cases[] = {
      {"a", 0, 0, ""},      {"abc", 0, 0, "bc"},   {"abc", 1, 0, "ac"}, {"abc", 2, 0, "ab"},
      {"abc", 3, 1, "abc"}, {"abc", -1, 1, "abc"}, {"", 0, 1, ""},
  };
  for (const auto& c : cases) {
    ListPtr list = make_list(c.before);
    // list_remove_at returns 0 and unlinks the node at index. It returns 1 for any index outside
    // 0..count-1, which includes every index on an empty list.
    EXPECT_EQ(list_remove_at(list.get(), c.index), c.result) << c.before << " @" << c.index;
    EXPECT_EQ(contents(list.get()), c.after) << c.before << " @" << c.index;
  }
  // After removing the tail, an append goes behind the new tail.
  ListPtr list = make_list("abc");
  // Removing the last node must move tail back to "b". Otherwise the append that follows would
  // link behind the freed node, and contents() would report a broken chain.
  ASSERT_EQ(list_remove_at(list.get(), 2), 0);
  ASSERT_EQ(list_append(list.get(), L('d')), 0);
  EXPECT_EQ(contents(list.get()), "abd");
}

TEST(List, GetFrontPopAndNullList) {
  ListPtr list = make_list("abcde");
  // data is preset to a non-null letter, so the check after the out-of-range get proves that
  // list_get writes nullptr when it fails.
  void* data = L('z');
  for (int32_t i = 0; i < 5; ++i) {
    ASSERT_EQ(list_get(list.get(), i, &data), 0);
    EXPECT_EQ(data, L(static_cast<char>('a' + i)));
  }
  // Index 5 is one past the last of five nodes, so list_get returns 1.
  EXPECT_EQ(list_get(list.get(), 5, &data), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(list_front(list.get(), &data), 0);
  EXPECT_EQ(data, L('a'));
  EXPECT_EQ(list_pop_front(list.get()), 0);
  EXPECT_EQ(contents(list.get()), "bcde");
  // After list_clear, contents() verifies a null head, a null tail and a count of 0.
  EXPECT_EQ(list_clear(list.get()), 0);
  EXPECT_EQ(contents(list.get()), "");
  // On an empty list, list_front and list_pop_front both return 1.
  EXPECT_EQ(list_front(list.get(), &data), 1);
  EXPECT_EQ(list_pop_front(list.get()), 1);

  data = L('z');
  // With a null list, list_count returns -1 and the other calls return 1. list_get still writes
  // nullptr to its output, and list_free only has to return.
  EXPECT_EQ(list_count(nullptr), -1);
  EXPECT_EQ(list_get(nullptr, 0, &data), 1);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(list_insert_at(nullptr, 0, L('a')), 1);
  EXPECT_EQ(list_append(nullptr, L('a')), 1);
  EXPECT_EQ(list_remove_at(nullptr, 0), 1);
  EXPECT_EQ(list_clear(nullptr), 1);
  list_free(nullptr);
}

namespace {

struct MapDeleter {
  void operator()(HASH_MAP* m) const { hashmap_free(m); }
};
using MapPtr = std::unique_ptr<HASH_MAP, MapDeleter>;

// V turns an integer into a pointer value to store, so stored values are distinct without
// allocating anything.
void* V(intptr_t v) { return reinterpret_cast<void*>(v); }

// Every key in use, checked for duplicates.
std::map<int32_t, void*> entries(const HASH_MAP* map) {
  // entries scans the slot array directly. A slot not marked in use must hold key 0 and a null
  // value, so a remove that leaves stale data fails. Used slots go into a std::map, and an emplace
  // that returns false means a key is stored twice.
  std::map<int32_t, void*> out;
  int32_t used = 0;
  for (int32_t i = 0; i < map->capacity; ++i) {
    const HASH_MAP_SLOT& s = map->slots[i];
    if (s.in_use != HASH_MAP_SLOT_IN_USE) {
      EXPECT_EQ(s.key, 0);
      EXPECT_EQ(s.value, nullptr);
      continue;
    }
    ++used;
    EXPECT_TRUE(out.emplace(s.key, s.value).second) << "key " << s.key << " held twice";
  }
  // The number of used slots must equal the map's own count.
  EXPECT_EQ(used, map->count);
  return out;
}

// Keys whose hash lands in the same slot of a 32-slot map as key 1.
std::vector<int32_t> colliding_keys(size_t n) {
  std::vector<int32_t> keys;
  // The home slot is where a put into an empty map lands.
  auto home = [&](int32_t key) {
    MapPtr m(hashmap_new());
    EXPECT_EQ(hashmap_put(m.get(), key, V(1)), 0);
    for (int32_t i = 0; i < m->capacity; ++i)
      if (m->slots[i].in_use == HASH_MAP_SLOT_IN_USE) return i;
    return -1;
  };
  // target is key 1's home slot. Scanning upward from 1 collects keys with the same home, so
  // keys[0] is always 1. Each candidate builds and frees a map of its own.
  int32_t target = home(1);
  for (int32_t k = 1; keys.size() < n; ++k)
    if (home(k) == target) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(HashMap, PutReplacesGetAndKeyZero) {
  MapPtr map(hashmap_new());
  ASSERT_NE(map, nullptr);
  // A new map starts with 32 slots.
  EXPECT_EQ(map->capacity, 32);
  EXPECT_EQ(hashmap_put(map.get(), 7, V(1)), HASHMAP_OK);
  // A second put of key 7 replaces the value, so the count stays 1 and the get returns V(2).
  EXPECT_EQ(hashmap_put(map.get(), 7, V(2)), HASHMAP_OK);
  EXPECT_EQ(hashmap_count(map.get()), 1);
  void* v = nullptr;
  EXPECT_EQ(hashmap_get(map.get(), 7, &v), HASHMAP_OK);
  EXPECT_EQ(v, V(2));

  // Key 0 is an ordinary key even though free slots also hold key 0. A get before any put returns
  // HASHMAP_MISSING and writes nullptr. INT32_MIN covers the most negative key.
  EXPECT_EQ(hashmap_get(map.get(), 0, &v), HASHMAP_MISSING);
  EXPECT_EQ(v, nullptr);
  EXPECT_EQ(hashmap_put(map.get(), 0, V(3)), HASHMAP_OK);
  EXPECT_EQ(hashmap_put(map.get(), INT32_MIN, V(4)), HASHMAP_OK);
  EXPECT_EQ(hashmap_get(map.get(), 0, &v), HASHMAP_OK);
  EXPECT_EQ(v, V(3));
  EXPECT_EQ(hashmap_get(map.get(), INT32_MIN, &v), HASHMAP_OK);
  EXPECT_EQ(v, V(4));
  EXPECT_EQ(hashmap_remove(map.get(), 0), HASHMAP_OK);
  EXPECT_EQ(hashmap_remove(map.get(), 0), HASHMAP_MISSING);
  // After key 0 is removed, keys 7 and INT32_MIN remain, so the count is 2.
  EXPECT_EQ(hashmap_count(map.get()), 2);

  // With a null map, count is 0, get and remove return HASHMAP_MISSING, and put returns
  // HASHMAP_OMEM.
  EXPECT_EQ(hashmap_count(nullptr), 0);
  EXPECT_EQ(hashmap_get(nullptr, 1, &v), HASHMAP_MISSING);
  EXPECT_EQ(hashmap_remove(nullptr, 1), HASHMAP_MISSING);
  EXPECT_EQ(hashmap_put(nullptr, 1, V(1)), HASHMAP_OMEM);
  hashmap_free(nullptr);
}

TEST(HashMap, GrowsFrom32To64AtThe33rdKey) {
  MapPtr map(hashmap_new());
  // The keys 0, 1000, …, 31000 occupy all 32 slots, and the map does not grow while it holds
  // exactly that many.
  for (int32_t k = 0; k < 32; ++k) ASSERT_EQ(hashmap_put(map.get(), k * 1000, V(k + 1)), HASHMAP_OK);
  EXPECT_EQ(map->capacity, 32);  // full, not yet grown
  EXPECT_EQ(hashmap_count(map.get()), 32);
  // Replacing a key of a full map does not grow it.
  EXPECT_EQ(hashmap_put(map.get(), 0, V(1)), HASHMAP_OK);
  EXPECT_EQ(map->capacity, 32);
  // The 33rd distinct key finds no free slot, so this put doubles the capacity to 64 and then
  // stores the key.
  ASSERT_EQ(hashmap_put(map.get(), 32 * 1000, V(33)), HASHMAP_OK);
  EXPECT_EQ(map->capacity, 64);
  EXPECT_EQ(hashmap_count(map.get()), 33);
  // Every key stored before growth must still be found with its own value once the table has been
  // rebuilt.
  for (int32_t k = 0; k <= 32; ++k) {
    void* v = nullptr;
    EXPECT_EQ(hashmap_get(map.get(), k * 1000, &v), HASHMAP_OK) << k;
    EXPECT_EQ(v, V(k + 1));
  }
  EXPECT_EQ(entries(map.get()).size(), 33u);
}

TEST(HashMap, RemoveInsideAProbeChainKeepsLaterKeysAndPutNeverDuplicates) {
  // These three keys share key 1's home slot in a 32-slot map, so the puts place them along one
  // probe chain.
  std::vector<int32_t> keys = colliding_keys(3);
  MapPtr map(hashmap_new());
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_EQ(hashmap_put(map.get(), keys[i], V(i + 1)), HASHMAP_OK);
  // Remove the first of the chain: the others are still found.
  ASSERT_EQ(hashmap_remove(map.get(), keys[0]), HASHMAP_OK);
  void* v = nullptr;
  EXPECT_EQ(hashmap_get(map.get(), keys[1], &v), HASHMAP_OK);
  EXPECT_EQ(v, V(2));
  EXPECT_EQ(hashmap_get(map.get(), keys[2], &v), HASHMAP_OK);
  EXPECT_EQ(v, V(3));
  // A put of a key stored beyond the freed slot replaces it in place.
  ASSERT_EQ(hashmap_put(map.get(), keys[2], V(30)), HASHMAP_OK);
  EXPECT_EQ(hashmap_count(map.get()), 2);
  auto all = entries(map.get());
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[keys[2]], V(30));
  // Removing it leaves no older copy behind.
  ASSERT_EQ(hashmap_remove(map.get(), keys[2]), HASHMAP_OK);
  EXPECT_EQ(hashmap_get(map.get(), keys[2], &v), HASHMAP_MISSING);
  EXPECT_EQ(hashmap_count(map.get()), 1);
}

// Random puts, gets and removes over a small key range (long probe chains,
// growth, removals before growth) against std::map.
TEST(HashMap, MatchesAModelUnderRandomOperations) {
  // The fixed seed makes the operation sequence the same on every run.
  std::mt19937 rng(12345);
  MapPtr map(hashmap_new());
  std::map<int32_t, void*> model;
  for (int step = 0; step < 20000; ++step) {
    // Keys range over -20..129, and 150 keys in a map that starts at 32 slots force both growth
    // and long probe chains.
    int32_t key = static_cast<int32_t>(rng() % 150) - 20;
    // Operations 0–4 are puts (50%), 5–7 are removes (30%) and 8–9 are gets (20%).
    int op = static_cast<int>(rng() % 10);
    if (op < 5) {
      // step+1 is unique and nonzero, so each put's value identifies that put.
      void* value = V(step + 1);
      ASSERT_EQ(hashmap_put(map.get(), key, value), HASHMAP_OK);
      model[key] = value;
    } else if (op < 8) {
      // std::map::erase returns 1 or 0, which selects whether HASHMAP_OK or HASHMAP_MISSING is
      // expected.
      ASSERT_EQ(hashmap_remove(map.get(), key), model.erase(key) ? HASHMAP_OK : HASHMAP_MISSING);
    } else {
      // v is preset to a value that no put ever stores, so a miss must actively write nullptr to
      // pass.
      void* v = V(-1);
      auto it = model.find(key);
      ASSERT_EQ(hashmap_get(map.get(), key, &v), it == model.end() ? HASHMAP_MISSING : HASHMAP_OK);
      ASSERT_EQ(v, it == model.end() ? nullptr : it->second);
    }
    ASSERT_EQ(hashmap_count(map.get()), static_cast<int32_t>(model.size()));
    // The count is compared on every step; the full slot scan runs only every 1000 steps, to keep
    // the test fast.
    if (step % 1000 == 0) {
      ASSERT_EQ(entries(map.get()), model);
    }
  }
  EXPECT_EQ(entries(map.get()), model);
}

TEST(HashMap, ForeachVisitsInSlotOrderAndStops) {
  MapPtr map(hashmap_new());
  int calls = 0;
  // The visitor receives the user pointer and one stored value; returning 0 lets the walk
  // continue.
  auto count_visit = [](void* user, void*) -> int {
    ++*static_cast<int*>(user);
    return 0;
  };
  // On an empty map or a null map, foreach returns HASHMAP_MISSING without calling the visitor.
  EXPECT_EQ(hashmap_foreach(map.get(), count_visit, &calls), HASHMAP_MISSING);
  EXPECT_EQ(hashmap_foreach(nullptr, count_visit, &calls), HASHMAP_MISSING);
  EXPECT_EQ(calls, 0);

  for (int32_t k = 1; k <= 5; ++k) ASSERT_EQ(hashmap_put(map.get(), k, V(k)), 0);
  // With five entries, foreach returns 0 after calling the visitor once per entry.
  EXPECT_EQ(hashmap_foreach(map.get(), count_visit, &calls), 0);
  EXPECT_EQ(calls, 5);

  // The visitor answers 5 on the second value: the walk stops there.
  struct Seen {
    std::vector<void*> values;
  } seen;
  auto stop_second = [](void* user, void* value) -> int {
    auto* s = static_cast<Seen*>(user);
    s->values.push_back(value);
    // A nonzero return stops the walk, and foreach returns that same value (5 here).
    return s->values.size() == 2 ? 5 : 0;
  };
  EXPECT_EQ(hashmap_foreach(map.get(), stop_second, &seen), 5);
  ASSERT_EQ(seen.values.size(), 2u);
  std::vector<void*> slot_order;
  // The expected visiting order comes from scanning the used slots from index 0 upward.
  for (int32_t i = 0; i < map->capacity; ++i)
    if (map->slots[i].in_use == HASH_MAP_SLOT_IN_USE) slot_order.push_back(map->slots[i].value);
  EXPECT_EQ(seen.values[0], slot_order[0]);
  EXPECT_EQ(seen.values[1], slot_order[1]);
}

// TearDown undoes any frozen or shifted clock, so later tests read the real tick again.
class MsTimeout : public ::testing::Test {
 protected:
  void TearDown() override {
    libwrap_ms_tick_test_release();
    libwrap_ms_tick_test_shift(0);
  }
};

TEST_F(MsTimeout, ExpiresExactlyAtItsDurationAlsoAcrossTheWrap) {
  // For the second start, 0xFFFFFFFF-5000 plus 10000 wraps to 4999. In 32-bit arithmetic, 4999 -
  // (0xFFFFFFFF-5000) is still 10000, and the expiry checks below pass only if elapsed time is
  // measured that way.
  for (uint32_t start : {1000u, 0xFFFFFFFFu - 5000u}) {
    libwrap_ms_tick_test_freeze(start);
    MS_TIMEOUT t{};
    // timeout_set returns its argument and records the current tick as start.
    EXPECT_EQ(timeout_set(&t, 10000), &t);
    EXPECT_EQ(t.start, start);
    libwrap_ms_tick_test_freeze(start + 9999);  // wraps for the second start
    EXPECT_EQ(timeout_expired(&t), 0) << start;
    libwrap_ms_tick_test_freeze(start + 10000);
    // Expiry happens when elapsed time reaches the duration: 9999 ms is not expired, 10000 ms is.
    EXPECT_EQ(timeout_expired(&t), 1) << start;
    // A restart keeps the duration.
    EXPECT_EQ(timeout_start(&t), start + 10000);
    EXPECT_EQ(timeout_expired(&t), 0);
    EXPECT_EQ(t.duration, 10000u);
  }
}

TEST_F(MsTimeout, ZeroedOrNullNeverExpires) {
  libwrap_ms_tick_test_freeze(0x7FFFFFFF);
  MS_TIMEOUT t{};
  // A zero-initialised timeout does not count as expired, and a null pointer also gives 0.
  EXPECT_EQ(timeout_expired(&t), 0);
  EXPECT_EQ(timeout_expired(nullptr), 0);
  // Duration 0 expires at once once active.
  timeout_set(&t, 0);
  EXPECT_EQ(timeout_expired(&t), 1);
}
