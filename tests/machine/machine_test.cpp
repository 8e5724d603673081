// The machine record's lifecycle over a store: start and stop in each mode,
// module variables in the root object, and what a failed call leaves in the
// store and in the cache.
#include "qv/block.h"
#include "qv/cache.h"
#include "tests/machine/vm_fixture.h"

using namespace vm_test;

namespace {

// x = <int arg>; then throw when the second argument is true.
struct WriteProgram {
  Program P;
  uint32_t write = 0, read = 0, fresh_block = 0, new_block_then = 0;

  WriteProgram() {
    write = P.function("write", {{"v", 0, false}, {"fail", 0, false}});
    P.op(QV_OP_LOAD_LVAR, 0);
    P.op(QV_OP_STORE_MVAR, 0);
    P.op(QV_OP_LOAD_LVAR, 1);
    uint32_t j = P.op(QV_OP_POP_JOF, 0);
    P.push_str("failed on purpose");
    P.op(QV_OP_THROW);
    P.patch(j, P.here());
    P.op(QV_OP_POP, 2);
    P.op(QV_OP_CALL_END);
    read = P.function("read");
    P.op(QV_OP_LOAD_MVAR, 0);
    P.op(QV_OP_RET);
    // A native that makes a new dirty block and lets it go idle at once; it
    // returns the block's id.
    fresh_block = P.native("fresh_block", +[](qv_machine_t *m) {
      qv_block_t *b = qv_cache__new_block(&m->cache, 0, QV_BLOCK_TYPE_NODE_SLOTS, m);
      b->payload[0] = qv_sbi_entry_t{0, 77, 1, 0, QV_INT};
      b->entries = 1;
      uint64_t id = b->id;
      qv_cache__release(m, b);
      qv_machine__set_result(m, id, QV_INT);
    });
    new_block_then = P.function("new_block_then", {{"fail", 0, false}});
    P.push_fn(fresh_block);
    P.op(QV_OP_CALL_FN, 0);
    P.op(QV_OP_LOAD_LVAR, 0);
    uint32_t k = P.op(QV_OP_POP_JOF, 0);
    P.op(QV_OP_THROW);
    P.patch(k, P.here());
    P.op(QV_OP_RET);
  }
};

TEST(MachineLifecycle, CallThatChangesNothingWritesNoRootRecord) {
  WriteProgram W;
  Store S;
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.read));
  EXPECT_EQ(M.code(), 0u);
  EXPECT_EQ(M.m->result_type, QV_NULL);
  EXPECT_FALSE(S.has(0));
  EXPECT_EQ(M.m->root, nullptr);
  EXPECT_EQ(M.m->store.read_txn, nullptr);
}

TEST(MachineLifecycle, WrittenModuleVariableIsReadByTheNextCall) {
  WriteProgram W;
  Store S;
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.write, {{5, QV_INT}, {0, QV_BOOL}}));
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_TRUE(S.has(0));
  Machine R(W.P);
  EXPECT_TRUE(R.call_in(S, QV_MODE_READ, W.read));
  ASSERT_EQ(R.code(), 0u) << R.message();
  EXPECT_EQ(R.m->result_type, QV_INT);
  EXPECT_EQ(R.result_int(), 5);
}

TEST(MachineLifecycle, FailedWriteCallCommitsNothing) {
  WriteProgram W;
  Store S;
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.write, {{5, QV_INT}, {0, QV_BOOL}}));
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.write, {{9, QV_INT}, {1, QV_BOOL}}));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_THROW);
  Machine R(W.P);
  R.call_in(S, QV_MODE_READ, W.read);
  EXPECT_EQ(R.result_int(), 5);
}

TEST(MachineLifecycle, BlocksEvictedDuringAFailedCallDoNotPersist) {
  WriteProgram W;
  Store S;
  // A limit of one byte: every block that goes idle is evicted at once,
  // written into the call's transaction first.
  Machine M(W.P, 1);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.new_block_then, {{1, QV_BOOL}}));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_THROW);
  qv_core_error_t *e = M.error();
  ASSERT_NE(e, nullptr);
  uint64_t failed_id = e->value;
  EXPECT_EQ(M.m->cache.used, 0u);  // it was evicted
  EXPECT_FALSE(S.has(failed_id));
  EXPECT_FALSE(S.has(0));
  // The same call without the failure stores its block and the root record.
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.new_block_then, {{0, QV_BOOL}}));
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_TRUE(S.has((uint64_t)M.result_int()));
  EXPECT_TRUE(S.has(0));
}

