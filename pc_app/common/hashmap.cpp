// HASH_MAP: open addressing with linear probing over a power-of-two table.
//
// Removed slots are marked rather than cleared, so a probe may stop at a slot
// that was never used: a key cannot sit beyond one. Growth (only when every
// slot is in use) rehashes into a fresh table and drops the marks.
#include "common/hashmap.h"

#include <cstdlib>

namespace {

// Jenkins' 32-bit integer mix, then Knuth's multiplicative step.
uint32_t hash_key(int32_t key) {
  uint32_t x = static_cast<uint32_t>(key);
  x += x << 12;
  x ^= x >> 22;
  x += x << 4;
  x ^= x >> 9;
  x += x << 10;
  x ^= x >> 2;
  x += x << 7;
  x ^= x >> 12;
  x = (x >> 3) * 2654435761u;
  return x;
}

uint32_t home_slot(const HASH_MAP* map, int32_t key) { return hash_key(key) % static_cast<uint32_t>(map->capacity); }

// The slot holding key, or -1. Stops at a never-used slot or after a lap.
int32_t find_key(const HASH_MAP* map, int32_t key) {
  uint32_t cap = static_cast<uint32_t>(map->capacity);
  uint32_t s = home_slot(map, key);
  for (uint32_t i = 0; i < cap; ++i, s = (s + 1) % cap) {
    const HASH_MAP_SLOT& slot = map->slots[s];
    if (slot.in_use == HASH_MAP_SLOT_FREE) return -1;
    if (slot.in_use == HASH_MAP_SLOT_IN_USE && slot.key == key) return static_cast<int32_t>(s);
  }
  return -1;
}

// The slot where key is stored or should go, or -1 when the map is full.
int32_t find_slot_for_put(const HASH_MAP* map, int32_t key) {
  if (map->count == map->capacity) {
    // Full: only an existing key can be replaced.
    return find_key(map, key);
  }
  uint32_t cap = static_cast<uint32_t>(map->capacity);
  uint32_t s = home_slot(map, key);
  int32_t first_open = -1;
  for (uint32_t i = 0; i < cap; ++i, s = (s + 1) % cap) {
    const HASH_MAP_SLOT& slot = map->slots[s];
    if (slot.in_use == HASH_MAP_SLOT_IN_USE) {
      if (slot.key == key) return static_cast<int32_t>(s);
      continue;
    }
    if (first_open < 0) first_open = static_cast<int32_t>(s);
    if (slot.in_use == HASH_MAP_SLOT_FREE) break;  // the key is not further along
  }
  return first_open;
}

int grow(HASH_MAP* map) {
  int64_t new_cap = int64_t(map->capacity) * 2;
  if (new_cap > INT32_MAX / 2) return HASHMAP_OMEM;
  auto* slots = static_cast<HASH_MAP_SLOT*>(std::calloc(static_cast<size_t>(new_cap), sizeof(HASH_MAP_SLOT)));
  if (!slots) return HASHMAP_OMEM;
  HASH_MAP_SLOT* old = map->slots;
  int32_t old_cap = map->capacity;
  map->slots = slots;
  map->capacity = static_cast<int32_t>(new_cap);
  map->count = 0;
  for (int32_t i = 0; i < old_cap; ++i) {
    if (old[i].in_use != HASH_MAP_SLOT_IN_USE) continue;
    // Distinct keys into a table with room: the first open slot of the probe.
    uint32_t cap = static_cast<uint32_t>(map->capacity);
    uint32_t s = home_slot(map, old[i].key);
    while (map->slots[s].in_use == HASH_MAP_SLOT_IN_USE) s = (s + 1) % cap;
    map->slots[s] = old[i];
    ++map->count;
  }
  std::free(old);
  return HASHMAP_OK;
}

}  // namespace

HASH_MAP* hashmap_new() {
  auto* map = static_cast<HASH_MAP*>(std::malloc(sizeof(HASH_MAP)));
  if (!map) return nullptr;
  map->slots = static_cast<HASH_MAP_SLOT*>(std::calloc(HASHMAP_INITIAL_CAPACITY, sizeof(HASH_MAP_SLOT)));
  if (!map->slots) {
    std::free(map);
    return nullptr;
  }
  map->capacity = HASHMAP_INITIAL_CAPACITY;
  map->count = 0;
  return map;
}

void hashmap_free(HASH_MAP* map) {
  if (!map) return;
  std::free(map->slots);
  std::free(map);
}

int hashmap_put(HASH_MAP* map, int32_t key, void* value) {
  if (!map) return HASHMAP_OMEM;
  int32_t s;
  while ((s = find_slot_for_put(map, key)) < 0) {
    if (grow(map) != HASHMAP_OK) return HASHMAP_OMEM;
  }
  HASH_MAP_SLOT& slot = map->slots[s];
  if (slot.in_use != HASH_MAP_SLOT_IN_USE) ++map->count;
  slot.key = key;
  slot.value = value;
  slot.in_use = HASH_MAP_SLOT_IN_USE;
  return HASHMAP_OK;
}

int hashmap_get(HASH_MAP* map, int32_t key, void** value) {
  int32_t s = map ? find_key(map, key) : -1;
  if (s < 0) {
    if (value) *value = nullptr;
    return HASHMAP_MISSING;
  }
  if (value) *value = map->slots[s].value;
  return HASHMAP_OK;
}

int hashmap_remove(HASH_MAP* map, int32_t key) {
  int32_t s = map ? find_key(map, key) : -1;
  if (s < 0) return HASHMAP_MISSING;
  HASH_MAP_SLOT& slot = map->slots[s];
  slot.key = 0;
  slot.value = nullptr;
  slot.in_use = HASH_MAP_SLOT_REMOVED;
  --map->count;
  // A removed run that ends at a never-used slot ends no probe chain: clear
  // it, so lookups keep stopping early in maps that see many removals.
  uint32_t cap = static_cast<uint32_t>(map->capacity);
  uint32_t i = static_cast<uint32_t>(s);
  if (map->slots[(i + 1) % cap].in_use == HASH_MAP_SLOT_FREE) {
    for (uint32_t n = 0; n < cap && map->slots[i].in_use == HASH_MAP_SLOT_REMOVED; ++n) {
      map->slots[i].in_use = HASH_MAP_SLOT_FREE;
      i = (i + cap - 1) % cap;
    }
  }
  return HASHMAP_OK;
}

int hashmap_foreach(HASH_MAP* map, HASH_MAP_VISIT visit, void* user) {
  if (!map || map->count == 0 || !visit) return HASHMAP_MISSING;
  for (int32_t i = 0; i < map->capacity; ++i) {
    if (map->slots[i].in_use != HASH_MAP_SLOT_IN_USE) continue;
    int r = visit(user, map->slots[i].value);
    if (r != 0) return r;
  }
  return 0;
}

int32_t hashmap_count(const HASH_MAP* map) { return map ? map->count : 0; }
