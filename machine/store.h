// The store module: the only code that talks to libmdbx. The machine opens
// and ends its call's transaction here, the cache reads and writes blocks
// here, and the root record is read and written here.
#ifndef QV_MACHINE_STORE_H
#define QV_MACHINE_STORE_H

#include <stddef.h>
#include <stdint.h>

#include "qv/block.h"
#include "qv/buffer.h"
#include "qv/store.h"

extern "C" {

// Outcome of reading one record.
enum qv_store_read_t : int {
  QV_STORE_FOUND = 0,
  QV_STORE_MISSING = 1,
  QV_STORE_FAILED = 2,  // the lookup itself failed (message printed)
  QV_STORE_NO_MEMORY = 3,  // read, but the cache map could not take the block
};

// Begins the transaction of a call on table `dbi`: one read-write
// transaction used for reading and writing when `write`, else one read-only
// transaction. Prints "mdbx_txn_begin: (%d) %s\n" and returns false when it
// cannot begin; nothing stays open then. `snapshot` becomes the id of the
// committed state the transaction reads (0 when libmdbx cannot tell).
bool qv_store__begin(qv_store_t *store, struct MDBX_env *env, uint32_t dbi, bool write);

// Commits the write transaction and syncs the environment with force (in a
// group: commits it into the group, without a sync). Any
// result of the commit other than success is a failure: libmdbx answers
// MDBX_RESULT_TRUE when it aborted a transaction that an earlier error (a
// full map, say) had spoiled, and nothing of it was stored. False after the
// messages "mdbx_txn_commit: ...", "error: ...", "unmanaged error sync" (a
// failed commit) or "mdbx_env_sync: ..." (a failed sync); the handles are
// cleared either way. Without a write transaction nothing happens and the
// result is false. A commit that stored changes sets `snapshot` to the state
// it made (0 when the commit failed); one without changes leaves it.
bool qv_store__commit(qv_store_t *store);

// Aborts whatever transaction is open and clears the handles.
void qv_store__abort(qv_store_t *store);

// A group of write calls that share one commit and one sync. Begins the
// group's read-write transaction; until the group ends, the write
// transaction of each call begun on these handles is nested in it: the call
// reads what the calls before it committed into the group, its commit
// hands its changes to the group without syncing, and its abort drops them
// and nothing else. False (after "mdbx_txn_begin: (%d) %s\n") when the
// transaction cannot begin; there is no group then.
bool qv_store__begin_group(qv_store_t *store, struct MDBX_env *env);

// Ends the group: with `commit`, commits it and syncs the environment with
// force, as qv_store__commit does for one call (the same messages and
// results; `snapshot` becomes the state it made); otherwise aborts it.
// True when nothing of it needed storing. The handles are cleared.
bool qv_store__end_group(qv_store_t *store, bool commit);

// Looks up `key` through the read transaction. When found, `view` becomes a
// read-only stream over the stored bytes (data and cursor at the start,
// capacity = length, size 0); they stay valid until the transaction ends.
// In a read-only transaction the lookups go through one cursor, which a read
// of the key after the last one found steps forward instead of searching
// the tree again.
qv_store_read_t qv_store__read(qv_store_t *store, uint64_t key, qv_buffer_t *view);

// Puts `n` bytes under `key` through the write transaction (insert or
// overwrite). Returns the libmdbx code; a full map prints "QUIVANE Store is
// full, increase the limit with --store or QUIVANE_STORE\n", any other
// failure "mdb_put: (%d) %s\n". After a failed write or delete, every later
// one of the same transaction is refused at once (MDBX_BAD_TXN), printing
// nothing more.
int qv_store__write(qv_store_t *store, uint64_t key, const void *bytes, size_t n);

// Removes `key` through the write transaction; a key that is not there counts
// as removed (0). Returns the libmdbx code.
int qv_store__delete(qv_store_t *store, uint64_t key);

// The message of a call that needed a block the store cannot give.
#define QV_STORE_UNREADABLE_BLOCK "a block of the store could not be read"

// Reads block `id` into a new block, pinned once and entered in the
// machine's cache map. QV_STORE_FAILED covers a lookup error and a damaged
// record (a message on standard error names it); QV_STORE_NO_MEMORY a block
// the map is full for and cannot grow: the block is dropped, the store left
// as it is, and the machine's error becomes "out of memory" (a runtime
// error) unless it has one already. No cursor is touched.
qv_store_read_t qv_store__fetch(qv_store_t *store, qv_machine_t *machine, uint64_t id, qv_block_t **out);

// Makes the reason a record was not written (its save failed: a value the
// reader would refuse, or a stream that could not grow) the machine's
// error, a runtime error replacing any message: "out of memory", else
// "the call's changes are not stored: ", `holder` (what holds the
// value, ending in a space) and the cause.
void qv_store__fail_unwritten(qv_machine_t *machine, const char *holder);

// Ends a cursor whose block could not be had: status 20, the level being
// loaded dropped and every block left on its stack unpinned, top first. The
// cursor's machine halts with QV_STORE_UNREADABLE_BLOCK (a runtime error)
// unless it has an error already.
void qv_store__fail_descent(qv_sbi_cursor_t *cursor);

// The root record (key 0). Reading fills the machine's five block ids and
// meta map and decodes the root object with `root_block` as its owner into
// `root`; a record that is short or damaged is QV_STORE_FAILED (message on
// standard error), and the machine must not run then. Writing builds the
// record in the machine's `text` (left empty afterwards) and puts it under
// key 0; the result is the libmdbx code (0 success; MDBX_EACCESS without a
// write transaction).
qv_store_read_t qv_store__read_root(qv_machine_t *machine, qv_block_t *root_block);
// Writing returns 0, a libmdbx error, or QV_ROOT_NOT_WRITTEN when a module
// variable's value cannot be written whole (the record is then left as it was).
#define QV_ROOT_NOT_WRITTEN (-30000)
int qv_store__write_root(qv_machine_t *machine);

// Space of the environment for the store statistics: map size, last used
// page, page size, the oldest reader's transaction id, and the page counts
// listed in `table` (0: the free-page table) in all (`listed`) and below the
// oldest reader (`reusable`); libmdbx shows the free-page table to read-only
// transactions only, so through a write transaction both are 0. Returns the
// libmdbx code.
struct qv_store_space_t {
  uint64_t map_size;
  uint64_t last_page;
  uint64_t page_size;
  uint64_t oldest_reader;
  uint64_t listed;
  uint64_t reusable;
};
int qv_store__space(struct MDBX_env *env, struct MDBX_txn *txn, uint32_t table, qv_store_space_t *space);

// What a look at a store file found: libmdbx's code for opening it (0 when
// it opened), its last used page and page size when it opened, and, when
// one of the three meta pages that record the store's last commits is
// damaged, what libmdbx says of it ("" when none is).
struct qv_store_look_t {
  int rc;
  uint64_t last_page;
  uint64_t page_size;
  char damage[200];
};
// Opens the store at `path` read-only and looks at it; nothing is written
// to the file.
void qv_store__look(const char *path, qv_store_look_t *look);
// Starts (with a look, which is emptied) and stops (with null) hearing what
// libmdbx says of the meta pages while this thread opens an environment.
void qv_store__hear_metas(qv_store_look_t *look);
// Adds what an open environment tells of its meta pages to `look`. Returns
// the libmdbx code of asking it.
int qv_store__look_at_env(struct MDBX_env *env, qv_store_look_t *look);

// Room for the lock file of the store at `path` (libmdbx's "<path>-lck")
// before the environment is opened for `readers` readers: its blocks are
// allocated, so that libmdbx never writes into pages the file system cannot
// give. False after a message naming the file when there is no room.
bool qv_store__reserve_lock_file(const char *path, uint32_t readers);

// Turns on (and off) the guard around opening the environment of `path`: a
// SIGBUS while it is on (the lock file's pages could not be had after all)
// ends the process with a message naming the lock file and this status, the
// status of a store that cannot be opened.
#define QV_STORE_OPEN_NO_ROOM_EXIT 20
void qv_store__guard_open(const char *path, bool on);

// Turns on (and off) the guard around a commit of `env`: a SIGABRT while it
// is on (one of libmdbx's own checks failed on a store damaged while open)
// ends the process with a message naming the store and this status.
// Overlapping commits of several threads share it: SIGABRT gets its previous
// handler back when the last of them turns it off.
#define QV_STORE_DAMAGED_EXIT QV_STORE_OPEN_NO_ROOM_EXIT
void qv_store__guard_commit(struct MDBX_env *env, bool on);

}  // extern "C"

#endif
