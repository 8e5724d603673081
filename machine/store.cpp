// The libmdbx environment, its one integer-keyed table, the transactions of
// calls and the raw record reads and writes beneath the block store.
#include "machine/store.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <mdbx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Any code but success ends the call's transaction badly; see qv_store__commit.
inline bool ok(int rc) { return rc == MDBX_SUCCESS; }

// Environments opened by qv_store__create_env and not closed yet.
uint32_t open_envs = 0;

inline MDBX_val key_of(const uint64_t *key) { return MDBX_val{(void *)key, sizeof(uint64_t)}; }

void report_write_failure(int rc) {
  if (rc == MDBX_MAP_FULL)
    fprintf(stderr, "QUIVANE Store is full, increase the limit with --store or QUIVANE_STORE\n");
  else
    fprintf(stderr, "mdb_put: (%d) %s\n", rc, mdbx_strerror(rc));
}

// A put or delete that fails spoils its transaction: libmdbx refuses every
// later one with MDBX_BAD_TXN, and only an abort ends it. Such a refusal is
// no news: the first failure was reported, so later writes of the
// transaction are refused without a try and without a message. A
// transaction refuses its user context once it failed; the first write
// sets it (nothing else does), and it then tells a healthy one at once.
char writable_mark;

int spoiled(MDBX_txn *txn) {
  if (mdbx_txn_get_userctx(txn) == &writable_mark) return MDBX_SUCCESS;
  return mdbx_txn_set_userctx(txn, &writable_mark);
}

void report_damaged(const char *path, const qv_store_look_t *look) {
  fprintf(stderr, "%s is damaged: a page that records its last commits is not valid (%s); it was left as it is\n",
          path, look->damage);
}

// An existing store file is checked before it is opened for writing: a file
// too short to hold the store's meta pages would be taken for a new, empty
// store, one cut inside its used pages would be read past its end, and one
// whose meta pages are damaged would be broken by the rewrite of a meta page
// that a new map size makes (see store_inspect.cpp). Nothing is written to
// a file that fails. True when the file is absent or whole; otherwise false
// after a message naming the file. A file of exactly the map's size `bytes`
// (what opening it for writing made it) holds every page the map can have,
// and opening it with that size writes nothing before the first commit
// (short of undoing unsynced commits after the machine restarted): only the
// opening itself checks it.
bool existing_store_is_whole(const char *path, uint64_t bytes) {
  struct stat st;
  if (stat(path, &st) != 0) return errno == ENOENT;
  if (S_ISREG(st.st_mode) && (uint64_t)st.st_size == bytes) return true;
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t metas = 3 * (uint64_t)(page > 0 ? page : 4096);
  if (!S_ISREG(st.st_mode) || (uint64_t)st.st_size < metas) {
    fprintf(stderr, "%s is not a valid store (%llu bytes); it was left as it is\n", path,
            (unsigned long long)st.st_size);
    return false;
  }
  qv_store_look_t look;
  qv_store__look(path, &look);
  if (look.damage[0] != 0) {
    report_damaged(path, &look);
    return false;
  }
  if (look.rc == MDBX_WANNA_RECOVERY) {
    // The last commits were not all synced (a process ended in the middle):
    // opening for writing goes back to the last durable one. Only a length
    // that no store has is refused here.
    if ((uint64_t)st.st_size % (uint64_t)(page > 0 ? page : 4096) == 0) return true;
    fprintf(stderr, "%s is cut short (%llu bytes, not a whole number of pages); it was left as it is\n", path,
            (unsigned long long)st.st_size);
    return false;
  }
  if (!ok(look.rc)) {
    fprintf(stderr, "%s is not a valid store (%s); it was left as it is\n", path, mdbx_strerror(look.rc));
    return false;
  }
  const uint64_t used = (look.last_page + 1) * look.page_size;
  if ((uint64_t)st.st_size < used) {
    fprintf(stderr, "%s is cut short (%llu bytes, its pages need %llu); it was left as it is\n", path,
            (unsigned long long)st.st_size, (unsigned long long)used);
    return false;
  }
  return true;
}

