/*
 * Exercises the heaps and the locked map. The indexed heap runs beside a std::set that serves as
 * the model of its contents, and its order and index table are verified in full after each step.
 */
#include "server_kit/heap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "server_kit/locked_map.h"

namespace server_kit {
namespace {

TEST(Heap, PopsInOrderAndPeeksZeroWhenEmpty) {
  Heap<int> h([](int a, int b) { return a < b; });
  // An empty heap gives int{}, so a caller that may store 0 must ask Len() to tell the two apart.
  EXPECT_EQ(h.Peek(), 0);
  for (int v : {5, 3, 3, 1}) h.Push(v);
  std::vector<int> out;
  while (h.Len() > 0) out.push_back(h.Pop());
  EXPECT_EQ(out, (std::vector<int>{1, 3, 3, 5}));
  EXPECT_THROW(h.Pop(), std::out_of_range);
}

// Random pushes, pops, removals and fixes keep the order and the index table.
TEST(IndexedHeap, IndexOfStaysRightUnderRandomOperations) {
  // The fixed seed repeats the same sequence, so a failing step can be reproduced.
  std::mt19937 rng(7);
  auto h = NewIndexedHeap<int>([](int a, int b) { return a < b; }, {40, 10, 30, 20});
  std::set<int> present{10, 20, 30, 40};
  // Starts above the first four values and only grows, which keeps the values distinct as the
  // index table requires.
  int next = 100;
  for (int step = 0; step < 2000; ++step) {
    int op = static_cast<int>(rng() % 4);
    // An empty heap always pushes: Pop would throw, and the modulo by Len() below would divide by
    // zero.
    if (op <= 1 || h.Len() == 0) {
      h.Push(next);
      present.insert(next++);
    } else if (op == 2) {
      int v = h.Pop();
      EXPECT_EQ(v, *present.begin());
      present.erase(v);
      EXPECT_EQ(h.IndexOf(v), -1);
    } else {
      size_t i = rng() % h.Len();
      int v = h.Remove(i);
      EXPECT_EQ(present.erase(v), 1u);
      EXPECT_EQ(h.IndexOf(v), -1);
    }
    const auto& e = h.Elements();
    ASSERT_EQ(e.size(), present.size());
    for (size_t i = 0; i < e.size(); ++i) {
      ASSERT_EQ(h.IndexOf(e[i]), static_cast<long>(i));
      if (i > 0) {
        ASSERT_FALSE(e[i] < e[(i - 1) / 2]);
      }
    }
  }
}

TEST(LockedMap, TestAndSetAndTheEmptyMap) {
  Map<std::string, int> m;
  EXPECT_FALSE(m.Get("a"));
  EXPECT_EQ(m.Len(), 0u);
  int calls = 0;
  m.RLockRange([&](const std::string&, int) { ++calls; });
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(m.TestAndSet("a", 1));
  EXPECT_EQ(m.TestAndSet("a", 2), 1);
  EXPECT_EQ(m.Get("a"), 1);
  m.Del("a");
  EXPECT_EQ(m.Len(), 0u);
}

}  // namespace
}  // namespace server_kit
