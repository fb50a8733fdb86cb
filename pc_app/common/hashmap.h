// HASH_MAP: open-addressing map from a 32-bit integer key (any value, 0
// included) to an untyped pointer, with linear probing. It starts with 32
// slots and doubles only when every slot is in use. The map never owns the
// values. No lock: each user guards its own map.
//
// A removed slot is marked (HASH_MAP_SLOT_REMOVED) so that lookups stop at a
// never-used slot, and a put reuses the first free or removed slot of the
// probe only after making sure the key is not stored further along: a key is
// never held twice.
#pragma once

#include <cstdint>

// Results of the hashmap_ functions.
constexpr int HASHMAP_OK = 0;
constexpr int HASHMAP_OMEM = -1;     // out of memory
constexpr int HASHMAP_FULL = -2;     // internal, never returned
constexpr int HASHMAP_MISSING = -3;  // key not found, NULL or empty map

constexpr int32_t HASHMAP_INITIAL_CAPACITY = 32;

// Values of HASH_MAP_SLOT::in_use.
constexpr int32_t HASH_MAP_SLOT_FREE = 0;
constexpr int32_t HASH_MAP_SLOT_IN_USE = 1;
constexpr int32_t HASH_MAP_SLOT_REMOVED = 2;  // free, but was part of a probe chain

struct HASH_MAP_SLOT {
  int32_t key;     // 0 when not in use
  int32_t in_use;  // HASH_MAP_SLOT_*
  void* value;     // nullptr when not in use
};

struct HASH_MAP {
  int32_t capacity;  // number of slots
  int32_t count;     // slots in use
  HASH_MAP_SLOT* slots;
};

// Visitor of hashmap_foreach: a non-zero result stops the walk.
typedef int (*HASH_MAP_VISIT)(void* user, void* value);

// A new map with 32 free slots, nullptr when memory is short.
HASH_MAP* hashmap_new();

// Frees the slots and the map (not the values). NULL is ignored.
void hashmap_free(HASH_MAP* map);

// Stores value under key, replacing the value of an existing key.
// HASHMAP_OK, or HASHMAP_OMEM (map unchanged; also for a NULL map).
[[nodiscard]] int hashmap_put(HASH_MAP* map, int32_t key, void* value);

// HASHMAP_OK and the value, or HASHMAP_MISSING with *value = nullptr.
[[nodiscard]] int hashmap_get(HASH_MAP* map, int32_t key, void** value);

// HASHMAP_OK when removed, HASHMAP_MISSING when not there.
[[nodiscard]] int hashmap_remove(HASH_MAP* map, int32_t key);

// Calls visit(user, value) for every slot in use, in slot order.
// HASHMAP_MISSING for a NULL or empty map (visitor not called); the first
// non-zero visitor result (walk stopped); 0 after the last slot.
// The visitor must not change the map.
int hashmap_foreach(HASH_MAP* map, HASH_MAP_VISIT visit, void* user);

// The number of keys, 0 for a NULL map.
int32_t hashmap_count(const HASH_MAP* map);