// A new store is made whole under another name and only then put in place:
// a process that ends while libmdbx makes the file (killed, say) leaves no
// store at `path` behind, where a file cut short in the making would be
// refused as damaged at every run after it. Whatever was left under the
// other name never held a commit and is made again. True when `path` exists
// or was made; false after the message of the step that failed.
bool make_new_store(const char *path, intptr_t bytes) {
  // A link put there for a store elsewhere is left to libmdbx, which makes
  // the store where it points.
  struct stat st;
  if (lstat(path, &st) == 0 || errno != ENOENT) return true;
  char making[PATH_MAX], making_lock[PATH_MAX];
  if (snprintf(making, sizeof making, "%s.new", path) >= (int)sizeof making ||
      snprintf(making_lock, sizeof making_lock, "%s.new-lck", path) >= (int)sizeof making_lock) {
    fprintf(stderr, "%s: the path of the store is too long\n", path);
    return false;
  }
  unlink(making);
  unlink(making_lock);
  // The steps report as those of opening the store do.
  const char *step = "mdb_env_create";
  MDBX_env *env = nullptr;
  int rc = mdbx_env_create(&env);
  if (ok(rc)) {
    step = "mdb_env_set_geometry";
    rc = mdbx_env_set_geometry(env, bytes, bytes, bytes, -1, -1, -1);
  }
  if (ok(rc)) {
    step = "mdb_env_open";
    rc = mdbx_env_open(env, making, MDBX_NOSUBDIR | MDBX_NOMEMINIT, 0664);
    if (ok(rc)) rc = mdbx_env_sync_ex(env, true, false);
  }
  if (env != nullptr) {
    const int closed = mdbx_env_close(env);
    if (ok(rc)) rc = closed;
  }
  if (ok(rc) && rename(making, path) != 0) rc = errno;
  unlink(making_lock);
  if (!ok(rc)) {
    printf("%s error (%s)\n", step, mdbx_strerror(rc));
    unlink(making);
    return false;
  }
  // The name in the directory is durable before the store is written.
  char dir[PATH_MAX];
  const char *slash = strrchr(path, '/');
  const size_t n = slash == nullptr ? 0 : slash == path ? 1 : (size_t)(slash - path);
  if (n < sizeof dir) {
    if (n == 0) strcpy(dir, ".");
    else {
      memcpy(dir, path, n);
      dir[n] = 0;
    }
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
  return true;
}

// The committed state a read-write transaction begins from: the last commit,
// which no other can follow while the transaction is open. 0 when libmdbx
// cannot tell.
uint64_t write_base(MDBX_env *env, MDBX_txn *txn) {
  MDBX_envinfo info;
  if (mdbx_env_info_ex(env, txn, &info, sizeof info) != MDBX_SUCCESS) return 0;
  return info.mi_recent_txnid;
}

void close_read_cursor(qv_store_t *store) {
  if (store->read_cursor != nullptr) mdbx_cursor_close(store->read_cursor);
  store->read_cursor = nullptr;
  store->cursor_key = 0;
}

// The record of `key` into `v`. A read-only transaction reads through its
// cursor: blocks are often read in the order of their ids (those of one
// structure were made one after another), and the record after the one the
// cursor stands on is the next on the same page, or on the page after it.
// Other lookups, and those of a read-write transaction, whose cursors every
// put would have to move along, search from the root.
int cursor_get(qv_store_t *store, uint64_t key, MDBX_val *k, MDBX_val *v) {
  if (store->write_txn != nullptr) return mdbx_get(store->read_txn, store->dbi_read, k, v);
  if (store->read_cursor == nullptr && mdbx_cursor_open(store->read_txn, store->dbi_read, &store->read_cursor) != MDBX_SUCCESS) {
    store->read_cursor = nullptr;
    return mdbx_get(store->read_txn, store->dbi_read, k, v);
  }
  MDBX_cursor *cur = store->read_cursor;
  if (store->cursor_key != 0 && key == store->cursor_key + 1) {
    MDBX_val at{nullptr, 0};
    int rc = mdbx_cursor_get(cur, &at, v, MDBX_NEXT);
    if (rc == MDBX_SUCCESS && at.iov_len == sizeof key && memcmp(at.iov_base, &key, sizeof key) == 0) {
      store->cursor_key = key;
      return MDBX_SUCCESS;
    }
  }
  int rc = mdbx_cursor_get(cur, k, v, MDBX_SET_KEY);
  store->cursor_key = rc == MDBX_SUCCESS ? key : 0;
  return rc;
}

}  // namespace