// A call without @write runs in a read-only transaction: a change to stored
// data is the call's error (none of it is kept, nothing stays cached), while
// a call that only reads succeeds.
TEST(MachineLifecycle, ReadOnlyCallThatChangesStoredDataFailsAndKeepsNothing) {
  WriteProgram W;
  struct Case {
    const char *what;
    uint32_t function;
    std::pair<uint64_t, uint32_t> arg;
    bool fails;
    const char *name;
    uint32_t frames;  // of the Error: the assignment's position, or none at the call's end
  };
  const Case cases[] = {
      {"a module variable assigned", W.write, {5, QV_INT}, true, "app::write", 1},
      {"a block dirtied", W.new_block_then, {0, QV_BOOL}, true, "app::new_block_then", 0},
      {"only read", W.read, {0, QV_NULL}, false, "", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Store S;
    Machine M(W.P);
    testing::internal::CaptureStderr();
    bool stopped = c.function == W.read ? M.call_in(S, QV_MODE_READ, c.function)
                   : c.function == W.write
                       ? M.call_in(S, QV_MODE_READ, c.function, {c.arg, {0, QV_BOOL}})
                       : M.call_in(S, QV_MODE_READ, c.function, {c.arg});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(err, "") << "the error is the call's, not a store failure on the side";
    if (c.fails) {
      EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
      EXPECT_EQ(M.message(), std::string("stored data changed by a call without @write: add @write to ") + c.name);
      ASSERT_NE(M.error(), nullptr);
      EXPECT_EQ(M.error()->frame_count, c.frames);
    } else {
      EXPECT_EQ(M.code(), 0u);
      EXPECT_EQ(M.error(), nullptr);
    }
    EXPECT_EQ(M.m->cache.used, 0u);
    EXPECT_FALSE(S.has(0));
    EXPECT_FALSE(S.has(1));
    // The same machine serves a writing call afterwards.
    EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.write, {{9, QV_INT}, {0, QV_BOOL}}));
    EXPECT_EQ(M.code(), 0u);
    EXPECT_TRUE(S.has(0));
  }
}

TEST(MachineLifecycle, ModesTwoAndThreeDoNotStart) {
  WriteProgram W;
  Store S;
  Machine M(W.P);
  for (uint32_t mode : {QV_MODE_COPY_ON_WRITE, QV_MODE_VOLATILE}) {
    M.prepare(W.read);
    M.m->mode = mode;
    EXPECT_FALSE(qv_machine__start(M.m, S.env, S.dbi));
    EXPECT_EQ(M.m->store.read_txn, nullptr);
    EXPECT_FALSE(qv_machine__stop(M.m));
  }
}

TEST(MachineLifecycle, ProgramWithoutRootTypeDoesNotStart) {
  Store S;
  qv_program_t bare{};
  qv_program__encode_symbol(&bare, "x", 1);
  qv_machine_t *m = qv_machine__create(1 << 20);
  m->program = &bare;
  m->mode = QV_MODE_WRITE;
  EXPECT_FALSE(qv_machine__start(m, S.env, S.dbi));
  EXPECT_EQ(m->store.write_txn, nullptr);
  EXPECT_EQ(m->store.read_txn, nullptr);
  // No transaction stayed open: a writer can begin.
  qv_store_t probe{};
  EXPECT_TRUE(qv_store__begin(&probe, S.env, S.dbi, true));
  qv_store__abort(&probe);
  qv_machine__destroy(m);
  qv_program__finalize(&bare);
}

TEST(MachineLifecycle, StopReleasesTheStackOnce) {
  WriteProgram W;
  Store S;
  uint32_t f = W.P.function("leave_values");
  W.P.op(QV_OP_PUSH_OBJ, W.P.t_Other);
  W.P.op(QV_OP_PUSH_OBJ, W.P.t_Other);
  W.P.op(QV_OP_CALL_END);
  Machine M(W.P);
  int64_t before = M.live();
  testing::internal::CaptureStdout();
  EXPECT_TRUE(M.call_in(S, QV_MODE_READ, f));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "remaining 2\n");
  EXPECT_EQ(M.m->stack.size, 0u);
  EXPECT_EQ(M.live(), before);
}

TEST(MachineLifecycle, ResultFromTheRootGraphOutlivesStop) {
  WriteProgram W;
  Store S;
  uint32_t keep = W.P.function("keep");
  W.P.op(QV_OP_PUSH_OBJ, W.P.t_Derived);
  W.P.op(QV_OP_STORE_MVAR, 0);
  W.P.op(QV_OP_LOAD_MVAR, 0);
  W.P.op(QV_OP_RET);
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, keep));
  ASSERT_EQ(M.code(), 0u) << M.message();
  ASSERT_EQ(M.m->result_type, QV_OBJECT);
  qv_object_t *o = (qv_object_t *)M.m->result;
  EXPECT_EQ(o->type, W.P.t_Derived);
  EXPECT_EQ(o->owner, nullptr);
  EXPECT_EQ(o->refcount, 1u);
  EXPECT_TRUE(S.has(0));
}

