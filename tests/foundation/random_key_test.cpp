#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "foundation/random_key.h"

namespace {

TEST(RandomKey, ZeroBytesSucceed) { EXPECT_TRUE(qv_crypto__gen_key(nullptr, 0)); }

TEST(RandomKey, FillsAndDiffers) {
  uint8_t a[64] = {}, b[64] = {};
  ASSERT_TRUE(qv_crypto__gen_key(a, sizeof a));
  ASSERT_TRUE(qv_crypto__gen_key(b, sizeof b));
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  uint8_t zero[64] = {};
  EXPECT_NE(memcmp(a, zero, sizeof a), 0);
}

TEST(RandomKey, LargerThanOneRequest) {
  // Past the per-call ceiling the rest comes from further calls: the tail
  // must be filled too.
  const size_t n = 0x1ffffff + 4096;
  std::vector<uint8_t> big(n, 0);
  ASSERT_TRUE(qv_crypto__gen_key(big.data(), n));
  size_t nonzero = 0;
  for (size_t i = n - 4096; i < n; i++) nonzero += big[i] != 0;
  EXPECT_GT(nonzero, 3900u);
}

TEST(RandomKey, FailureReportsFalseAndHandsOutNoRandomBytes) {
  long page = sysconf(_SC_PAGESIZE);
  void *mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  uint8_t *p = static_cast<uint8_t *>(mem);
  memset(p, 0xaa, page);
  ASSERT_EQ(mprotect(p + page, page, PROT_NONE), 0);
  // The second page cannot be written, so the kernel fails part way.
  EXPECT_FALSE(qv_crypto__gen_key(p, 2 * page));
  // Whatever was filled before the failure has been wiped; the rest is as
  // it was.
  for (long i = 0; i < page; i++) ASSERT_TRUE(p[i] == 0 || p[i] == 0xaa) << i;
  munmap(mem, 2 * page);
}

}  // namespace