extern "C" {

const uint64_t NULL_BLOCK = 0;

MDBX_env *qv_store__create_env(const char *path, uint64_t size, uint32_t readers) {
  // Both opens below, the check's included, size the lock file.
  if (!qv_store__reserve_lock_file(path, readers)) return nullptr;
  if (!make_new_store(path, size > (uint64_t)INTPTR_MAX ? INTPTR_MAX : (intptr_t)size)) return nullptr;
  qv_store__guard_open(path, true);
  const bool whole = existing_store_is_whole(path, size > (uint64_t)INTPTR_MAX ? (uint64_t)INTPTR_MAX : size);
  qv_store__guard_open(path, false);
  if (!whole) return nullptr;
  MDBX_env *env = nullptr;
  int rc = mdbx_env_create(&env);
  if (!ok(rc)) {
    printf("mdb_env_create error (%s)\n", mdbx_strerror(rc));
    return nullptr;
  }
  rc = mdbx_env_set_option(env, MDBX_opt_max_readers, readers);
  if (!ok(rc)) {
    printf("mdb_env_set_maxreaders error (%s)\n", mdbx_strerror(rc));
    mdbx_env_close(env);
    return nullptr;
  }
  // A fixed map: it never grows or moves while machines hold pointers into
  // values they read; a full map is reported instead.
  intptr_t bytes = size > (uint64_t)INTPTR_MAX ? INTPTR_MAX : (intptr_t)size;
  rc = mdbx_env_set_geometry(env, bytes, bytes, bytes, -1, -1, -1);
  if (!ok(rc)) {
    printf("mdb_env_set_geometry error (%s)\n", mdbx_strerror(rc));
    mdbx_env_close(env);
    return nullptr;
  }
  // The check's open may have closed the store as its last user, which
  // gives the lock file's room back.
  if (!qv_store__reserve_lock_file(path, readers)) {
    mdbx_env_close(env);
    return nullptr;
  }
  // libmdbx skips a damaged meta page without a word; what it says of each
  // while it opens the store refuses the store before anything is written.
  qv_store_look_t look;
  qv_store__hear_metas(&look);
  qv_store__guard_open(path, true);
  rc = mdbx_env_open(env, path,
                     MDBX_NOSUBDIR | MDBX_SAFE_NOSYNC | MDBX_NOMETASYNC | MDBX_NOMEMINIT, 0664);
  qv_store__guard_open(path, false);
  qv_store__hear_metas(nullptr);
  if (ok(rc)) (void)qv_store__look_at_env(env, &look);
  if (look.damage[0] != 0) {
    report_damaged(path, &look);
    mdbx_env_close_ex(env, true);
    return nullptr;
  }
  if (!ok(rc)) {
    printf("mdb_env_open error (%s)\n", mdbx_strerror(rc));
    mdbx_env_close(env);
    return nullptr;
  }
  __atomic_add_fetch(&open_envs, 1u, __ATOMIC_SEQ_CST);
  return env;
}

bool qv_store__create_world(MDBX_env *env, const char *name, uint32_t *dbi) {
  MDBX_txn *txn = nullptr;
  int rc = mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn);
  if (!ok(rc)) {
    fprintf(stderr, "mdbx_txn_begin: (%d) %s\n", rc, mdbx_strerror(rc));
    return false;
  }
  MDBX_dbi handle = 0;
  rc = mdbx_dbi_open(txn, name, MDBX_INTEGERKEY | MDBX_CREATE, &handle);
  if (!ok(rc)) {
    fprintf(stderr, "mdbx_dbi_open: (%d) %s\n", rc, mdbx_strerror(rc));
    mdbx_txn_abort(txn);
    return false;
  }
  qv_store__guard_commit(env, true);
  rc = mdbx_txn_commit(txn);
  qv_store__guard_commit(env, false);
  *dbi = handle;
  if (!ok(rc)) {
    fprintf(stderr, "unmanaged error commit\n");
    fprintf(stderr, "unmanaged error sync\n");
    return false;
  }
  return true;
}

void qv_store__close_env(MDBX_env *env, uint32_t dbi) {
  if (env == nullptr) return;
  mdbx_dbi_close(env, dbi);
  // Every call that changed the store synced at its commit: what is left
  // unsynced changes nothing stored, and the close need not wait for a sync.
  mdbx_env_close_ex(env, true);
  __atomic_sub_fetch(&open_envs, 1u, __ATOMIC_SEQ_CST);
}

uint32_t qv_store__open_envs(void) { return __atomic_load_n(&open_envs, __ATOMIC_SEQ_CST); }

