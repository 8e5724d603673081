// Growth, appends and the stream role of qv_buffer_t, and the counted allocator.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "foundation/buffer_grow.h"
#include "qv/buffer.h"
#include "qv/memory.h"
#include "tests/support/exhaust_memory.h"

namespace {

struct Buf {
  qv_buffer_t b{};
  ~Buf() { qv_free_tls(b.data, b.capacity); }
  std::string str() const { return std::string((const char *)b.data, b.size); }
};

TEST(Memory, CountsAllocationsAndReleases) {
  int64_t before = qv_tls_malloc_counter;
  void *p = qv_malloc_tls(100);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before + 100);
  qv_free_tls(p, 100);
  EXPECT_EQ(qv_tls_malloc_counter, before);
  qv_free_tls(nullptr, 16);
  EXPECT_EQ(qv_tls_malloc_counter, before - 16);
  qv_tls_malloc_counter = before;
}

TEST(Memory, CallocZeroesAndCounts) {
  int64_t before = qv_tls_malloc_counter;
  uint8_t *p = (uint8_t *)qv_calloc_tls(64);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before + 64);
  for (int i = 0; i < 64; i++) EXPECT_EQ(p[i], 0) << i;
  qv_free_tls(p, 64);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(Memory, FailedAllocationIsNotCounted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator ends the process instead of failing";
#endif
  int64_t before = qv_tls_malloc_counter;
  void *p = qv_malloc_tls(SIZE_MAX / 2);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(qv_tls_malloc_counter, before);
}

TEST(Buffer, FirstByteGivesCapacityFourAndRoomForNul) {
  Buf b;
  qv_buffer__add_char(&b.b, 'x');
  EXPECT_EQ(b.b.capacity, 4u);
  EXPECT_EQ(b.b.size, 1u);
  EXPECT_GT(b.b.capacity, b.b.size);
  b.b.data[b.b.size] = 0;
  EXPECT_STREQ((const char *)b.b.data, "x");
}

TEST(Buffer, GrowsToPowersOfTwoAtTheDocumentedPoints) {
  // capacity after appending the k-th byte, one byte at a time
  struct Step {
    uint32_t size, capacity;
  } steps[] = {{1, 4}, {2, 4}, {3, 8}, {6, 8}, {7, 16}, {14, 16}, {15, 32}, {30, 32}, {31, 64}};
  Buf b;
  uint32_t k = 0;
  for (const Step &s : steps) {
    while (k < s.size) qv_buffer__add_char(&b.b, (uint8_t)('a' + k++ % 26));
    EXPECT_EQ(b.b.capacity, s.capacity) << "size " << s.size;
  }
  std::string want;
  for (uint32_t i = 0; i < k; i++) want += (char)('a' + i % 26);
  EXPECT_EQ(b.str(), want);
}

TEST(Buffer, PrepareUsesSizePlusThree) {
  Buf b;
  qv_buffer__prepare(&b.b, 13);  // 0 + 13 + 3 = 16
  EXPECT_EQ(b.b.capacity, 16u);
  EXPECT_EQ(b.b.size, 0u);
  qv_buffer__add_str(&b.b, "0123456789abc", 13);
  EXPECT_EQ(b.b.capacity, 16u);  // the prepared room is used without growing
}

TEST(Buffer, EmptyAppendLeavesBufferUnallocated) {
  Buf b;
  qv_buffer__add_str(&b.b, "abc", 0);
  qv_buffer__add_cstr(&b.b, "");
  qv_buffer__add_str_escaped(&b.b, "abc", 0);
  qv_buffer__add_hex(&b.b, "abc", 0);
  EXPECT_EQ(b.b.data, nullptr);
  EXPECT_EQ(b.b.capacity, 0u);
  EXPECT_EQ(b.b.size, 0u);
}

TEST(Buffer, ClearKeepsStorageAndClearSecureZeroesAllOfIt) {
  Buf b;
  for (int i = 0; i < 20; i++) qv_buffer__add_char(&b.b, 0xAB);
  uint8_t *data = b.b.data;
  uint32_t cap = b.b.capacity;
  memset(b.b.data, 0xCD, cap);  // bytes beyond size too
  qv_buffer__clear(&b.b);
  EXPECT_EQ(b.b.size, 0u);
  EXPECT_EQ(b.b.data, data);
  EXPECT_EQ(b.b.capacity, cap);
  EXPECT_EQ(b.b.data[cap - 1], 0xCD);
  b.b.size = 3;
  qv_buffer__clear_secure(&b.b);
  EXPECT_EQ(b.b.size, 0u);
  for (uint32_t i = 0; i < cap; i++) ASSERT_EQ(b.b.data[i], 0) << i;
}

