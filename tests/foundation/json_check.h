// A strict JSON checker for tests: the grammar of RFC 8259 (no comments, no
// trailing commas, no raw control bytes in strings, only its escapes).
#ifndef QV_TESTS_FOUNDATION_JSON_CHECK_H
#define QV_TESTS_FOUNDATION_JSON_CHECK_H

#include <cstdlib>
#include <string>

namespace qv_test {

// A recursive descent parser over s_ with i_ as its cursor. A helper that succeeds leaves i_ just
// past what it took; one that fails may leave it anywhere, and nothing backtracks, so a checker
// serves for one call only. The text is held by reference and must outlive the checker.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string &s) : s_(s) {}

  // The cursor must end at the end of the text: "1 2" stops at the 2 and is refused.
  bool document() {
    ws();
    if (!value()) return false;
    ws();
    return i_ == s_.size();
  }

  // Decodes one string literal at the start; \u escapes below 0x100 only.
  bool string_value(std::string *out) { return string(out) && i_ == s_.size(); }

 private:
  const std::string &s_;
  size_t i_ = 0;
  int depth_ = 0;

  // Returns -1 at the end of the text. The cast keeps bytes from 0x80 up positive, so none of them
  // looks like the end.
  int peek() const { return i_ < s_.size() ? (unsigned char)s_[i_] : -1; }
  void ws() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') i_++;
  }
  // Near the end compare sees fewer than n characters, so "tru" does not match "true".
  bool lit(const char *w) {
    size_t n = std::char_traits<char>::length(w);
    if (s_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  static int hexval(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // With a null out the literal is only checked. Otherwise decoded characters are appended, so
  // what out held before stays, and a failure can leave part of the text in it.
  bool string(std::string *out) {
    if (peek() != '"') return false;
    i_++;
    for (;;) {
      int c = peek();
      // The end of the text before the closing quote fails here, as does a raw control byte.
      if (c < 0 || c < 0x20) return false;
      i_++;
      if (c == '"') return true;
      if (c != '\\') {
        if (out) *out += (char)c;
        continue;
      }
      // A backslash as the last character gives -1 here, which ends in the default case and fails.
      int e = peek();
      i_++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          // Exactly four hex digits are needed: 0041 builds 0, 0, 4, 65, which is 'A'.
          int v = 0;
          for (int k = 0; k < 4; k++) {
            int h = hexval(peek());
            if (h < 0) return false;
            v = v * 16 + h;
            i_++;
          }
          if (out) *out += (char)v;
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }
  bool number() {
    size_t start = i_;
    if (peek() == '-') i_++;
    // A leading zero stands alone. In "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (peek() == '0') {
      i_++;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') i_++;
    } else {
      return false;
    }
    if (peek() == '.') {
      i_++;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') i_++;
    }
    if (peek() == 'e' || peek() == 'E') {
      i_++;
      if (peek() == '+' || peek() == '-') i_++;
      if (!(peek() >= '0' && peek() <= '9')) return false;
      while (peek() >= '0' && peek() <= '9') i_++;
    }
    return i_ > start;
  }
  bool value() {
    // Limits the recursion, and so the stack used: 200 nested arrays pass, the 201st fails. This
    // return skips the decrement, which does no harm because a failure ends the whole check.
    if (++depth_ > 200) return false;
    bool ok = false;
    int c = peek();
    if (c == '{') {
      i_++;
      ws();
      if (peek() == '}') {
        i_++;
        ok = true;
      } else {
        // Only a closing brace sets ok. After a comma the loop asks for another key, so a trailing
        // comma fails in string().
        for (;;) {
          ws();
          if (!string(nullptr)) break;
          ws();
          if (peek() != ':') break;
          i_++;
          ws();
          if (!value()) break;
          ws();
          if (peek() == ',') {
            i_++;
            continue;
          }
          if (peek() == '}') {
            i_++;
            ok = true;
          }
          break;
        }
      }
    } else if (c == '[') {
      i_++;
      ws();
      if (peek() == ']') {
        i_++;
        ok = true;
      } else {
        for (;;) {
          ws();
          if (!value()) break;
          ws();
          if (peek() == ',') {
            i_++;
            continue;
          }
          if (peek() == ']') {
            i_++;
            ok = true;
          }
          break;
        }
      }
    } else if (c == '"') {
      ok = string(nullptr);
    } else if (c == 't') {
      ok = lit("true");
    } else if (c == 'f') {
      ok = lit("false");
    } else if (c == 'n') {
      ok = lit("null");
    } else {
      // Any other character is tried as a number, the end of the text too, so an empty document is
      // invalid.
      ok = number();
    }
    depth_--;
    return ok;
  }
};

inline bool is_valid_json(const std::string &s) { return JsonChecker(s).document(); }

inline bool json_string_value(const std::string &s, std::string *out) { return JsonChecker(s).string_value(out); }

}  // namespace qv_test

#endif