bool qv_store__begin(qv_store_t *store, MDBX_env *env, uint32_t dbi, bool write) {
  MDBX_txn *txn = nullptr;
  // A call of a group writes in a transaction nested in the group's.
  MDBX_txn *parent = write ? store->group_txn : nullptr;
  int rc = mdbx_txn_begin(env, parent, write ? MDBX_TXN_READWRITE : MDBX_TXN_RDONLY, &txn);
  if (!ok(rc)) {
    fprintf(stderr, "mdbx_txn_begin: (%d) %s\n", rc, mdbx_strerror(rc));
    store->write_txn = store->read_txn = nullptr;
    store->snapshot = 0;
    return false;
  }
  store->env = env;
  // In a group, the state a call reads is the group's base and the calls of
  // the group before it, all made on these handles: the machine's cache
  // holds it as those calls left it.
  store->snapshot = parent != nullptr ? store->group_base : write ? write_base(env, txn) : mdbx_txn_id(txn);
  store->write_txn = write ? txn : nullptr;
  store->read_txn = txn;
  store->read_cursor = nullptr;
  store->cursor_key = 0;
  store->dbi_write = dbi;
  store->dbi_read = dbi;
  if (write) store->writes_begun++;
  store->changes = 0;
  store->commit_error = 0;
  return true;
}

int qv_store__env_failure(MDBX_env *env) {
  MDBX_txn *txn = nullptr;
  int rc = mdbx_txn_begin(env, nullptr, MDBX_TXN_RDONLY, &txn);
  if (rc == MDBX_SUCCESS) mdbx_txn_abort(txn);
  // Other refusals (every reader slot taken, say) pass with time.
  return rc == MDBX_PANIC ? rc : 0;
}

// Commits `txn` and syncs the environment; the messages and results of
// qv_store__commit.
static bool commit_and_sync(qv_store_t *store, MDBX_txn *txn) {
  // The state the commit makes; until it succeeds the store still holds the
  // one the transaction began from, and nothing is known after a failure.
  const uint64_t made = mdbx_txn_id(txn);
  store->snapshot = 0;
  // A transaction spoiled by an earlier failure (a put into a full map) is
  // aborted by libmdbx, which then answers MDBX_RESULT_TRUE: not a success.
  qv_store__guard_commit(store->env, true);
  int rc = mdbx_txn_commit(txn);
  if (!ok(rc)) {
    qv_store__guard_commit(store->env, false);
    fprintf(stderr, "mdbx_txn_commit: (%d) %s\n", rc, mdbx_strerror(rc));
    fprintf(stderr, "error: (%d) %s\n", rc, mdbx_strerror(rc));
    fprintf(stderr, "unmanaged error sync\n");
    store->commit_error = rc;
    return false;
  }
  // The environment writes without syncing; the sync after each write call
  // makes it durable. MDBX_RESULT_TRUE here only says there was nothing to do.
  store->snapshot = made;
  rc = mdbx_env_sync_ex(store->env, true, false);
  qv_store__guard_commit(store->env, false);
  if (rc != MDBX_SUCCESS && rc != MDBX_RESULT_TRUE) {
    fprintf(stderr, "mdbx_env_sync: (%d) %s\n", rc, mdbx_strerror(rc));
    store->commit_error = rc;
    return false;
  }
  return true;
}

bool qv_store__commit(qv_store_t *store) {
  MDBX_txn *txn = store->write_txn;
  if (txn == nullptr) return false;
  close_read_cursor(store);
  store->write_txn = store->read_txn = nullptr;
  // A transaction that changed nothing has nothing to commit or sync.
  if (store->changes == 0) {
    mdbx_txn_abort(txn);
    return true;
  }
  if (store->group_txn == nullptr) return commit_and_sync(store, txn);
  // A call of a group: its changes join the group's transaction, which
  // stores them with the others' at the group's end. A transaction spoiled
  // by a failed put is refused here as it would be by a commit of its own.
  qv_store__guard_commit(store->env, true);
  int rc = mdbx_txn_commit(txn);
  qv_store__guard_commit(store->env, false);
  if (rc != MDBX_SUCCESS) {
    fprintf(stderr, "mdbx_txn_commit: (%d) %s\n", rc, mdbx_strerror(rc));
    store->commit_error = rc;
    return false;
  }
  store->group_changes += store->changes;
  return true;
}

bool qv_store__begin_group(qv_store_t *store, MDBX_env *env) {
  MDBX_txn *txn = nullptr;
  int rc = mdbx_txn_begin(env, nullptr, MDBX_TXN_READWRITE, &txn);
  if (!ok(rc)) {
    fprintf(stderr, "mdbx_txn_begin: (%d) %s\n", rc, mdbx_strerror(rc));
    return false;
  }
  store->env = env;
  store->group_txn = txn;
  store->group_base = write_base(env, txn);
  store->group_changes = 0;
  return true;
}

bool qv_store__end_group(qv_store_t *store, bool commit) {
  MDBX_txn *txn = store->group_txn;
  if (txn == nullptr) return true;
  // A call's transaction still open is nested in the group's and ends
  // with it.
  close_read_cursor(store);
  store->write_txn = store->read_txn = nullptr;
  store->group_txn = nullptr;
  if (!commit || store->group_changes == 0) {
    mdbx_txn_abort(txn);
    return true;
  }
  store->group_changes = 0;
  return commit_and_sync(store, txn);
}

