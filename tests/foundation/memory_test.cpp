// Counted allocation: the thread's count and the blocks handed out again
// after a release.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "qv/memory.h"

namespace {

// Every size up to past the largest kept one, released and asked for again
// in an order that mixes them: each block handed out is at least as large as
// asked, and the count follows the sizes asked for.
TEST(MemoryTest, BlocksGivenOutAgainHoldTheSizeAsked) {
  const int64_t start = qv_tls_malloc_counter;
  for (int round = 0; round < 3; round++) {
    std::vector<std::pair<void *, size_t>> blocks;
    for (size_t size = 1; size <= 160; size++) {
      void *p = qv_malloc_tls(size);
      ASSERT_NE(p, nullptr);
      ASSERT_GE(malloc_usable_size(p), size) << size;
      memset(p, 0xab, size);
      blocks.emplace_back(p, size);
    }
    EXPECT_EQ(qv_tls_malloc_counter - start, 160 * 161 / 2);
    // Released and asked for from the smallest up: the last block kept
    // under a size is the first given out, so each size of a class meets
    // a block released under another.
    for (const auto &[p, size] : blocks) qv_free_tls(p, size);
    EXPECT_EQ(qv_tls_malloc_counter, start);
  }
}

// Sizes about the range whose blocks are asked of the process allocator in
// larger sizes: each block holds what was asked, a zeroed one is zero over
// all of it after a dirty block of its class was released, and the count
// follows the sizes asked for, not the sizes given.
TEST(MemoryTest, MidSizedBlocksHoldAndCountTheSizeAsked) {
  const int64_t start = qv_tls_malloc_counter;
  const size_t sizes[] = {16383, 16384, 16385, 20376, 32768, 34816, 49152, 65537, 98712, 131072, 131073, 286720};
  int64_t total = 0;
  std::vector<std::pair<void *, size_t>> blocks;
  for (size_t size : sizes) {
    void *p = qv_malloc_tls(size);
    ASSERT_NE(p, nullptr);
    ASSERT_GE(malloc_usable_size(p), size) << size;
    memset(p, 0xcd, size);
    blocks.emplace_back(p, size);
    total += (int64_t)size;
  }
  EXPECT_EQ(qv_tls_malloc_counter - start, total);
  for (const auto &[p, size] : blocks) qv_free_tls(p, size);
  EXPECT_EQ(qv_tls_malloc_counter, start);
  for (size_t size : sizes) {
    auto *p = static_cast<unsigned char *>(qv_calloc_tls(size));
    ASSERT_NE(p, nullptr);
    for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size << " at " << i;
    EXPECT_EQ(qv_tls_malloc_counter - start, (int64_t)size);
    qv_free_tls(p, size);
  }
  EXPECT_EQ(qv_tls_malloc_counter, start);
}

TEST(MemoryTest, ZeroedBlocksAreZeroedWhenTheyWereUsedBefore) {
  for (size_t size : {1u, 8u, 9u, 24u, 64u, 100u, 128u, 129u}) {
    std::vector<void *> dirty;
    for (int k = 0; k < 8; k++) {
      void *p = qv_malloc_tls(size);
      memset(p, 0xff, size);
      dirty.push_back(p);
    }
    for (void *p : dirty) qv_free_tls(p, size);
    for (int k = 0; k < 8; k++) {
      auto *p = static_cast<unsigned char *>(qv_calloc_tls(size));
      ASSERT_NE(p, nullptr);
      for (size_t i = 0; i < size; i++) ASSERT_EQ(p[i], 0) << size << " at " << i;
      dirty[k] = p;
    }
    for (void *p : dirty) qv_free_tls(p, size);
  }
}

// More blocks than a thread keeps, released on a thread that then ends, and
// a null block: the count goes back to where it was on each thread.
TEST(MemoryTest, ThreadsGiveBackWhatTheyKeep) {
  std::thread t([] {
    const int64_t start = qv_tls_malloc_counter;
    std::vector<void *> blocks;
    for (int k = 0; k < 500; k++) blocks.push_back(qv_malloc_tls(48));
    for (void *p : blocks) qv_free_tls(p, 48);
    qv_free_tls(nullptr, 0);
    EXPECT_EQ(qv_tls_malloc_counter, start);
    void *again = qv_malloc_tls(48);
    EXPECT_GE(malloc_usable_size(again), 48u);
    qv_free_tls(again, 48);
  });
  t.join();
}

// The start-up region, opened on a thread of its own (a process opens one
// region at most): blocks one after the other, 16-byte aligned, zeroed when
// asked for zeroed (over a block written before), counted and uncounted as
// any other; a block given back is handed out again only for a size of its
// class (never given to the process allocator, also when the thread's kept
// blocks are given back at its end); another thread, a block larger than the room left and every block
// after the close come from the process allocator; the region's blocks
// stay valid after the close.
TEST(MemoryTest, StartupRegionHandsOutItsBlocksInTurnUntilClosed) {
  std::thread t([] {
    constexpr size_t kSize = 64 << 10;
    if (!qv_memory__open_region(kSize, nullptr)) {
      GTEST_SKIP() << "no start-up region in this build";
    }
    const uintptr_t start = qv_memory_region_start;
    ASSERT_NE(start, 0u);
    ASSERT_EQ(qv_memory_region_size, kSize);
    EXPECT_FALSE(qv_memory__open_region(kSize, nullptr)) << "a second region";
    // The region's memory written over first: zeroed blocks must not take
    // what the allocator left there for zero.
    memset(reinterpret_cast<void *>(start), 0xee, kSize);
    const int64_t counted = qv_tls_malloc_counter;
    std::vector<std::pair<unsigned char *, size_t>> blocks;
    uintptr_t next = start;
    for (size_t size : {1u, 7u, 16u, 17u, 100u, 128u, 129u, 4000u}) {
      const bool zeroed = size % 2 == 0;
      auto *p = static_cast<unsigned char *>(zeroed ? qv_calloc_tls(size) : qv_malloc_tls(size));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ((uintptr_t)p, next) << size;
      EXPECT_TRUE(qv_memory__in_region(p)) << size;
      if (zeroed) {
        for (size_t i = 0; i < size; i++) {
          ASSERT_EQ(p[i], 0) << size << " at " << i;
        }
      }
      memset(p, 0xee, size);
      next += (size + 15) & ~(size_t)15;
      blocks.emplace_back(p, size);
    }
    int64_t total = 0;
    for (const auto &b : blocks) total += (int64_t)b.second;
    EXPECT_EQ(qv_tls_malloc_counter - counted, total);
    // Given back: uncounted, and the next block comes after them all.
    for (const auto &b : blocks) qv_free_tls(b.first, b.second);
    EXPECT_EQ(qv_tls_malloc_counter, counted);
    void *again = qv_malloc_tls(48);
    EXPECT_EQ((uintptr_t)again, next);
    qv_free_tls(again, 48);
    // The block of 17 bytes (rounded to 32) serves a request of 24.
    auto *reused = static_cast<unsigned char *>(qv_malloc_tls(24));
    EXPECT_EQ(reused, blocks[3].first);
    memset(reused, 0x22, 24);
    qv_free_tls(reused, 24);
    next += 48;
    // Other threads allocate as before.
    std::thread other([] {
      void *p = qv_malloc_tls(48);
      EXPECT_FALSE(qv_memory__in_region(p));
      qv_free_tls(p, 48);
    });
    other.join();
    // More than the room left: from the process allocator, and the region
    // goes on after it.
    void *big = qv_malloc_tls(kSize);
    ASSERT_NE(big, nullptr);
    EXPECT_FALSE(qv_memory__in_region(big));
    EXPECT_GE(malloc_usable_size(big), kSize);
    qv_free_tls(big, kSize);
    void *small = qv_calloc_tls(32);
    EXPECT_EQ((uintptr_t)small, next);
    qv_memory__close_region();
    void *after = qv_malloc_tls(32);
    EXPECT_FALSE(qv_memory__in_region(after));
    qv_free_tls(after, 32);
    // Still valid, and still uncounted when given back after the close.
    memset(small, 0x11, 32);
    const int64_t before = qv_tls_malloc_counter;
    qv_free_tls(small, 32);
    EXPECT_EQ(qv_tls_malloc_counter, before - 32);
    EXPECT_TRUE(qv_memory__in_region(small));
  });
  t.join();
}

}  // namespace
