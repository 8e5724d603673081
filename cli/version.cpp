// The project version from the VERSION file and the git history.
#include "cli/version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "foundation/subprocess.h"
#include "qv/memory.h"

namespace {

// Builds the version text in the caller's buffer, which first holds the VERSION file and then the
// result, so the two numbers are copied out in between. One scratch buffer takes git's answers in
// turn, each used before the next call overwrites it. A missing number ends the work with false,
// while the branch and the hash are taken as they come. The limit bounds the file and git's output
// and sizes the copies of the numbers, so neither digit run can outgrow its array.
constexpr uint32_t kReadLimit = 8192;

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }
bool is_trailing_blank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void trim_trailing(qv_buffer_t *b) {
  while (b->size != 0 && is_trailing_blank(b->data[b->size - 1])) b->size--;
}

// The first line of a buffer, trailing blanks trimmed.
uint32_t first_line(const qv_buffer_t *b) {
  // The line end is found first and the blanks before it are trimmed after, so "main\r\n" gives 4
  // and an empty buffer 0.
  uint32_t n = 0;
  while (n < b->size && b->data[n] != '\n') n++;
  while (n != 0 && is_trailing_blank(b->data[n - 1])) n--;
  return n;
}

// Runs git with `args`, searched on the PATH, its output (at most 8192
// bytes) into `out`. git's errors stay on our standard error.
void git(const char *const *args, qv_buffer_t *out) {
  out->size = 0;
  // The outcome of the run is not looked at here; the caller goes by the text in `out`.
  qv_subprocess__run(args, QV_SUBPROCESS_SEARCH_PATH, nullptr, out, kReadLimit);
}

void free_buffer(qv_buffer_t *b) {
  if (b->data != nullptr) qv_free_tls(b->data, b->capacity);
  *b = qv_buffer_t{};
}

// Reads VERSION: digits "." digits, the rest ignored. The digit runs are
// copied to `major` and `minor` (as offsets into buf).
bool read_version_file(qv_buffer_t *buf, uint32_t *major_len, uint32_t *minor_off, uint32_t *minor_len) {
  int fd = open("VERSION", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf->size = 0;
  qv_buffer__prepare(buf, kReadLimit);
  uint32_t got = 0;
  // A read may give fewer bytes than asked for, so it is repeated until the end of the file or the
  // limit; a longer file is cut there.
  while (got < kReadLimit) {
    ssize_t n = read(fd, buf->data + got, kReadLimit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    got += (uint32_t)n;
  }
  close(fd);
  buf->size = got;
  if (got == 0) return false;
  const uint8_t *t = buf->data;
  uint32_t i = 0;
  while (i < got && is_digit(t[i])) i++;
  // "12.7-rc" stops here with i = 2 and goes on to a major length of 2, a minor offset of 3 and a
  // minor length of 1.
  if (i == 0 || i >= got || t[i] != '.') return false;
  *major_len = i;
  i++;
  const uint32_t m = i;
  while (i < got && is_digit(t[i])) i++;
  if (i == m) return false;
  *minor_off = m;
  *minor_len = i - m;
  return true;
}

}  // namespace

extern "C" {

// Works byte by byte, so a letter of two bytes in UTF-8 becomes "--".
void qv_version__add_branch(qv_buffer_t *buf, const char *name, uint32_t len) {
  for (uint32_t i = 0; i < len; i++) {
    uint8_t c = (uint8_t)name[i];
    if (c >= 'A' && c <= 'Z')
      c = (uint8_t)(c - 'A' + 'a');
    else if (!((c >= 'a' && c <= 'z') || is_digit(c)))
      c = '-';
    qv_buffer__add_char(buf, c);
  }
}

bool qv_version__fill(qv_buffer_t *buf, bool full) {
  uint32_t major_len = 0, minor_off = 0, minor_len = 0;
  if (!read_version_file(buf, &major_len, &minor_off, &minor_len)) return false;
  // Keep the two numbers before the buffer is reused for the result.
  char major[kReadLimit + 1], minor[kReadLimit + 1];
  memcpy(major, buf->data, major_len);
  memcpy(minor, buf->data + minor_off, minor_len);

  qv_buffer_t out = {};
  const char *const last_change[] = {"git", "rev-list", "--max-count=1", "--reverse", "HEAD", "VERSION", nullptr};
  git(last_change, &out);
  // The line end must go before "..HEAD" is joined to the hash. The range leaves out the commit it
  // starts from, so the count is 0 right after VERSION changed.
  trim_trailing(&out);
  qv_buffer__add_str(&out, "..HEAD", 6);
  qv_buffer__add_char(&out, 0);
  // The pointer is taken after the last addition to `out`, which may move its data, and git's
  // answer needs a buffer of its own because `out` holds this argument.
  const char *const count[] = {"git", "rev-list", "--count", reinterpret_cast<const char *>(out.data), nullptr};
  qv_buffer_t counted = {};
  git(count, &counted);
  uint32_t digits = 0;
  while (digits < counted.size && is_digit(counted.data[digits])) digits++;
  if (digits == 0) {
    free_buffer(&out);
    free_buffer(&counted);
    return false;
  }

  buf->size = 0;
  qv_buffer__add_str(buf, major, major_len);
  qv_buffer__add_char(buf, '.');
  qv_buffer__add_str(buf, minor, minor_len);
  qv_buffer__add_char(buf, '.');
  qv_buffer__add_str(buf, counted.data, digits);
  qv_buffer__add_char(buf, '-');

  const char *ci = getenv("CI_COMMIT_BRANCH");
  // The variable goes before git because on a detached checkout git names the branch just "HEAD".
  if (ci != nullptr && ci[0] != 0) {
    uint32_t n = (uint32_t)strnlen(ci, kReadLimit);
    while (n != 0 && is_trailing_blank((uint8_t)ci[n - 1])) n--;
    qv_version__add_branch(buf, ci, n);
  } else {
    const char *const branch[] = {"git", "rev-parse", "--abbrev-ref", "HEAD", nullptr};
    git(branch, &out);
    qv_version__add_branch(buf, reinterpret_cast<const char *>(out.data), first_line(&out));
  }

  if (full) {
    qv_buffer__add_char(buf, '+');
    const char *const hash[] = {"git", "rev-parse", "--short", "HEAD", nullptr};
    git(hash, &out);
    qv_buffer__add_str(buf, out.data, first_line(&out));
  }
  free_buffer(&out);
  free_buffer(&counted);
  return true;
}

}  // extern "C"
