// The record of a build's inputs: a file recorded with its bytes still
// matches when read back from disk, whatever its size against the reader's
// chunks, and no longer does once one byte changes or one more is added.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "compiler/build_inputs.h"
#include "qv/memory.h"

namespace {

struct temp_file {
  std::string dir, path;
  temp_file() {
    char t[] = "/tmp/qv_build_inputs_XXXXXX";
    dir = mkdtemp(t);
    path = dir + "/source.qvl";
  }
  ~temp_file() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
  void write(const std::vector<uint8_t> &bytes) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
  }
};

bool unchanged_against(const std::string &path, const std::vector<uint8_t> &recorded) {
  qv_buffer_t record{};
  qv_build_inputs__add_file(&record, path.c_str(), recorded.data(), recorded.size());
  const bool same = qv_build_inputs__unchanged(record.data, record.size);
  qv_free_tls(record.data, record.capacity);
  return same;
}

TEST(BuildInputs, AFileMatchesItsRecordAtEverySizeAroundTheReadChunk) {
  temp_file f;
  std::mt19937 rng(7);
  for (size_t size : {0ul, 1ul, 14ul, 4095ul, 65535ul, 65536ul, 65537ul, 200001ul}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> bytes(size);
    for (uint8_t &b : bytes) b = (uint8_t)rng();
    f.write(bytes);
    EXPECT_TRUE(unchanged_against(f.path, bytes));
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0x2a);
    EXPECT_FALSE(unchanged_against(f.path, longer)) << "a byte short";
    if (size == 0) continue;
    std::vector<uint8_t> other = bytes;
    other[size - 1] ^= 1;
    EXPECT_FALSE(unchanged_against(f.path, other)) << "the last byte differs";
    other = bytes;
    other[size / 2] ^= 0x80;
    EXPECT_FALSE(unchanged_against(f.path, other)) << "a middle byte differs";
  }
}

}  // namespace
