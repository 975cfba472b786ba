/*
 * Exercises three list templates, partly with items that count how many are alive, so a leaked or
 * doubly deleted item shows in the total. Walk follows the links of a ClassLinkList2 and checks
 * them together with the node count and the tail. ClassLinkList2 and ClassMassAllocList keep an
 * internal cursor that adding and walking move, so the order of calls inside a test matters. The
 * comparison test merges two sorted lists through callbacks, and the block list is checked for
 * addresses that stay put while it grows.
 */
#include "foundation/lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

// An item that counts how many of its kind are alive.
struct Counted {
  // Raised by the constructor and lowered by the destructor. A copy would lower it without having
  // raised it, so the tests hand items over by pointer.
  static int alive;
  explicit Counted(int v = 0) : value(v) { ++alive; }
  virtual ~Counted() { --alive; }
  int value;
};
int Counted::alive = 0;

struct DerivedCounted : Counted {
  static int destroyed;
  explicit DerivedCounted(int v) : Counted(v), payload(v, 'x') {}
  ~DerivedCounted() override { ++destroyed; }
  std::string payload;
};
int DerivedCounted::destroyed = 0;

// Checks the links, the count and the tail rule; returns the values from head to tail.
template <class T>
std::vector<int> Walk(const ClassLinkList2<T> &list) {
  std::vector<int> values;
  typename ClassLinkList2<T>::CNode *prev = nullptr;
  for (auto *node = list.GetHeadNode(); node != nullptr; node = node->next) {
    EXPECT_EQ(node->prev, prev);
    values.push_back(node->item->value);
    prev = node;
  }
  EXPECT_EQ(values.size(), list.GetCount());
  // With fewer than two nodes the tail is null and the head alone stands for the end.
  if (list.GetCount() < 2) {
    EXPECT_EQ(list.GetTailNode(), nullptr);
  } else {
    EXPECT_EQ(list.GetTailNode(), prev);
  }
  return values;
}

TEST(ClassLinkList2Test, TailRuleInsertAndWalk) {
  ClassLinkList2<Counted> list;
  EXPECT_EQ(list.GetFirst(), nullptr);
  EXPECT_EQ(list.GetLast(), nullptr);
  EXPECT_EQ(list.GetNext(), nullptr);

  Counted *a = list.Add(new Counted(1));
  EXPECT_EQ(list.GetTailNode(), nullptr);
  EXPECT_EQ(list.GetLast(), a);
  EXPECT_EQ(list.GetCurrent(), a);

  Counted *c = list.Add(new Counted(3));
  // after an item that is not in the list: at the end
  Counted stranger(99);
  // The position is unknown to the list, so the item lands behind 3; stranger itself is on the
  // stack and is not taken over.
  list.InsertAfter(new Counted(4), &stranger);
  list.InsertAfter(new Counted(2), a);  // in the middle
  list.InsertAfter(new Counted(5), nullptr);
  list.InsertAfter(new Counted(6), list.GetLast());  // behind the tail
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 2, 3, 4, 5, 6}));

  std::vector<int> walked;
  for (Counted *item = list.GetFirst(); item != nullptr; item = list.GetNext())
    walked.push_back(item->value);
  EXPECT_EQ(walked, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Walking off the end clears the cursor, and a further GetNext stays null instead of starting
  // over.
  EXPECT_EQ(list.GetCurrent(), nullptr);
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_EQ(list.FindNode(c)->item, c);
  EXPECT_EQ(list.FindNode(&stranger), nullptr);
}