// A new object holding a member of the root's graph, the call's result past
// stop: it holds a copy of its own, not the member freed with the root.
qv_object_t *g_wrapped = nullptr;
uint32_t g_wrapper_type = 0;

TEST(MachineLifecycle, NewValueHoldingARootMemberOutlivesStop) {
  WriteProgram W;
  Store S;
  g_wrapper_type = W.P.t_singleton;
  uint32_t wrap = W.P.native("wrap", +[](qv_machine_t *m) {
    const uint32_t base = m->frames.cur->base;
    g_wrapped = (qv_object_t *)m->stack.data[base].u;
    qv_object_t *o = qv_object__create_by_type_id(m->program, g_wrapper_type);
    ASSERT_TRUE(qv_object__set_at(o, 1, m->stack.data[base].u, QV_OBJECT, m));
    qv_machine__set_result(m, (uint64_t)o, QV_OBJECT);
  }, {{"v", 0, false}});
  uint32_t keep = W.P.function("keep_inside");
  W.P.op(QV_OP_PUSH_OBJ, W.P.t_Derived);
  W.P.op(QV_OP_STORE_MVAR, 0);
  W.P.push_fn(wrap);
  W.P.op(QV_OP_LOAD_MVAR, 0);
  W.P.op(QV_OP_CALL_FN, 1);
  W.P.op(QV_OP_RET);
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, keep));
  ASSERT_EQ(M.code(), 0u) << M.message();
  ASSERT_EQ(M.m->result_type, QV_OBJECT);
  qv_object_t *o = (qv_object_t *)M.m->result;
  ASSERT_EQ(o->type, W.P.t_singleton);
  EXPECT_EQ(o->owner, nullptr);
  qv_type_t tag = QV_NULL;
  qv_object_t *member = (qv_object_t *)qv_object__get_offset(o, 1, &tag, &W.P.p);
  ASSERT_EQ(tag, QV_OBJECT);
  ASSERT_NE(g_wrapped, nullptr);
  EXPECT_NE(member, g_wrapped) << "the result still holds the member of the released root";
  if (member == g_wrapped) {
    // The result must not be released again: its member is gone.
    M.m->result_type = QV_NULL;
    M.m->result = 0;
    return;
  }
  EXPECT_EQ(member->type, W.P.t_Derived);
  EXPECT_EQ(member->owner, nullptr);
  EXPECT_EQ(member->refcount, 1u);
  EXPECT_TRUE(S.has(0));
}

TEST(MachineLifecycle, SecondCallFindsTheBlocksOfTheFirstInTheCache) {
  WriteProgram W;
  Store S;
  uint32_t load = W.P.native("load", +[](qv_machine_t *m) {
    int64_t id = m->stack.data[m->frames.cur->base].i;
    bool ok = qv_machine_load(m, (uint64_t)id);
    if (ok) qv_cache__release(m, m->loaded_block);
    qv_machine__set_result(m, ok ? 1 : 0, QV_BOOL);
  }, {{"id", 0, false}});
  Machine M(W.P);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.new_block_then, {{0, QV_BOOL}}));
  uint64_t id = (uint64_t)M.result_int();
  ASSERT_EQ(M.m->cache.used, 1u);
  qv_block_t *cached = qv_cache_map__get(&M.m->cache, id);
  ASSERT_NE(cached, nullptr);
  EXPECT_TRUE(M.call_in(S, QV_MODE_READ, load, {{id, QV_INT}}));
  EXPECT_EQ(M.m->result, 1u);
  EXPECT_EQ(qv_cache_map__get(&M.m->cache, id), cached);
}

