// A look at the meta pages of a store file as it is opened. libmdbx
// keeps the state of its last commits in three meta pages at the start of
// the file. When one of them is damaged, libmdbx skips it without a word:
// reading then goes back to an older commit when the newest was the one
// damaged, and the next commit, which is written into the skipped page,
// either stops the process at one of libmdbx's own checks or leaves a file
// that no longer opens. The look hears what libmdbx says of each meta page
// while it opens the store: read-only, which writes nothing to the file, or
// for writing with the map size the file has, which writes nothing to it
// before the first commit.
#include <mdbx.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "machine/store.h"

namespace {

// The look in progress on this thread; null outside it.
thread_local qv_store_look_t *g_look = nullptr;
// libmdbx's log level before the look listened.
int g_level_before = MDBX_LOG_FATAL;

// libmdbx names the function that speaks. Its complaints about a meta page
// come from the function that validates meta pages, at the error or warning
// level; the first one is kept, without libmdbx's own "skip it".
void hear(MDBX_log_level_t level, const char *function, int line, const char *format, va_list args) noexcept {
  (void)line;
  qv_store_look_t *look = g_look;
  if (look == nullptr || level > MDBX_LOG_WARN || function == nullptr ||
      strstr(function, "validate_meta") == nullptr) {
    // Any other message (another thread's among them) is shown as libmdbx
    // would have shown it at its level before.
    if ((int)level <= g_level_before) vfprintf(stderr, format, args);
    return;
  }
  if (look->damage[0] != 0) return;
  char text[sizeof look->damage];
  vsnprintf(text, sizeof text, format, args);
  size_t n = strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) n--;
  const char skip[] = ", skip it";
  if (n >= sizeof skip - 1 && memcmp(text + n - (sizeof skip - 1), skip, sizeof skip - 1) == 0) n -= sizeof skip - 1;
  text[n] = 0;
  snprintf(look->damage, sizeof look->damage, "%s", n > 0 ? text : "a meta page is not valid");
}

}  // namespace

extern "C" {

void qv_store__hear_metas(qv_store_look_t *look) {
  // libmdbx's logger is the process's: it listens only while libmdbx opens
  // the store (which the process does from one thread at a time, before
  // any call runs), and is given back as it was (no logger, its level)
  // after it.
  if (look != nullptr) {
    *look = qv_store_look_t{};
    g_look = look;
    const int before = mdbx_setup_debug(MDBX_LOG_WARN, MDBX_DBG_DONTCHANGE, hear);
    g_level_before = before >= 0 ? (before >> 16) & 0xffff : MDBX_LOG_FATAL;
    return;
  }
  mdbx_setup_debug((MDBX_log_level_t)g_level_before, MDBX_DBG_DONTCHANGE, nullptr);
  g_look = nullptr;
}

int qv_store__look_at_env(MDBX_env *env, qv_store_look_t *look) {
  MDBX_envinfo info{};
  const int rc = mdbx_env_info_ex(env, nullptr, &info, sizeof info);
  if (rc != MDBX_SUCCESS) return rc;
  look->last_page = info.mi_last_pgno;
  look->page_size = info.mi_dxb_pagesize;
  // libmdbx gives a meta page whose two copies of its commit's id differ
  // (torn, or overwritten) as id 0; every meta page of a store it wrote
  // holds a commit from 1 up.
  const uint64_t ids[3] = {info.mi_meta0_txnid, info.mi_meta1_txnid, info.mi_meta2_txnid};
  for (int k = 0; k < 3 && look->damage[0] == 0; k++)
    if (ids[k] == 0) snprintf(look->damage, sizeof look->damage, "meta[%d] does not hold a whole commit", k);
  return MDBX_SUCCESS;
}

void qv_store__look(const char *path, qv_store_look_t *look) {
  MDBX_env *env = nullptr;
  qv_store__hear_metas(look);
  look->rc = mdbx_env_create(&env);
  if (look->rc == MDBX_SUCCESS) {
    look->rc = mdbx_env_open(env, path, MDBX_NOSUBDIR | MDBX_RDONLY, 0);
    if (look->rc == MDBX_SUCCESS) look->rc = qv_store__look_at_env(env, look);
    mdbx_env_close(env);
  }
  qv_store__hear_metas(nullptr);
}

}  // extern "C"