TEST(ClassLinkList2Test, RemoveNodeKeepsHeadTailAndCursor) {
  ClassLinkList2<Counted> list;
  int before = Counted::alive;
  // head of a two-node list: one node, null tail
  list.Add(new Counted(1));
  list.Add(new Counted(2));
  list.RemoveNode(list.GetHeadNode(), 1);
  EXPECT_EQ(Walk(list), (std::vector<int>{2}));
  EXPECT_EQ(list.GetHeadNode()->prev, nullptr);
  EXPECT_EQ(list.GetLast()->value, 2);

  // tail of a two-node list
  list.Add(new Counted(3));
  list.RemoveNode(list.GetTailNode(), 1);
  EXPECT_EQ(Walk(list), (std::vector<int>{2}));
  list.RemoveNode(list.GetHeadNode(), 1);
  EXPECT_EQ(Walk(list), (std::vector<int>{}));
  EXPECT_EQ(list.GetHeadNode(), nullptr);
  EXPECT_EQ(Counted::alive, before);

  // the cursor node: the cursor moves to the following node; the tail of a long list
  for (int i = 1; i <= 5; ++i) list.Add(new Counted(i));
  list.GetFirst();
  list.GetNext();  // cursor on 2
  list.RemoveNode(list.GetCursorNode(), 1);
  EXPECT_EQ(list.GetCurrent()->value, 3);
  list.RemoveNode(list.GetTailNode(), 1);
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 3, 4}));
  // GetLast also moves the cursor to node 4, which the removal below relies on.
  EXPECT_EQ(list.GetLast()->value, 4);
  list.RemoveNode(list.GetCursorNode(), 1);  // the last node: cursor becomes null
  EXPECT_EQ(list.GetCurrent(), nullptr);
  EXPECT_EQ(Walk(list), (std::vector<int>{1, 3}));

  // without deleting the item
  Counted *kept = list.GetFirst();
  list.RemoveNode(list.GetHeadNode(), 0);
  EXPECT_EQ(Walk(list), (std::vector<int>{3}));
  delete kept;
  list.RemoveNode(nullptr, 1);  // nothing
  EXPECT_EQ(list.GetCount(), 1u);
}

TEST(ClassLinkList2Test, OwnershipOfItems) {
  int before = Counted::alive;
  DerivedCounted::destroyed = 0;
  {
    ClassLinkList2<Counted> list;
    list.Add(new DerivedCounted(40));  // deleted through the virtual destructor
    list.Add(new Counted(1));
    EXPECT_EQ(Counted::alive, before + 2);
  }
  EXPECT_EQ(Counted::alive, before);
  EXPECT_EQ(DerivedCounted::destroyed, 1);

  // These live on the stack, so the list must let go of them with RemoveAll(0) before its
  // destructor would delete them.
  Counted kept1(1), kept2(2);
  ClassLinkList2<Counted> list;
  list.Add(&kept1);
  list.Add(&kept2);
  list.RemoveAll(0);
  EXPECT_EQ(list.GetCount(), 0u);
  EXPECT_EQ(list.GetFirst(), nullptr);
  EXPECT_EQ(kept2.value, 2);

  // text buffers: a list of characters holds new[] buffers (the sanitizer checks the release)
  ClassLinkList2<char16_t> pool;
  pool.Add(new char16_t[16]());
  pool.Add(new char16_t[3]());
  // plain records
  struct Plain {
    int a, b;
  };
  ClassLinkList2<Plain> records;
  records.Add(new Plain{1, 2});
}