TEST(Buffer, AppendsStringsAndHex) {
  Buf b;
  qv_buffer__add_cstr(&b.b, "ab");
  qv_buffer__add_str(&b.b, "cdef", 2);
  const uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  qv_buffer__add_hex(&b.b, bytes, 4);
  EXPECT_EQ(b.str(), "abcd000fa5ff");
}

TEST(Buffer, SyserrAppendsTheTextOfErrnoAndKeepsErrno) {
  Buf b;
  qv_buffer__add_cstr(&b.b, "open: ");
  errno = ENOENT;
  qv_buffer__add_syserr(&b.b);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(b.str(), std::string("open: ") + strerror(ENOENT));
  // An unknown code still yields text written at the end of the buffer.
  qv_buffer__clear(&b.b);
  errno = 99999;
  qv_buffer__add_syserr(&b.b);
  EXPECT_GT(b.b.size, 0u);
  EXPECT_EQ(b.str().find('\0'), std::string::npos);
}

TEST(Buffer, GrowthBeyondFourGiBEndsTheProcess) {
  // A buffer claiming almost 4 GiB: growing it must not wrap around.
  qv_buffer_t b{};
  b.size = UINT32_MAX - 10;
  EXPECT_DEATH(qv_buffer__prepare(&b, 100), "out of memory");
  qv_buffer_t c{};
  c.size = 5;
  EXPECT_DEATH(qv_buffer__prepare(&c, UINT32_MAX - 2), "out of memory");
}

// Inside a failable scope an append that cannot grow its buffer writes
// nothing and is recorded; outside one it ends the process.
TEST(Buffer, FailableScopeDropsAppendsThatCannotGrow) {
  const uint8_t bytes[4] = {1, 2, 0xab, 0xcd};
  struct Case {
    const char *name;
    void (*append)(qv_buffer_t *, const uint8_t *);
  };
  const Case cases[] = {
      {"char", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_char(b, 'x'); }},
      {"str", [](qv_buffer_t *b, const uint8_t *p) { qv_buffer__add_str(b, p, 4); }},
      {"cstr", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_cstr(b, "text"); }},
      {"hex", [](qv_buffer_t *b, const uint8_t *p) { qv_buffer__add_hex(b, p, 4); }},
      {"hex of 2 GiB", [](qv_buffer_t *b, const uint8_t *p) { qv_buffer__add_hex(b, p, UINT32_MAX / 2 + 1); }},
      {"int", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_int(b, -1234567, ','); }},
      {"syserr", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_syserr(b); }},
      {"escaped", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_str_escaped(b, "a\tb", 4); }},
      {"json escaped", [](qv_buffer_t *b, const uint8_t *) { qv_buffer__add_str_json_escaped(b, "a\x01\xff", 3); }},
  };
  (void)qv_buffer__take_lost();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // A buffer claiming almost 4 GiB: every append would pass the bound
    // (except the 2 GiB hex, which passes it by its own length).
    const bool own_bound = strcmp(c.name, "hex of 2 GiB") == 0;
    qv_buffer_t b{};
    if (!own_bound) b.size = UINT32_MAX - 3;
    const qv_buffer_t before = b;
    {
      qv_buffer_failable_t scope;
      errno = EBADF;
      c.append(&b, bytes);
      EXPECT_EQ(errno, EBADF);
      EXPECT_EQ(b.size, before.size);
      EXPECT_EQ(b.capacity, before.capacity);
      EXPECT_EQ(b.data, nullptr);
    }
    EXPECT_TRUE(qv_buffer__take_lost());
    EXPECT_FALSE(qv_buffer__take_lost());  // taken
    EXPECT_DEATH(c.append(&b, bytes), "out of memory");
  }
}

TEST(Buffer, FailedScopeFailsAtOnceUntilTheNextOutermostScope) {
  (void)qv_buffer__take_lost();
  qv_buffer_t huge{};
  huge.size = UINT32_MAX - 3;
  qv_buffer_t small{};
  {
    qv_buffer_failable_t outer;
    qv_buffer__add_str(&small, "ab", 2);  // room is had while nothing failed
    EXPECT_EQ(small.size, 2u);
    {
      qv_buffer_failable_t inner;
      qv_buffer__add_char(&huge, 'x');
    }
    // The value being written is lost: even a small growth is not tried, but
    // what fits is still written.
    qv_buffer__add_str(&small, "0123456789", 10);
    EXPECT_EQ(small.size, 2u);
    qv_buffer__add_char(&small, 'c');
    EXPECT_EQ(small.size, 3u);
  }
  {
    qv_buffer_failable_t next;  // a new value: growth is tried again
    qv_buffer__add_str(&small, "0123456789", 10);
    EXPECT_EQ(small.size, 13u);
  }
  EXPECT_TRUE(qv_buffer__take_lost());  // kept across scopes until taken
  EXPECT_FALSE(qv_buffer__take_lost());
  // prepare is promised room: it ends the process even inside a scope.
  EXPECT_DEATH(
      {
        qv_buffer_failable_t scope;
        qv_buffer__prepare(&huge, 100);
      },
      "out of memory");
  qv_free_tls(small.data, small.capacity);
}

