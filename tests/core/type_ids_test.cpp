// The tag-to-type table of the core library's type ids.
#include <gtest/gtest.h>

#include "qv/core_types.h"
#include "qv/value.h"

namespace {

// The table holds pointers to the type id globals, not copies of their values, so the entries are
// compared by address. A tag without a type id has a null pointer, which must be checked before
// dereferencing.
TEST(TypeIds, TableEntries) {
  EXPECT_EQ(*sbi_to_qv_types[QV_NULL], 0u);
  EXPECT_EQ(*sbi_to_qv_types[QV_OBJECT], 0xffffffffu);
  EXPECT_EQ(sbi_to_qv_types[QV_RAW], nullptr);
  EXPECT_EQ(sbi_to_qv_types[QV_ENUM], nullptr);
  EXPECT_EQ(sbi_to_qv_types[QV_BLOCK_REF], nullptr);
  struct Entry {
    uint32_t tag;
    const uint32_t *global;
  } entries[] = {
      {QV_BOOL, &qv_core_bool},         {QV_CHAR, &qv_core_char},           {QV_INT, &qv_core_int},
      {QV_FLOAT, &qv_core_float},       {QV_NODE, &qv_core_node},           {QV_NODE_TIME, &qv_core_nodeTime},
      {QV_NODE_INDEX, &qv_core_nodeIndex}, {QV_NODE_LIST, &qv_core_nodeList}, {QV_NODE_GEO, &qv_core_nodeGeo},
      {QV_GEO, &qv_core_geo},           {QV_TIME, &qv_core_time},           {QV_DURATION, &qv_core_duration},
      {QV_TI2D, &qv_core_ti2d},         {QV_TI3D, &qv_core_ti3d},           {QV_TI4D, &qv_core_ti4d},
      {QV_TI5D, &qv_core_ti5d},         {QV_TI6D, &qv_core_ti6d},           {QV_TI10D, &qv_core_ti10d},
      {QV_TF2D, &qv_core_tf2d},         {QV_TF3D, &qv_core_tf3d},           {QV_TF4D, &qv_core_tf4d},
      {QV_FUNCTION, &qv_core_function}, {QV_ANY, &qv_core_any},
  };
  for (const Entry &e : entries) EXPECT_EQ(sbi_to_qv_types[e.tag], e.global) << e.tag;
}

// Because the lookup reads through the pointer at call time, it sees the 17 assigned here. Tags
// that have no type id, such as QV_RAW with its null entry, give 0.
TEST(TypeIds, LookupFollowsTheGlobals) {
  uint32_t saved = qv_core_time;
  qv_core_time = 17;
  EXPECT_EQ(qv_core__type_of_tag(QV_TIME), 17u);
  // The global is shared by the whole process, so it is put back for other tests; EXPECT_EQ above
  // does not return early on failure, so this line still runs.
  qv_core_time = saved;
  EXPECT_EQ(qv_core__type_of_tag(QV_RAW), 0u);
  EXPECT_EQ(qv_core__type_of_tag(QV_SYMBOL_STRING), 0u);
  EXPECT_EQ(qv_core__type_of_tag(200), 0u);
}

}  // namespace