// A write call that fails after one of its changed blocks was written out
// (evicted) and read back leaves nothing of it in the cache: the read-back
// block is clean but holds what the store gave up, and the next call on the
// same machine must read the committed value.
TEST(MachineLifecycle, ABlockReadBackInAFailedCallIsNotKept) {
  WriteProgram W;
  Store S;
  uint32_t change = W.P.native("change_and_read_back", +[](qv_machine_t *m) {
    const uint64_t id = m->stack.data[m->frames.cur->base].u;
    if (!qv_machine_load(m, id)) return;
    qv_block_t *b = m->loaded_block;
    b->payload[0].value = 99;
    b->flags |= QV_BLOCK_FLAG_DIRTY;
    // Idle and dirty under a limit of one byte and no floor: written into
    // the call's transaction and evicted by the sync. From then on blocks
    // stay.
    qv_cache__release(m, b);
    m->cache.floor = 0;
    qv_machine__autosync(m);
    m->cache.limit = 64ull << 20;
    m->cache.floor = 64ull << 20;
    if (!qv_machine_load(m, id)) return;
    qv_cache__release(m, m->loaded_block);
    qv_machine__error(m, QV_ERROR_RUNTIME_ERROR, "failed on purpose");
  }, {{"id", 0, false}});
  uint32_t value = W.P.native("value_of", +[](qv_machine_t *m) {
    const uint64_t id = m->stack.data[m->frames.cur->base].u;
    if (!qv_machine_load(m, id)) return;
    const uint64_t v = m->loaded_block->payload[0].value;
    qv_cache__release(m, m->loaded_block);
    qv_machine__set_result(m, v, QV_INT);
  }, {{"id", 0, false}});
  Machine M(W.P, 1);
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, W.new_block_then, {{0, QV_BOOL}}));
  ASSERT_EQ(M.code(), 0u) << M.message();
  const uint64_t id = (uint64_t)M.result_int();
  const uint64_t writes = M.m->cache.writes;
  EXPECT_TRUE(M.call_in(S, QV_MODE_WRITE, change, {{id, QV_INT}}));
  EXPECT_EQ(M.code(), (uint32_t)QV_ERROR_RUNTIME_ERROR);
  EXPECT_GT(M.m->cache.writes, writes) << "the changed block was written out during the call";
  EXPECT_TRUE(M.call_in(S, QV_MODE_READ, value, {{id, QV_INT}}));
  ASSERT_EQ(M.code(), 0u) << M.message();
  EXPECT_EQ(M.result_int(), 77);
}

// The cache of a machine holds blocks of the committed state it read them
// from. A commit made by another machine in between (another worker, another
// process) is seen whole by the next call: its blocks are read again; while
// nothing was committed, or a commit stored nothing, the cached blocks stay.
TEST(MachineLifecycle, ACommitOfAnotherMachineIsSeenByTheNextCall) {
  WriteProgram W;
  Store S;
  uint32_t set = W.P.native("set_value", +[](qv_machine_t *m) {
    const uint64_t id = m->stack.data[m->frames.cur->base].u;
    const uint64_t v = m->stack.data[m->frames.cur->base + 1].u;
    if (!qv_machine_load(m, id)) return;
    if (v != 0) {
      m->loaded_block->payload[0].value = v;
      m->loaded_block->flags |= QV_BLOCK_FLAG_DIRTY;
    }
    qv_cache__release(m, m->loaded_block);
  }, {{"id", 0, false}, {"v", 0, false}});
  uint32_t value = W.P.native("value_of", +[](qv_machine_t *m) {
    const uint64_t id = m->stack.data[m->frames.cur->base].u;
    if (!qv_machine_load(m, id)) return;
    const uint64_t v = m->loaded_block->payload[0].value;
    qv_cache__release(m, m->loaded_block);
    qv_machine__set_result(m, v, QV_INT);
  }, {{"id", 0, false}});
  Machine A(W.P), B(W.P);
  ASSERT_TRUE(A.call_in(S, QV_MODE_WRITE, W.new_block_then, {{0, QV_BOOL}}));
  const uint64_t id = (uint64_t)A.result_int();
  struct Case {
    const char *what;
    uint64_t written;  // by B in a write call; 0: B only reads it
    int64_t seen;      // by A's next read
    bool kept;         // A's cached block served the read (no block read from the store)
  } cases[] = {
      {"nothing committed since A's own commit", 0, 77, true},
      {"B committed a change", 99, 99, false},
      {"nothing committed since A's last read", 0, 99, true},
      {"B committed another change", 5, 5, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(B.call_in(S, QV_MODE_WRITE, set, {{id, QV_INT}, {c.written, QV_INT}}));
    ASSERT_EQ(B.code(), 0u) << B.message();
    ASSERT_NE(qv_cache_map__get(&A.m->cache, id), nullptr);
    const uint64_t loads = A.m->cache.loads;
    EXPECT_TRUE(A.call_in(S, QV_MODE_READ, value, {{id, QV_INT}}));
    ASSERT_EQ(A.code(), 0u) << A.message();
    EXPECT_EQ(A.result_int(), c.seen);
    EXPECT_EQ(A.m->cache.loads == loads, c.kept);
  }
}

}  // namespace
