// What every generator uses: appending text to the work buffer, symbol
// texts, identifier checks, quoted text escaped for each target language,
// number texts, and writing finished files.
#ifndef QV_CODEGEN_EMIT_H
#define QV_CODEGEN_EMIT_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qv/buffer.h"
#include "qv/program.h"

namespace qv_codegen {

enum class Lang { c, python, java, ts };

// The language's name in messages: "C", "Python", "Java", "TypeScript".
const char *lang_name(Lang lang);

// Appends to a caller's buffer.
class Out {
 public:
  explicit Out(qv_buffer_t *buf) : buf_(buf) {}
  Out &operator<<(std::string_view s) {
    qv_buffer__add_str(buf_, s.data(), (uint32_t)s.size());
    return *this;
  }
  Out &operator<<(const char *s) { return *this << std::string_view(s); }
  Out &operator<<(char c) {
    qv_buffer__add_char(buf_, (uint8_t)c);
    return *this;
  }
  Out &num(int64_t v) {
    qv_buffer__add_int(buf_, v, 0);
    return *this;
  }
  Out &unum(uint64_t v);
  uint32_t size() const { return buf_->size; }
  void cut(uint32_t size) { buf_->size = size; }
  std::string_view view() const {
    return buf_->data == nullptr ? std::string_view() : std::string_view((const char *)buf_->data, buf_->size);
  }
  qv_buffer_t *buffer() const { return buf_; }

 private:
  qv_buffer_t *buf_;
};

// The text of a program symbol; empty for 0 or an id the program lacks.
std::string_view symbol(const qv_program_t *program, uint32_t id);

// [A-Za-z_][A-Za-z0-9_]*: the names every target can hold as they are.
bool is_plain_identifier(std::string_view name);

// Appends `text` escaped for a double-quoted string literal of `lang` (the
// quotes themselves are not written). Control bytes and quotes are escaped;
// for Java and TypeScript every non-ASCII character is a \u escape, for
// Python it is copied; bytes that are not UTF-8 become U+FFFD in Python,
// Java and TypeScript. For C every byte is kept: control and non-ASCII
// bytes as octal escapes, and a "?" after a "?" escaped (no trigraph).
void add_quoted(Out &out, Lang lang, std::string_view text, char quote = '"');

// The value renderer's text of a finite float: fixed notation, or exponent
// notation when the magnitude exceeds 1e9 or is non-zero below 1e-9.
void add_float(Out &out, double x);
// An f32 (a float tuple's lane) with its own shortest digits.
void add_float(Out &out, float x);

// One file to write: its directory, its full path and its bytes.
struct File {
  std::string dir;
  std::string path;
  std::string content;
};

// Creates the directory and writes the file whole (mode 0644), synced.
// False after "cannot write <path>: <reason>" (or "cannot create directory
// <dir>: <reason>") on standard error.
bool write_file(const File &file);

// Reports a generator's refusal on standard error: "<what>\n".
void report(const std::string &what);

}  // namespace qv_codegen

#endif
