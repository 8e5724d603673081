// Text helpers of the generators and the writing of their files.
#include "codegen/emit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "foundation/file_write.h"
#include "foundation/os.h"

namespace qv_codegen {

namespace {

const char kHex[] = "0123456789abcdef";

// The next code point of UTF-8 text at `i`, advancing `i`; U+FFFD for a
// byte that does not start a well-formed sequence (one byte consumed).
uint32_t next_code_point(std::string_view s, size_t &i) {
  const auto b = [&](size_t k) { return (uint8_t)s[k]; };
  const uint8_t c = b(i);
  if (c < 0x80) {
    i++;
    return c;
  }
  // n is the number of continuation bytes the lead byte announces, and min is the smallest code
  // point that needs this length. A decoded value below min is an overlong form: C1 81 decodes to
  // 0x41, below 0x80, and is rejected after the loop.
  uint32_t n = 0, cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07, min = 0x10000;
  } else {
    i++;
    return 0xFFFD;
  }
  for (uint32_t k = 1; k <= n; k++) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so a good character right after a broken sequence
      // survives: E2 41 gives U+FFFD and then "A".
      i++;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    i++;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

void add_u16(Out &out, uint32_t unit) {
  out << "\\u" << kHex[(unit >> 12) & 15] << kHex[(unit >> 8) & 15] << kHex[(unit >> 4) & 15] << kHex[unit & 15];
}

// There is no one-byte form: add_quoted calls this for a lead byte of 0x80 or more, for which
// next_code_point returns at least 0x80.
void add_utf8(Out &out, uint32_t cp) {
  char b[4];
  if (cp < 0x800) {
    b[0] = (char)(0xC0 | (cp >> 6));
    b[1] = (char)(0x80 | (cp & 0x3F));
    out << std::string_view(b, 2);
  } else if (cp < 0x10000) {
    b[0] = (char)(0xE0 | (cp >> 12));
    b[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    b[2] = (char)(0x80 | (cp & 0x3F));
    out << std::string_view(b, 3);
  } else {
    b[0] = (char)(0xF0 | (cp >> 18));
    b[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    b[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    b[3] = (char)(0x80 | (cp & 0x3F));
    out << std::string_view(b, 4);
  }
}

// Three digits are written even for small values, so that a digit following in the text cannot
// join the escape: byte 0x07 before "1" becomes \0071, which a compiler reads as 7 and then "1".
void add_octal(Out &out, uint8_t c) { out << '\\' << (char)('0' + (c >> 6)) << (char)('0' + ((c >> 3) & 7)) << (char)('0' + (c & 7)); }

}  // namespace

const char *lang_name(Lang lang) {
  switch (lang) {
    case Lang::c:
      return "C";
    case Lang::python:
      return "Python";
    case Lang::java:
      return "Java";
    case Lang::ts:
      return "TypeScript";
  }
  return "";
}

Out &Out::unum(uint64_t v) {
  // The largest value has 20 digits, so with the terminating null it fits.
  char b[24];
  int n = snprintf(b, sizeof b, "%llu", (unsigned long long)v);
  return *this << std::string_view(b, (size_t)n);
}

std::string_view symbol(const qv_program_t *program, uint32_t id) {
  // The id is checked before the lookup. The returned view borrows the symbol's bytes and must not
  // outlive them.
  if (id == 0 || id >= program->symbols.offsets.size / 4u) return {};
  const qv_program_symbol_t *s = qv_program__get_symbol(program, id);
  return std::string_view(s->bytes, s->length);
}

bool is_plain_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); i++) {
    const char c = name[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

void add_quoted(Out &out, Lang lang, std::string_view text, char quote) {
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = (uint8_t)text[i];
    if (lang == Lang::c) {
      i++;
      if (c == '"' || c == '\\') {
        out << '\\' << (char)c;
      } else if (c == '?' && i >= 2 && text[i - 2] == '?') {
        // i is already past this byte, so text[i - 2] is the byte before it. Three question marks
        // in a row come out as ?\?\?.
        out << "\\?";
      } else if (c < 0x20 || c >= 0x7F) {
        add_octal(out, c);
      } else {
        out << (char)c;
      }
      continue;
    }
    if (c >= 0x80) {
      const uint32_t cp = next_code_point(text, i);
      if (lang == Lang::python) {
        add_utf8(out, cp);
      } else if (cp < 0x10000) {
        add_u16(out, cp);
      } else {
        // Code points above U+FFFF need a surrogate pair: U+1F600 less 0x10000 is 0xF600, whose
        // upper bits give D83D and whose lower ten bits give DE00.
        add_u16(out, 0xD800 + ((cp - 0x10000) >> 10));
        add_u16(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
      continue;
    }
    i++;
    if (c == (uint8_t)quote || c == '\\') {
      out << '\\' << (char)c;
    } else if (c == '\n') {
      out << "\\n";
    } else if (c == '\r') {
      out << "\\r";
    } else if (c == '\t') {
      out << "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      // Java reads \u escapes before it reads literals: octal there.
      if (lang == Lang::java)
        add_octal(out, c);
      else
        out << "\\x" << kHex[c >> 4] << kHex[c & 15];
    } else {
      out << (char)c;
    }
  }
}

void add_float(Out &out, double x) {
  qv_buffer_t *buf = out.buffer();
  // Room is reserved before the write position is taken, because growing the buffer may move its
  // data.
  qv_buffer__prepare(buf, 64);
  uint8_t *at = buf->data + buf->size;
  const double a = std::fabs(x);
  // Zero is excluded by hand, since its magnitude is below 1e-9 and it would otherwise get an
  // exponent.
  if (x != 0 && (a > 1e9 || a < 1e-9))
    buf->size += qv_buffer__etoa(at, x);
  else
    buf->size += qv_buffer__ftoa(at, x);
}

void add_float(Out &out, float x) {
  qv_buffer_t *buf = out.buffer();
  qv_buffer__prepare(buf, 64);
  uint8_t *at = buf->data + buf->size;
  // The widened value serves only the range test; the digits are made from the float itself, since
  // those of the double would be longer.
  const double a = std::fabs((double)x);
  if (x != 0 && (a > 1e9 || a < 1e-9))
    buf->size += qv_buffer__etoa32_custom(at, '.', 0, x);
  else
    buf->size += qv_buffer__ftoa32_custom(at, '.', 0, x);
}

bool write_file(const File &file) {
  if (qv_common__mkpath(file.dir.c_str()) != 0) {
    fprintf(stderr, "cannot create directory %s: %s\n", file.dir.c_str(), strerror(errno));
    return false;
  }
  const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && qv_common__write_all(fd, file.content.data(), file.content.size()) && fsync(fd) == 0;
  // errno is saved at once because close may overwrite it.
  int err = errno;
  // A failing close counts as a failed write, but it replaces the saved reason only when
  // everything before it succeeded, so the first error is the one reported.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) fprintf(stderr, "cannot write %s: %s\n", file.path.c_str(), strerror(err));
  return ok;
}

void report(const std::string &what) {
  fprintf(stderr, "%s\n", what.c_str());
  fflush(stderr);
}

}  // namespace qv_codegen