TEST(ClassLinkList2Test, SortIsStableAndKeepsLinks) {
  // Walk needs a member called value, so that one holds the insertion order; among equal keys it
  // must still rise after the sort.
  struct Keyed {
    int value;  // the order of insertion
    int key;
  };
  std::mt19937 random(7);
  // The sizes cover the empty list, the single node with its null tail, and odd and even counts.
  // With keys from 0 to 9 the 1000 items must repeat keys, which is what tests stability.
  for (int size : {0, 1, 2, 3, 17, 1000}) {
    ClassLinkList2<Keyed> list;
    std::vector<Keyed> expected;
    for (int i = 0; i < size; ++i) {
      Keyed k{i, static_cast<int>(random() % 10)};
      list.Add(new Keyed(k));
      expected.push_back(k);
    }
    // GetFirst places the cursor on this item; after the sort the cursor must still be on it,
    // wherever it ends up.
    Keyed *cursorItem = list.GetFirst();
    list.Sort([](const Keyed *a, const Keyed *b) { return a->key - b->key; });
    std::stable_sort(expected.begin(), expected.end(),
                     [](const Keyed &a, const Keyed &b) { return a.key < b.key; });
    std::vector<int> want;
    for (const Keyed &k : expected) want.push_back(k.value);
    EXPECT_EQ(Walk(list), want) << size;
    EXPECT_EQ(list.GetCurrent(), cursorItem);
    // walking backwards from the last node gives the reverse order
    std::vector<int> back;
    auto *node = list.GetTailNode() != nullptr ? list.GetTailNode() : list.GetHeadNode();
    for (; node != nullptr; node = node->prev) back.push_back(node->item->value);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, want);
    // the list stays usable after the sort
    list.Add(new Keyed{-1, 0});
    EXPECT_EQ(list.GetLast()->value, -1);
  }

  // a comparison by reference, descending
  ClassLinkList2<Counted> list;
  for (int v : {3, 1, 2}) list.Add(new Counted(v));
  list.Sort([](const Counted &a, const Counted &b) { return b.value - a.value; });
  EXPECT_EQ(Walk(list), (std::vector<int>{3, 2, 1}));
}

struct Named {
  explicit Named(std::string n) : name(std::move(n)) {}
  int Compare(const Named &other) const { return name.compare(other.name); }
  std::string name;
  int value = 0;
};

// Turns the callbacks of the merge walk into a list of strings, so their kind, items and order are
// compared at once.
class RecordingComparer : public ClassCompareLinkList2<Named> {
 public:
  void OnlyInFirst(Named *item) override { calls.push_back("first:" + item->name); }
  void OnlyInSecond(Named *item) override { calls.push_back("second:" + item->name); }
  void InBoth(Named *a, Named *b) override { calls.push_back("both:" + a->name + "," + b->name); }
  std::vector<std::string> calls;
};

void Fill(ClassLinkList2<Named> &list, std::initializer_list<const char *> names) {
  for (const char *n : names) list.Add(new Named(n));
}

TEST(ClassCompareLinkList2Test, WalksTwoSortedLists) {
  struct Case {
    std::initializer_list<const char *> first, second;
    std::vector<std::string> calls;
  };
  // In the last row a is below b, so it is only in the second list and only that cursor advances;
  // b is then below d. Both cursors advance at d. After e the first list is out, and the rest of
  // the second, f and g, is reported as it stands.
  const Case cases[] = {
      {{"a", "c"}, {"b", "c"}, {"first:a", "second:b", "both:c,c"}},
      {{}, {}, {}},
      {{"a", "b"}, {}, {"first:a", "first:b"}},
      {{}, {"x"}, {"second:x"}},
      {{"b", "d", "e"},
       {"a", "d", "f", "g"},
       {"second:a", "first:b", "both:d,d", "first:e", "second:f", "second:g"}},
  };
  for (const Case &c : cases) {
    ClassLinkList2<Named> first, second;
    Fill(first, c.first);
    Fill(second, c.second);
    RecordingComparer comparer;
    comparer.CompareLists(first, second);
    EXPECT_EQ(comparer.calls, c.calls);
    EXPECT_EQ(first.GetCurrent(), nullptr);  // the walk moved both cursors to the end
    EXPECT_EQ(second.GetCurrent(), nullptr);
  }

  // a comparison of the caller's: names without regard to case
  ClassLinkList2<Named> first, second;
  // Under Named::Compare these would give four single calls, as A and a differ; the caller's
  // comparison pairs them. Both lists are sorted under it.
  Fill(first, {"A", "c"});
  Fill(second, {"a", "C"});
  RecordingComparer comparer;
  comparer.CompareLists(first, second, [](Named *x, Named *y) {
    auto lower = [](std::string s) {
      for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    };
    return lower(x->name).compare(lower(y->name));
  });
  EXPECT_EQ(comparer.calls, (std::vector<std::string>{"both:A,a", "both:c,C"}));
}

