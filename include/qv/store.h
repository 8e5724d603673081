/* The block store: one libmdbx database file with one table whose keys are
   64-bit block ids and whose values are stored blocks; key 0 holds the root
   record. Every machine works inside a transaction of its own. */
#ifndef QV_STORE_H
#define QV_STORE_H

#include <stdbool.h>
#include <stdint.h>

#include "qv/sbi.h"

#ifdef __cplusplus
extern "C" {
#endif

struct MDBX_env;
struct MDBX_txn;

/* The store handles inside each machine. */
typedef struct qv_store {
  struct MDBX_env *env;       /* shared by all machines of the process */
  struct MDBX_txn *write_txn; /* the read-write transaction of a mode-1 call, else null */
  struct MDBX_txn *read_txn;  /* the same as write_txn in mode 1, a read-only one otherwise */
  uint32_t dbi_write;
  uint32_t dbi_read;
  struct MDBX_cursor *read_cursor; /* reads of a read-only transaction, opened at the first */
  uint64_t cursor_key;             /* key the cursor stands on; 0: none */
  uint64_t writes_begun;           /* read-write transactions begun on these handles */
  uint64_t changes;                /* puts and deletes of the current read-write transaction */
  /* The committed state the transaction reads: libmdbx's id of the commit
     that made it (a read-only transaction's own id). After a commit that
     stored changes, the state that commit made. 0: not known. */
  uint64_t snapshot;
  int32_t commit_error;            /* libmdbx code of the last commit or sync that failed; 0: none */
  /* A group of write calls (qv_store__begin_group): the read-write
     transaction that each call's own transaction is nested in, committed
     and synced once for all of them; null outside a group. */
  struct MDBX_txn *group_txn;
  uint64_t group_base;    /* the committed state the group began from */
  uint64_t group_changes; /* changes of the group's calls that were committed into it */
} qv_store_t;

/* Creates and opens the environment: `readers` reader slots, a fixed map of
   `size` bytes, one file at `path`. Null (after a message on standard output)
   when a step fails. */
struct MDBX_env *qv_store__create_env(const char *path, uint64_t size, uint32_t readers);
/* Opens (creating it) the table `name` (null: the unnamed table) with integer
   keys and stores its handle in *dbi. */
bool qv_store__create_world(struct MDBX_env *env, const char *name, uint32_t *dbi);
/* Closes the table handle, then the environment (every call that changed
   the store synced at its commit). */
void qv_store__close_env(struct MDBX_env *env, uint32_t dbi);
/* The number of environments that qv_store__create_env opened and
   qv_store__close_env has not closed yet, in the whole process. */
uint32_t qv_store__open_envs(void);

/* 0 while the environment takes transactions (or refuses one for a while
   only, every reader slot being taken); MDBX_PANIC once a commit failed in
   the middle of writing: the environment is then unusable until it is
   closed and opened again. Costs a read transaction: for failure paths
   only. */
int qv_store__env_failure(struct MDBX_env *env);

/* libmdbx's text for a code (also for the system's error numbers). */
const char *qv_store__strerror(int code);

/* Reads block `id` through the read transaction into a new block, pinned
   once and entered in the cursor's machine's cache. Null when the store has
   no such block, or its record is damaged: the cursor's status is then 20
   and its descent stack is released. */
qv_block_t *qv_store__get(qv_store_t *store, qv_sbi_cursor_t *cursor, uint64_t id);
/* Writes (or, for a block flagged deleted, removes) one block through the
   write transaction. False when there is no write transaction or the
   database refused the write (the block then stays dirty and the
   transaction can only be aborted). */
bool qv_store__put(qv_store_t *store, qv_block_t *block, qv_sbi_cursor_t *cursor);

/* Fills the nine fields of a StoreStat object; `table` 0 is the free-page
   table. False with the machine's error set when the environment cannot be
   examined. */
bool qv_store_stat__fill(struct MDBX_env *env, struct MDBX_txn *txn, uint32_t table, qv_object_t *stat,
                         qv_machine_t *machine);

#ifdef __cplusplus
}
#endif

#endif
