// The engine's collection templates:
//   ClassLinkList2<T>        a doubly linked list of heap items that it owns;
//   ClassCompareLinkList2<T> an abstract comparer that walks two lists sorted alike;
//   ClassMassAllocList<T, N> an indexed list whose items live in blocks of N and never move.
// None of them locks: the owner of a list guards it where threads share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "custrel_export.h"
#include "foundation/wintypes.h"

namespace custrel::lists_detail {

// Deletes one owned item. Class and record items are single objects made with new (a virtual
// destructor is honoured). Items of a character or number type are buffers made with new[]
// (the string pools of the engine keep their text buffers this way).
template <class T>
inline void DeleteItem(T *item) {
  if constexpr (std::is_arithmetic_v<T>) {
    delete[] item;
  } else {
    delete item;
  }
}

// Calls a comparison on two items: it may take the items as pointers or as references.
template <class T, class Compare>
inline int CallCompare(Compare &compare, T *a, T *b) {
  if constexpr (std::is_invocable_v<Compare &, T *, T *>) {
    return static_cast<int>(compare(a, b));
  } else {
    return static_cast<int>(compare(*a, *b));
  }
}

// The item type's own comparison: a->Compare(*b) or a->Compare(b).
template <class T>
inline int ItemCompare(T *a, T *b) {
  if constexpr (requires { a->Compare(*b); }) {
    return static_cast<int>(a->Compare(*b));
  } else {
    return static_cast<int>(a->Compare(b));
  }
}

}  // namespace custrel::lists_detail

// A doubly linked list of pointers to heap items. The list owns its items: destroying it
// deletes every item. The tail is only set while the list holds two or more nodes; with one
// node that node is the head alone. A list is never copied or assigned.
template <class T>
class ClassLinkList2 {
 public:
  // One link: next node, previous node, the item.
  struct CNode {
    CNode *next;
    CNode *prev;
    T *item;
  };

  ClassLinkList2() { Init(); }
  virtual ~ClassLinkList2() { RemoveAll(1); }

  ClassLinkList2(const ClassLinkList2 &) = delete;
  ClassLinkList2 &operator=(const ClassLinkList2 &) = delete;

  // Forgets every node without freeing anything.
  void Init() {
    m_head = nullptr;
    m_tail = nullptr;
    m_cursor = nullptr;
    m_count = 0;
  }

  // Links a new node for item behind the node whose item is after (by pointer); at the end
  // when after is null or not in the list. Returns item.
  T *InsertAfter(T *item, const T *after) {
    CNode *node = new CNode{nullptr, nullptr, item};
    if (m_head == nullptr) {
      m_head = node;
    } else if (m_tail == nullptr) {
      node->prev = m_head;
      m_head->next = node;
      m_tail = node;
    } else {
      CNode *behind = after != nullptr ? FindNode(after) : nullptr;
      if (behind == nullptr) behind = m_tail;
      node->prev = behind;
      node->next = behind->next;
      if (behind->next != nullptr) behind->next->prev = node;
      behind->next = node;
      if (behind == m_tail) m_tail = node;
    }
    ++m_count;
    return item;
  }

  T *Add(T *item) { return InsertAfter(item, nullptr); }

  T *GetFirst() {
    m_cursor = m_head;
    return m_cursor != nullptr ? m_cursor->item : nullptr;
  }

  T *GetLast() {
    m_cursor = m_tail != nullptr ? m_tail : m_head;
    return m_cursor != nullptr ? m_cursor->item : nullptr;
  }

  // Moves the cursor on; null (and a null cursor) at the end.
  T *GetNext() {
    if (m_cursor == nullptr) return nullptr;
    m_cursor = m_cursor->next;
    return m_cursor != nullptr ? m_cursor->item : nullptr;
  }

  T *GetCurrent() const { return m_cursor != nullptr ? m_cursor->item : nullptr; }

