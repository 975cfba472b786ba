// The buffers of large reads and writes start on a page, whatever the allocator did before.
#include "foundation/platform/pagebuffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace pf = custrel::platform;

namespace {

bool OnPage(const void *p) {
  return reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE)) == 0;
}

TEST(PageBuffer, EveryBufferStartsOnAPageAndHoldsItsSize) {
  EXPECT_EQ(pf::PageSize(), static_cast<size_t>(::sysconf(_SC_PAGESIZE)));
  // Sizes below and above the allocator's own threshold for mapped blocks, each after blocks
  // that leave the heap at odd places.
  std::vector<std::unique_ptr<char[]>> clutter;
  for (size_t size : {size_t{1}, size_t{4095}, size_t{65536}, size_t{131072}, size_t{1} << 20,
                      (size_t{1} << 20) + 17, size_t{8} << 20}) {
    SCOPED_TRACE(size);
    clutter.emplace_back(new char[size % 977 + 24]);
    pf::CPageBuffer buffer(size);
    ASSERT_TRUE(buffer);
    EXPECT_TRUE(OnPage(buffer.data()));
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(static_cast<void *>(buffer.chars()), static_cast<void *>(buffer.data()));
    std::memset(buffer.data(), 0xA5, size);  // all of it is ours (the sanitizers watch the ends)
  }
}

TEST(PageBuffer, ZeroedReservedMovedAndFreed) {
  pf::CPageBuffer zeros(70000, true);
  ASSERT_TRUE(zeros);
  EXPECT_TRUE(std::all_of(zeros.data(), zeros.data() + zeros.size(),
                          [](unsigned char b) { return b == 0; }));

  // Reserve keeps a buffer that is large enough and replaces one that is not.
  pf::CPageBuffer buffer;
  EXPECT_FALSE(buffer);
  ASSERT_TRUE(buffer.Reserve(4096));
  unsigned char *first = buffer.data();
  ASSERT_TRUE(buffer.Reserve(100));
  EXPECT_EQ(buffer.data(), first);
  EXPECT_EQ(buffer.size(), 4096u);
  ASSERT_TRUE(buffer.Reserve(300000));
  EXPECT_EQ(buffer.size(), 300000u);
  EXPECT_TRUE(OnPage(buffer.data()));

  // A move hands the memory over and leaves the source empty; an empty size still gives memory.
  unsigned char *held = buffer.data();
  pf::CPageBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.data(), held);
  EXPECT_FALSE(buffer);
  EXPECT_EQ(buffer.size(), 0u);
  zeros = std::move(moved);
  EXPECT_EQ(zeros.data(), held);
  EXPECT_FALSE(moved);
  zeros.Free();
  EXPECT_FALSE(zeros);
  ASSERT_TRUE(zeros.Allocate(0));
  EXPECT_TRUE(OnPage(zeros.data()));
}

}  // namespace