TEST(ClassMassAllocListTest, BlocksAndStableAddresses) {
  ClassMassAllocList<char16_t *, 1024> list;
  EXPECT_EQ(list.GetFirst(), nullptr);
  EXPECT_EQ(list.GetTail(), nullptr);
  EXPECT_EQ(list.GetCurrent(), nullptr);
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_EQ(list.GetPrevious(), nullptr);

  std::vector<char16_t **> addresses;
  static char16_t texts[3000];
  for (int i = 0; i < 3000; ++i) {
    char16_t **item = list.GetNewItem();
    *item = &texts[i];
    addresses.push_back(item);
    EXPECT_EQ(list.GetCurrent(), item);
  }
  EXPECT_EQ(list.GetSize(), 3000u);
  // one block holds items 0..1023 side by side; item 1024 starts the second block
  EXPECT_EQ(addresses[1023], addresses[0] + 1023);
  EXPECT_NE(addresses[1024], addresses[0] + 1024);
  EXPECT_EQ(addresses[2047], addresses[1024] + 1023);
  // Growing to three blocks (1024 + 1024 + 952) must not move earlier items, so the addresses
  // saved above still hold.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(list.GetAt(i), addresses[i]);
    ASSERT_EQ(*addresses[i], &texts[i]);
  }
  EXPECT_EQ(list.GetAt(3000), nullptr);
  EXPECT_EQ(list.GetCurrent(), addresses[2999]);  // a failed GetAt leaves the cursor
  // Unlike in ClassLinkList2, stepping past the end returns null but keeps the cursor, so
  // GetPrevious goes on from item 2999.
  EXPECT_EQ(list.GetNext(), nullptr);
  EXPECT_EQ(list.GetCurrent(), addresses[2999]);
  EXPECT_EQ(list.GetPrevious(), addresses[2998]);
  EXPECT_EQ(list.GetTail(), addresses[2999]);

  EXPECT_EQ(list.GetFirst(), addresses[0]);
  EXPECT_EQ(list.GetPrevious(), nullptr);
  EXPECT_EQ(list.GetCurrent(), addresses[0]);
  EXPECT_EQ(list.GetNext(), addresses[1]);

  ClassMassAllocList<char16_t *, 1024> other;
  *other.GetNewItem() = nullptr;
  other = list;  // copies nothing
  // The target keeps its own single item, so the two lists do not share blocks that both would
  // release.
  EXPECT_EQ(other.GetSize(), 1u);

  list.Release();
  EXPECT_EQ(list.GetSize(), 0u);
  EXPECT_EQ(list.GetFirst(), nullptr);
  *list.GetNewItem() = texts;  // usable again
  EXPECT_EQ(*list.GetFirst(), texts);
}

TEST(ClassMassAllocListTest, ClassItemsLiveWithTheirBlock) {
  int before = Counted::alive;
  {
    ClassMassAllocList<Counted, 32> list;
    list.GetNewItem()->value = 5;
    EXPECT_EQ(Counted::alive, before + 32);  // the whole block, default-constructed
    // The items 1 to 31 fill the first block and item 32 opens a second one, so 2 * 32 objects are
    // alive.
    for (int i = 1; i < 33; ++i) list.GetNewItem()->value = i;
    EXPECT_EQ(Counted::alive, before + 64);
    EXPECT_EQ(list.GetAt(0)->value, 5);
    EXPECT_EQ(list.GetAt(32)->value, 32);
    // Slot 33 is constructed but not handed out, so the index is checked against the handed-out
    // items, not the block.
    EXPECT_EQ(list.GetAt(33), nullptr);
    list.Release();
    EXPECT_EQ(Counted::alive, before);
    list.GetNewItem();
  }
  EXPECT_EQ(Counted::alive, before);
}

}  // namespace