  // Unlinks one node of this list; the cursor on it moves to the following node. Deletes the
  // item when deleteItem is not 0.
  void RemoveNode(CNode *node, int deleteItem) {
    if (node == nullptr) return;
    if (node == m_cursor) m_cursor = node->next;
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (node == m_head) {
      m_head = node->next;
      if (m_tail == m_head) m_tail = nullptr;
    }
    if (node == m_tail) {
      m_tail = node->prev;
      if (m_tail == m_head) m_tail = nullptr;
    }
    if (deleteItem != 0) custrel::lists_detail::DeleteItem(node->item);
    delete node;
    --m_count;
  }

  // Frees every node, deleting each item first when deleteItems is not 0.
  void RemoveAll(int deleteItems) {
    CNode *node = m_head;
    while (node != nullptr) {
      CNode *next = node->next;
      if (deleteItems != 0) custrel::lists_detail::DeleteItem(node->item);
      delete node;
      node = next;
    }
    Init();
  }

  DWORD GetCount() const { return m_count; }
  CNode *GetHeadNode() const { return m_head; }
  // Null while the list holds fewer than two nodes.
  CNode *GetTailNode() const { return m_tail; }
  CNode *GetCursorNode() const { return m_cursor; }

  // The first node (from the head) whose item is item, or null.
  CNode *FindNode(const T *item) const {
    for (CNode *node = m_head; node != nullptr; node = node->next) {
      if (node->item == item) return node;
    }
    return nullptr;
  }

  // Stable merge sort of the items in ascending order of compare (negative, zero or positive);
  // compare takes two items as pointers or as references. Items of equal rank keep their order.
  // The cursor stays on its item.
  template <class Compare>
  void Sort(Compare compare) {
    if (m_count < 2 || m_head == nullptr) return;
    CNode *first = SortChain(m_head, m_count, compare);
    CNode *prev = nullptr;
    for (CNode *node = first; node != nullptr; node = node->next) {
      node->prev = prev;
      prev = node;
    }
    m_head = first;
    m_tail = prev != m_head ? prev : nullptr;
  }

 protected:
  CNode *m_head;
  CNode *m_tail;
  CNode *m_cursor;
  DWORD m_count;

 private:
  // Sorts the chain of count nodes that starts at first (linked by next only) and returns the
  // new first node; the last node's next is null afterwards.
  template <class Compare>
  static CNode *SortChain(CNode *first, DWORD count, Compare &compare) {
    if (count <= 1) {
      if (first != nullptr) first->next = nullptr;
      return first;
    }
    DWORD leftCount = count / 2;
    CNode *middle = first;
    for (DWORD i = 0; i < leftCount; ++i) middle = middle->next;
    CNode *right = SortChain(middle, count - leftCount, compare);
    CNode *left = SortChain(first, leftCount, compare);
    CNode head{nullptr, nullptr, nullptr};
    CNode *last = &head;
    while (left != nullptr && right != nullptr) {
      if (custrel::lists_detail::CallCompare(compare, right->item, left->item) < 0) {
        last->next = right;
        right = right->next;
      } else {
        last->next = left;
        left = left->next;
      }
      last = last->next;
    }
    last->next = left != nullptr ? left : right;
    return head.next;
  }
};

// A comparer without data: walks two ClassLinkList2 lists sorted in the same order and reports
// each item as only in the first, only in the second, or in both. Subclasses implement the three
// outcomes. The walk moves the cursors of both lists.
template <class T>
class ClassCompareLinkList2 {
 public:
  virtual void OnlyInFirst(T *item) = 0;
  virtual void OnlyInSecond(T *item) = 0;
  virtual void InBoth(T *firstItem, T *secondItem) = 0;

  // Compares items with the item type's own Compare (negative, zero or positive).
  void CompareLists(ClassLinkList2<T> &first, ClassLinkList2<T> &second) {
    CompareLists(first, second,
                 [](T *a, T *b) { return custrel::lists_detail::ItemCompare(a, b); });
  }