void qv_store__abort(qv_store_t *store) {
  close_read_cursor(store);
  MDBX_txn *txn = store->read_txn != nullptr ? store->read_txn : store->write_txn;
  store->write_txn = store->read_txn = nullptr;
  if (txn != nullptr) mdbx_txn_abort(txn);
}

qv_store_read_t qv_store__read(qv_store_t *store, uint64_t key, qv_buffer_t *view) {
  if (store->read_txn == nullptr) return QV_STORE_FAILED;
  MDBX_val k = key_of(&key);
  MDBX_val v{nullptr, 0};
  int rc = cursor_get(store, key, &k, &v);
  if (rc == MDBX_NOTFOUND) return QV_STORE_MISSING;
  if (!ok(rc)) {
    fprintf(stderr, "mdbx_get: (%d) %s\n", rc, mdbx_strerror(rc));
    return QV_STORE_FAILED;
  }
  if (v.iov_len > UINT32_MAX) {
    fprintf(stderr, "record %lu too large (%zu bytes)\n", (unsigned long)key, v.iov_len);
    return QV_STORE_FAILED;
  }
  view->data = (uint8_t *)v.iov_base;
  view->cursor = view->data;
  view->capacity = (uint32_t)v.iov_len;
  view->size = 0;
  return QV_STORE_FOUND;
}

int qv_store__write(qv_store_t *store, uint64_t key, const void *bytes, size_t n) {
  if (store->write_txn == nullptr) return MDBX_EACCESS;
  MDBX_val k = key_of(&key);
  MDBX_val v{(void *)bytes, n};
  store->changes++;
  if (int rc = spoiled(store->write_txn)) return rc;
  int rc = mdbx_put(store->write_txn, store->dbi_write, &k, &v, MDBX_UPSERT);
  if (!ok(rc)) report_write_failure(rc);
  return rc;
}

int qv_store__delete(qv_store_t *store, uint64_t key) {
  if (store->write_txn == nullptr) return MDBX_EACCESS;
  MDBX_val k = key_of(&key);
  store->changes++;
  if (int rc = spoiled(store->write_txn)) return rc;
  int rc = mdbx_del(store->write_txn, store->dbi_write, &k, nullptr);
  if (rc == MDBX_NOTFOUND) return MDBX_SUCCESS;
  if (rc != MDBX_SUCCESS) report_write_failure(rc);
  return rc;
}

int qv_store__space(MDBX_env *env, MDBX_txn *txn, uint32_t table, qv_store_space_t *space) {
  MDBX_envinfo info;
  int rc = mdbx_env_info_ex(env, txn, &info, sizeof info);
  if (!ok(rc)) return rc;
  space->map_size = info.mi_mapsize;
  space->last_page = info.mi_last_pgno;
  space->page_size = info.mi_dxb_pagesize;
  space->oldest_reader = info.mi_latter_reader_txnid;
  space->listed = 0;
  space->reusable = 0;
  MDBX_cursor *cur = nullptr;
  rc = mdbx_cursor_open(txn, table, &cur);
  // libmdbx shows its free-page table to read-only transactions only: seen
  // through a write transaction, no page is counted as listed or reusable.
  if (rc == MDBX_EACCESS && table == 0 && (mdbx_txn_flags(txn) & (int)MDBX_TXN_RDONLY) == 0) return MDBX_SUCCESS;
  if (!ok(rc)) return rc;
  MDBX_val k, v;
  // Each record lists freed pages: its key is the transaction that freed
  // them, its value starts with their count.
  for (rc = mdbx_cursor_get(cur, &k, &v, MDBX_FIRST); rc == MDBX_SUCCESS;
       rc = mdbx_cursor_get(cur, &k, &v, MDBX_NEXT)) {
    if (v.iov_len < sizeof(uint32_t)) continue;
    uint32_t pages;
    memcpy(&pages, v.iov_base, sizeof pages);
    space->listed += pages;
    uint64_t txnid = 0;
    if (k.iov_len == sizeof txnid) memcpy(&txnid, k.iov_base, sizeof txnid);
    if (txnid < space->oldest_reader) space->reusable += pages;
  }
  mdbx_cursor_close(cur);
  return rc == MDBX_NOTFOUND ? MDBX_SUCCESS : rc;
}

const char *qv_store__strerror(int code) { return mdbx_strerror(code); }

}  // extern "C"