TEST(BufferStream, ExtendsFromOneMiBByDoubling) {
  struct Case {
    uint32_t capacity, size, want;
  } cases[] = {{0, 3000000, 4u << 20}, {0, 10, 1u << 20}, {1u << 20, 1u << 20, 2u << 20}, {1u << 20, 5u << 20, 8u << 20}};
  for (const Case &c : cases) {
    qv_buffer_t b{};
    if (c.capacity != 0) {
      b.data = (uint8_t *)qv_malloc_tls(c.capacity);
      b.capacity = c.capacity;
      memset(b.data, 0x5A, c.capacity);
      b.cursor = b.data + 123;
    }
    b.size = c.size;
    qv_buffer__extends(&b);
    EXPECT_EQ(b.capacity, c.want) << c.capacity << " " << c.size;
    if (c.capacity != 0) {
      EXPECT_EQ(b.cursor, b.data + 123);
      EXPECT_EQ(b.data[c.capacity - 1], 0x5A);
    } else {
      EXPECT_EQ(b.cursor, b.data);
    }
    qv_free_tls(b.data, b.capacity);
  }
}

TEST(BufferStream, ReserveGrowsWhileReservationReachesCapacity) {
  Buf b;
  qv_buffer__reserve(&b.b, 9);
  EXPECT_EQ(b.b.size, 9u);
  EXPECT_EQ(b.b.capacity, 1u << 20);
  ASSERT_EQ(b.b.cursor, b.b.data);
  b.b.cursor += 3;
  qv_buffer__reserve(&b.b, (1u << 20) - 9);  // reservation == capacity: grows
  EXPECT_EQ(b.b.capacity, 2u << 20);
  EXPECT_EQ(b.b.cursor, b.b.data + 3);
  // A reservation past 4 GiB - 1 bytes is refused without wrapping around
  // and without touching the stream.
  qv_buffer_t big{};
  big.size = UINT32_MAX - 4;
  EXPECT_FALSE(qv_buffer__reserve(&big, 9));
  EXPECT_EQ(big.size, UINT32_MAX - 4);
  EXPECT_EQ(big.data, nullptr);
  EXPECT_EQ(big.capacity, 0u);
}

// A stream whose growth cannot be had is left as it was, bytes, cursor and
// reservation, and takes what fits in its capacity afterwards.
TEST(BufferStream, GrowthWithoutMemoryFailsAndKeepsTheStream) {
  if (!test_support::kCanExhaustMemory) GTEST_SKIP() << "the sanitizer's shadow needs the whole address space";
  Buf b;
  ASSERT_TRUE(qv_buffer__reserve(&b.b, 1000));
  for (uint32_t i = 0; i < b.b.capacity; i++) b.b.data[i] = (uint8_t)(i * 7);
  b.b.cursor = b.b.data + 1000;
  const qv_buffer_t before = b.b;
  const int status = test_support::with_memory_exhausted({1u << 20, 64u << 10, 4096, 64}, [&b, before]() {
    auto unchanged = [&]() {
      if (b.b.data != before.data || b.b.capacity != before.capacity || b.b.size != before.size ||
          b.b.cursor != before.cursor)
        return false;
      for (uint32_t i = 0; i < b.b.capacity; i++)
        if (b.b.data[i] != (uint8_t)(i * 7)) return false;
      return true;
    };
    if (qv_buffer__reserve(&b.b, 64u << 20)) return 10;
    if (!unchanged()) return 11;
    // The reservation reaching the capacity needs a doubling too.
    if (qv_buffer__reserve(&b.b, before.capacity - before.size)) return 12;
    if (!unchanged()) return 13;
    b.b.size = before.capacity;
    if (qv_buffer__extends(&b.b)) return 14;
    b.b.size = before.size;
    if (!unchanged()) return 15;
    if (!qv_buffer__reserve(&b.b, 24) || b.b.size != before.size + 24 || b.b.data != before.data) return 16;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Buffer, PrepareKeepsStreamCursorOffset) {
  Buf b;
  qv_buffer__add_cstr(&b.b, "abc");
  b.b.cursor = b.b.data + 2;
  qv_buffer__prepare(&b.b, 100);
  EXPECT_EQ(b.b.cursor, b.b.data + 2);
  EXPECT_EQ(b.str(), "abc");
}

}  // namespace
