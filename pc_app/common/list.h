// LIST: a doubly linked list of untyped pointers (queues of packets, e-mail
// jobs, attachments, rows, listeners). The list owns its nodes, never the
// data. No lock: each user guards its own list. A node at an index is
// reached from the nearer end.
//
// Results: 0 done, 1 not done (NULL list, bad index, no memory), unless said.
#pragma once

#include <cstdint>

struct LIST_NODE {
  void* data;
  LIST_NODE* next;
  LIST_NODE* prev;
};

struct LIST {
  int32_t count;
  LIST_NODE* head;  // nullptr exactly when count is 0
  LIST_NODE* tail;
};

// A new empty list, nullptr when memory is short.
LIST* list_new();

// Inserts data after the node at index (index count-1 appends). On an empty
// list only index 0 is accepted and the data becomes the only element.
[[nodiscard]] int list_insert_at(LIST* list, int32_t index, void* data);

// Appends data at the tail.
[[nodiscard]] int list_append(LIST* list, void* data);

// 0 and the element's data in *data; 1 with *data = nullptr when the list is
// NULL or index is not in 0..count-1.
[[nodiscard]] int list_get(LIST* list, int32_t index, void** data);

// list_get with index 0.
[[nodiscard]] int list_front(LIST* list, void** data);

// The count, -1 for a NULL list.
int32_t list_count(const LIST* list);

// Removes the node at index (not its data).
[[nodiscard]] int list_remove_at(LIST* list, int32_t index);

// list_remove_at with index 0 (read the front with list_front first).
[[nodiscard]] int list_pop_front(LIST* list);

// Frees every node (not the data); the list is empty.
int list_clear(LIST* list);

// list_clear, then frees the list. NULL is ignored.
void list_free(LIST* list);
