// LIST: doubly linked list of untyped pointers.
#include "common/list.h"

#include <new>

namespace {

// The node at a valid index, reached from the nearer end.
LIST_NODE* node_at(LIST* list, int32_t index) {
  LIST_NODE* n;
  // First half from the head, else back from the tail: with count 5, index 2 is not below 2, so
  // two steps back from the tail. Callers check the range first.
  if (index < list->count / 2) {
    n = list->head;
    for (int32_t i = 0; i < index; ++i) n = n->next;
  } else {
    n = list->tail;
    for (int32_t i = list->count - 1; i > index; --i) n = n->prev;
  }
  return n;
}

}  // namespace

LIST* list_new() {
  auto* list = new (std::nothrow) LIST;
  if (!list) return nullptr;
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
  return list;
}

int list_insert_at(LIST* list, int32_t index, void* data) {
  if (!list) return 1;
  // An empty list takes only index 0; otherwise index names an existing node and the new one goes
  // after it, so nothing can be put before the head.
  if (list->count == 0) {
    if (index != 0) return 1;
  } else if (index < 0 || index >= list->count) {
    return 1;
  }
  auto* node = new (std::nothrow) LIST_NODE;
  if (!node) return 1;
  node->data = data;
  if (list->count == 0) {
    node->prev = node->next = nullptr;
    list->head = list->tail = node;
  } else {
    LIST_NODE* before = node_at(list, index);
    node->prev = before;
    node->next = before->next;
    // When before was the tail, the new node becomes the tail.
    if (before->next)
      before->next->prev = node;
    else
      list->tail = node;
    before->next = node;
  }
  ++list->count;
  return 0;
}

int list_append(LIST* list, void* data) {
  if (!list) return 1;
  // Index count-1 puts the node after the tail; an empty list needs 0.
  return list_insert_at(list, list->count == 0 ? 0 : list->count - 1, data);
}

int list_get(LIST* list, int32_t index, void** data) {
  if (!list || index < 0 || index >= list->count) {
    if (data) *data = nullptr;
    return 1;
  }
  if (data) *data = node_at(list, index)->data;
  return 0;
}

int list_front(LIST* list, void** data) { return list_get(list, 0, data); }

int32_t list_count(const LIST* list) { return list ? list->count : -1; }

int list_remove_at(LIST* list, int32_t index) {
  if (!list || index < 0 || index >= list->count) return 1;
  LIST_NODE* node = node_at(list, index);
  // A node without prev was the head and one without next was the tail, so those ends move to its
  // neighbours.
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  --list->count;
  delete node;
  return 0;
}

int list_pop_front(LIST* list) { return list_remove_at(list, 0); }

int list_clear(LIST* list) {
  if (!list) return 1;
  LIST_NODE* n = list->head;
  while (n) {
    // Next is saved before the node is deleted; the data pointers are left to their owners.
    LIST_NODE* next = n->next;
    delete n;
    n = next;
  }
  list->head = list->tail = nullptr;
  list->count = 0;
  return 0;
}

void list_free(LIST* list) {
  if (!list) return;
  list_clear(list);
  delete list;
}