  // The same walk with a comparison of the caller's (pointers or references).
  template <class Compare>
  void CompareLists(ClassLinkList2<T> &first, ClassLinkList2<T> &second, Compare compare) {
    T *a = first.GetFirst();
    T *b = second.GetFirst();
    while (a != nullptr || b != nullptr) {
      int order = 0;
      if (a == nullptr) {
        order = 1;
      } else if (b == nullptr) {
        order = -1;
      } else {
        order = custrel::lists_detail::CallCompare(compare, a, b);
      }
      if (order < 0) {
        OnlyInFirst(a);
        a = first.GetNext();
      } else if (order > 0) {
        OnlyInSecond(b);
        b = second.GetNext();
      } else {
        InBoth(a, b);
        a = first.GetNext();
        b = second.GetNext();
      }
    }
  }

 protected:
  ClassCompareLinkList2() = default;
  ClassCompareLinkList2(const ClassCompareLinkList2 &) = default;
  ClassCompareLinkList2 &operator=(const ClassCompareLinkList2 &) = default;
  ~ClassCompareLinkList2() = default;
};

// An indexed list of items that live in blocks of N items each: one allocation per block,
// constant-time access through the block table, and items that never move once handed out.
// Class items are default-constructed when their block is made and destroyed with it; plain
// items (pointers, plain records) are left as raw memory for the caller to fill.
template <class T, unsigned N>
class ClassMassAllocList {
  static_assert(N > 0, "a block holds at least one item");

 public:
  // One block of N items.
  class CNode {
   public:
    CNode() {}
    virtual ~CNode() {}
    CNode(const CNode &) = delete;
    CNode &operator=(const CNode &) = delete;

    T items[N];
  };

  ClassMassAllocList() { Init(); }
  virtual ~ClassMassAllocList() { Release(); }

  ClassMassAllocList(const ClassMassAllocList &) = delete;
  // Copies nothing: the list keeps its own items.
  ClassMassAllocList &operator=(const ClassMassAllocList &) { return *this; }

  // Forgets every block without freeing anything.
  void Init() {
    m_blockCount = 0;
    m_count = 0;
    m_cursor = 0;
    m_blocks = nullptr;
  }

  // The next free item; its block is made when it does not exist yet.
  T *GetNewItem() {
    if (m_count == UINT32_MAX) throw std::bad_alloc();
    DWORD block = m_count / N;
    if (block >= m_blockCount) {
      CNode *node = new CNode;
      CNode **table = nullptr;
      try {
        table = new CNode *[m_blockCount + 1];
      } catch (...) {
        delete node;
        throw;
      }
      for (DWORD i = 0; i < m_blockCount; ++i) table[i] = m_blocks[i];
      table[m_blockCount] = node;
      delete[] m_blocks;
      m_blocks = table;
      ++m_blockCount;
    }
    m_cursor = m_count++;
    return Item(m_cursor);
  }

  T *GetAt(DWORD index) {
    if (index >= m_count) return nullptr;
    m_cursor = index;
    return Item(index);
  }

  T *GetFirst() { return GetAt(0); }
  T *GetTail() { return m_count == 0 ? nullptr : GetAt(m_count - 1); }
  T *GetCurrent() const { return m_cursor < m_count ? Item(m_cursor) : nullptr; }

  // Moves the cursor one up; null with the cursor unchanged at the last item.
  T *GetNext() {
    if (m_cursor >= m_count || m_cursor + 1 >= m_count) return nullptr;
    return Item(++m_cursor);
  }

  // Moves the cursor one down; null with the cursor unchanged at item 0.
  T *GetPrevious() {
    if (m_cursor == 0 || m_cursor - 1 >= m_count) return nullptr;
    return Item(--m_cursor);
  }

  DWORD GetSize() const { return m_count; }

  // Deletes every block (and so every item) and the block table.
  void Release() {
    for (DWORD i = 0; i < m_blockCount; ++i) delete m_blocks[i];
    delete[] m_blocks;
    Init();
  }

 protected:
  T *Item(DWORD index) const { return &m_blocks[index / N]->items[index % N]; }

  DWORD m_blockCount;
  DWORD m_count;
  DWORD m_cursor;
  CNode **m_blocks;
};
