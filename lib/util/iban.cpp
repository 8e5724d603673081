// Iban: an International Bank Account Number checked against its country's
// length and the ISO 7064 MOD 97-10 check digits, with getters that cut the
// bank code and the account number out by the positions of its country row.
#include "qv/util_iban.h"

#include <cstring>

#include "lib/core/native.h"
#include "qv/codec.h"
#include "qv/memory.h"
#include "qv/render.h"
#include "qv/std_types.h"

namespace {

// Builds a checked account number from a string argument and hands pieces of it back to the
// machine. Construction compacts the text, then tests its characters, its table row and its check
// digits, and only a text that passes becomes part of the object. The object keeps the text with
// its length and row index, and the getters slice the text by the offsets of that row. An object
// with null text is the invalid state: isValid reports it, the other getters raise an error for
// it, and save and load carry it as length 0.
struct iban_part {
  // Counted from the first byte of the compacted text, so 4 is the first byte after the country
  // code and the check digits.
  uint8_t offset;
  uint8_t length;
  char kind;  // n digits, a upper-case letters, c both, e absent
};

// A row's part positions count on the row's own total length, which is why find_row compares the
// length before a row is accepted.
struct iban_row {
  // Two characters with no NUL after them, so a reader must pass the length 2 itself.
  char code[2];
  // The length of the whole text, country code and check digits included. For row 35 the bank is
  // bytes 4 to 11 and the account bytes 12 to 21, which ends exactly at 22.
  uint8_t length;
  uint8_t sepa;
  iban_part bank;
  iban_part branch;
  iban_part account;
};

// The row index is part of the stored form: rows keep their order. Costa
// Rica has two rows, so a row is found by code and length together.
constexpr iban_row kRows[] = {
    {{'A', 'L'}, 28, 0, {4, 3, 'n'}, {7, 4, 'n'}, {12, 16, 'c'}},  // 0
    {{'A', 'D'}, 24, 0, {4, 4, 'n'}, {8, 4, 'n'}, {12, 12, 'c'}},  // 1
    {{'A', 'T'}, 20, 1, {4, 5, 'n'}, {0, 0, 'e'}, {9, 11, 'n'}},  // 2
    {{'A', 'Z'}, 28, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 20, 'c'}},  // 3
    {{'B', 'H'}, 22, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 14, 'c'}},  // 4
    {{'B', 'E'}, 16, 1, {4, 3, 'n'}, {0, 0, 'e'}, {7, 7, 'n'}},  // 5
    {{'B', 'A'}, 20, 0, {4, 3, 'n'}, {7, 3, 'n'}, {10, 8, 'n'}},  // 6
    {{'B', 'R'}, 29, 0, {4, 8, 'n'}, {12, 5, 'n'}, {17, 10, 'n'}},  // 7
    {{'B', 'G'}, 22, 1, {4, 4, 'a'}, {8, 4, 'n'}, {14, 8, 'c'}},  // 8
    {{'C', 'R'}, 22, 0, {5, 3, 'n'}, {0, 0, 'e'}, {8, 14, 'n'}},  // 9
    {{'C', 'R'}, 21, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 14, 'n'}},  // 10
    {{'H', 'R'}, 21, 0, {4, 7, 'n'}, {0, 0, 'e'}, {11, 10, 'n'}},  // 11
    {{'C', 'Y'}, 28, 1, {4, 3, 'n'}, {7, 5, 'n'}, {12, 16, 'c'}},  // 12
    {{'C', 'Z'}, 24, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 16, 'n'}},  // 13
    {{'D', 'K'}, 18, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 9, 'n'}},  // 14
    {{'F', 'O'}, 18, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 9, 'n'}},  // 15
    {{'G', 'L'}, 18, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 9, 'n'}},  // 16
    {{'D', 'O'}, 28, 0, {4, 4, 'c'}, {0, 0, 'e'}, {8, 20, 'n'}},  // 17
    {{'E', 'E'}, 20, 1, {4, 2, 'n'}, {6, 2, 'n'}, {8, 11, 'n'}},  // 18
    {{'F', 'I'}, 18, 1, {4, 6, 'n'}, {0, 0, 'e'}, {10, 7, 'n'}},  // 19
    {{'A', 'X'}, 18, 1, {4, 6, 'n'}, {0, 0, 'e'}, {10, 7, 'n'}},  // 20
    {{'G', 'F'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 21
    {{'G', 'P'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 22
    {{'M', 'Q'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 23
    {{'R', 'E'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 24
    {{'P', 'F'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 25
    {{'T', 'F'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 26
    {{'Y', 'T'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 27
    {{'N', 'C'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 28
    {{'B', 'L'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 29
    {{'M', 'F'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 30
    {{'P', 'M'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 31
    {{'W', 'F'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 32
    {{'F', 'R'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 33
    {{'G', 'E'}, 22, 0, {4, 2, 'a'}, {0, 0, 'e'}, {6, 16, 'n'}},  // 34
    {{'D', 'E'}, 22, 1, {4, 8, 'n'}, {0, 0, 'e'}, {12, 10, 'n'}},  // 35
    {{'G', 'I'}, 23, 1, {4, 4, 'a'}, {0, 0, 'e'}, {8, 15, 'c'}},  // 36
    {{'G', 'R'}, 27, 1, {4, 3, 'n'}, {7, 4, 'n'}, {11, 16, 'c'}},  // 37
    {{'G', 'T'}, 28, 0, {4, 4, 'c'}, {0, 0, 'e'}, {8, 20, 'c'}},  // 38
    {{'H', 'U'}, 28, 1, {4, 3, 'n'}, {7, 4, 'n'}, {12, 15, 'n'}},  // 39
    {{'I', 'S'}, 26, 1, {4, 4, 'n'}, {8, 2, 'n'}, {10, 16, 'n'}},  // 40
    {{'I', 'E'}, 22, 1, {4, 4, 'a'}, {8, 6, 'n'}, {14, 8, 'n'}},  // 41
    {{'I', 'L'}, 23, 0, {4, 3, 'n'}, {7, 3, 'n'}, {10, 13, 'n'}},  // 42
    {{'I', 'T'}, 27, 1, {5, 5, 'n'}, {10, 5, 'n'}, {15, 12, 'c'}},  // 43
    {{'J', 'O'}, 30, 0, {4, 4, 'a'}, {8, 4, 'n'}, {12, 18, 'c'}},  // 44
    {{'K', 'Z'}, 20, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 13, 'c'}},  // 45
    {{'X', 'K'}, 20, 0, {4, 2, 'n'}, {6, 2, 'n'}, {8, 10, 'n'}},  // 46
    {{'K', 'W'}, 30, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 22, 'c'}},  // 47
    {{'L', 'V'}, 21, 1, {4, 4, 'a'}, {0, 0, 'e'}, {8, 13, 'c'}},  // 48
    {{'L', 'B'}, 28, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 20, 'c'}},  // 49
    {{'L', 'I'}, 21, 1, {4, 5, 'n'}, {0, 0, 'e'}, {9, 12, 'c'}},  // 50
    {{'L', 'T'}, 20, 1, {4, 5, 'n'}, {0, 0, 'e'}, {9, 11, 'n'}},  // 51
    {{'L', 'U'}, 20, 1, {4, 3, 'n'}, {0, 0, 'e'}, {7, 13, 'c'}},  // 52
    {{'M', 'K'}, 19, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 10, 'c'}},  // 53
    {{'M', 'T'}, 31, 1, {4, 4, 'a'}, {8, 5, 'n'}, {13, 18, 'c'}},  // 54
    {{'M', 'R'}, 27, 0, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'n'}},  // 55
    {{'M', 'U'}, 30, 0, {4, 6, 'c'}, {10, 2, 'n'}, {12, 15, 'n'}},  // 56
    {{'M', 'D'}, 24, 0, {4, 2, 'c'}, {0, 0, 'e'}, {6, 18, 'c'}},  // 57
    {{'M', 'C'}, 27, 1, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'c'}},  // 58
    {{'M', 'E'}, 22, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 13, 'n'}},  // 59
    {{'N', 'L'}, 18, 1, {4, 4, 'a'}, {0, 0, 'e'}, {8, 10, 'n'}},  // 60
    {{'N', 'O'}, 15, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 6, 'n'}},  // 61
    {{'P', 'K'}, 24, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 16, 'c'}},  // 62
    {{'P', 'S'}, 29, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 21, 'c'}},  // 63
    {{'P', 'L'}, 28, 1, {4, 8, 'n'}, {0, 0, 'e'}, {12, 16, 'n'}},  // 64
    {{'P', 'T'}, 25, 1, {4, 4, 'n'}, {8, 4, 'n'}, {12, 11, 'n'}},  // 65
    {{'Q', 'A'}, 29, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 21, 'c'}},  // 66
    {{'R', 'O'}, 24, 1, {4, 4, 'a'}, {0, 0, 'e'}, {8, 16, 'c'}},  // 67
    {{'L', 'C'}, 32, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 24, 'c'}},  // 68
    {{'S', 'M'}, 27, 1, {5, 5, 'n'}, {10, 5, 'n'}, {15, 12, 'c'}},  // 69
    {{'S', 'T'}, 25, 0, {4, 8, 'n'}, {0, 0, 'e'}, {12, 11, 'n'}},  // 70
    {{'S', 'A'}, 24, 0, {4, 2, 'n'}, {0, 0, 'e'}, {6, 18, 'c'}},  // 71
    {{'R', 'S'}, 22, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 13, 'n'}},  // 72
    {{'S', 'C'}, 31, 0, {4, 8, 'a'}, {0, 0, 'e'}, {12, 16, 'n'}},  // 73
    {{'S', 'K'}, 24, 1, {4, 4, 'n'}, {0, 0, 'e'}, {8, 16, 'n'}},  // 74
    {{'S', 'I'}, 19, 1, {4, 2, 'n'}, {6, 3, 'n'}, {9, 8, 'n'}},  // 75
    {{'E', 'S'}, 24, 1, {4, 4, 'n'}, {8, 4, 'n'}, {14, 10, 'n'}},  // 76
    {{'I', 'C'}, 24, 1, {4, 4, 'n'}, {8, 4, 'n'}, {14, 10, 'n'}},  // 77
    {{'E', 'A'}, 24, 1, {4, 4, 'n'}, {8, 4, 'n'}, {14, 10, 'n'}},  // 78
    {{'S', 'E'}, 24, 1, {4, 3, 'n'}, {0, 0, 'e'}, {7, 16, 'n'}},  // 79
    {{'C', 'H'}, 21, 1, {4, 5, 'n'}, {0, 0, 'e'}, {9, 12, 'c'}},  // 80
    {{'T', 'L'}, 23, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 14, 'n'}},  // 81
    {{'T', 'N'}, 24, 0, {4, 2, 'n'}, {6, 3, 'n'}, {9, 13, 'n'}},  // 82
    {{'T', 'R'}, 26, 0, {4, 5, 'n'}, {0, 0, 'e'}, {10, 16, 'c'}},  // 83
    {{'U', 'A'}, 29, 0, {4, 6, 'n'}, {0, 0, 'e'}, {10, 19, 'c'}},  // 84
    {{'A', 'E'}, 23, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 16, 'n'}},  // 85
    {{'G', 'B'}, 22, 1, {4, 4, 'a'}, {8, 6, 'n'}, {14, 8, 'n'}},  // 86
    {{'I', 'M'}, 22, 1, {4, 4, 'a'}, {8, 6, 'n'}, {14, 8, 'n'}},  // 87
    {{'G', 'G'}, 22, 1, {4, 4, 'a'}, {8, 6, 'n'}, {14, 8, 'n'}},  // 88
    {{'J', 'E'}, 22, 1, {4, 4, 'a'}, {8, 6, 'n'}, {14, 8, 'n'}},  // 89
    {{'V', 'G'}, 24, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 16, 'n'}},  // 90
    {{'D', 'Z'}, 26, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 20, 'n'}},  // 91
    {{'A', 'O'}, 25, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 21, 'n'}},  // 92
    {{'B', 'J'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 93
    {{'B', 'F'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 94
    {{'B', 'I'}, 16, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 12, 'n'}},  // 95
    {{'C', 'M'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 96
    {{'C', 'V'}, 25, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 21, 'n'}},  // 97
    {{'E', 'G'}, 29, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 98
    {{'C', 'F'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 99
    {{'T', 'D'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 100
    {{'K', 'M'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 101
    {{'C', 'G'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 102
    {{'D', 'J'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 103
    {{'G', 'Q'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 104
    {{'G', 'A'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 105
    {{'G', 'W'}, 25, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 21, 'n'}},  // 106
    {{'H', 'N'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 107
    {{'I', 'R'}, 26, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 22, 'n'}},  // 108
    {{'C', 'I'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 109
    {{'M', 'G'}, 27, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 23, 'n'}},  // 110
    {{'M', 'L'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 111
    {{'M', 'A'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 112
    {{'M', 'Z'}, 25, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 21, 'n'}},  // 113
    {{'N', 'I'}, 32, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 28, 'n'}},  // 114
    {{'N', 'E'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 115
    {{'S', 'N'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 116
    {{'T', 'G'}, 28, 0, {3, 1, 'n'}, {0, 0, 'e'}, {4, 24, 'n'}},  // 117
    // Countries of the IBAN registry that the rows above lack, and the
    // lengths Burundi and Nicaragua have in it; added after the others so
    // that stored rows keep their meaning.
    {{'B', 'Y'}, 28, 0, {4, 4, 'c'}, {8, 4, 'n'}, {12, 16, 'c'}},  // 118
    {{'F', 'K'}, 18, 0, {4, 2, 'a'}, {0, 0, 'e'}, {6, 12, 'n'}},  // 119
    {{'I', 'Q'}, 23, 0, {4, 4, 'a'}, {8, 3, 'n'}, {11, 12, 'n'}},  // 120
    {{'L', 'Y'}, 25, 0, {4, 3, 'n'}, {7, 3, 'n'}, {10, 15, 'n'}},  // 121
    {{'M', 'N'}, 20, 0, {4, 4, 'n'}, {0, 0, 'e'}, {8, 12, 'n'}},  // 122
    {{'O', 'M'}, 23, 0, {4, 3, 'n'}, {0, 0, 'e'}, {7, 16, 'c'}},  // 123
    {{'R', 'U'}, 33, 0, {4, 9, 'n'}, {13, 5, 'n'}, {18, 15, 'c'}},  // 124
    {{'S', 'D'}, 18, 0, {4, 2, 'n'}, {0, 0, 'e'}, {6, 12, 'n'}},  // 125
    {{'S', 'O'}, 23, 0, {4, 4, 'n'}, {8, 3, 'n'}, {11, 12, 'n'}},  // 126
    {{'S', 'V'}, 28, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 20, 'n'}},  // 127
    {{'V', 'A'}, 22, 1, {4, 3, 'n'}, {0, 0, 'e'}, {7, 15, 'n'}},  // 128
    {{'Y', 'E'}, 30, 0, {4, 4, 'a'}, {8, 4, 'n'}, {12, 18, 'c'}},  // 129
    {{'B', 'I'}, 27, 0, {4, 5, 'n'}, {9, 5, 'n'}, {14, 11, 'n'}},  // 130
    {{'N', 'I'}, 28, 0, {4, 4, 'a'}, {0, 0, 'e'}, {8, 20, 'n'}},  // 131
};
// Also the bound that valid_self, load and the getters hold a row index to before they use it on
// kRows.
constexpr uint32_t kRowCount = sizeof kRows / sizeof kRows[0];
// Stops the build when a row is added or dropped without a change here. It cannot notice rows that
// changed places, which would give stored indexes another meaning, so new rows go at the end and
// the number rises with them.
static_assert(kRowCount == 132, "the country table has 132 rows");

// The object owns its text buffer. Text and length change together, because the length is also
// needed to give the buffer back with its right size.
struct iban_object {
  // Must stay the first member: the hooks and self cast between a pointer to the header and a
  // pointer to the whole object.
  qv_object_t header;
  char *text;  // length bytes and a NUL; null for the invalid Iban
  uint32_t length;
  // Index into kRows, with meaning only while text is set. An object without a number holds 0
  // here, which is also a real row, so the row alone cannot tell whether there is a number.
  uint32_t row;
};

// One message for the three ways a text can fail: a bad character, no matching row, or wrong check
// digits.
const char kWrongFormat[] = "wrong iban format";

// Sets only the header and relies on zeroed memory for the rest, so the new object starts in the
// invalid state with null text. The reference count starts at 1; load replaces it when the object
// has an owner. Returns null when there is no memory, and the caller reports that.
iban_object *new_iban() {
  iban_object *o = static_cast<iban_object *>(qv_calloc_tls(sizeof(iban_object)));
  if (o == nullptr) return nullptr;
  o->header.refcount = 1;
  o->header.type = qv_util_Iban;
  return o;
}

void free_text(iban_object *o) {
  // The size must match the allocation, which is the length plus one byte for the NUL, so this has
  // to run before length is cleared.
  if (o->text != nullptr) qv_free_tls(o->text, (size_t)o->length + 1);
  o->text = nullptr;
  o->length = 0;
}

// The row of a compacted text: the first whose code and length match.
bool find_row(const char *text, uint32_t length, uint32_t *row) {
  // Besides turning away short texts, this guarantees that bytes 0 to 3 exist, which the
  // comparison below and later written_check and expected_check depend on.
  if (length < 4) return false;
  for (uint32_t i = 0; i < kRowCount; i++) {
    // Burundi shows why both are compared: "BI" with 16 characters is row 95 and with 27
    // characters row 130.
    if (kRows[i].code[0] == text[0] && kRows[i].code[1] == text[1] && kRows[i].length == length) {
      *row = i;
      return true;
    }
  }
  // The caller's row is left untouched when nothing matches.
  return false;
}

// Feeding digits one at a time avoids ever holding the full number, which would not fit an
// integer. With r at most 96 the intermediate value is at most 969, and the result is again below
// 97.
inline uint32_t mod97_digit(uint32_t r, uint32_t digit) { return (r * 10 + digit) % 97; }

// The remainder modulo 97 of one character as its decimal digits: a digit
// stands for itself, a letter for its two digits (A = 10 .. Z = 35).
uint32_t mod97_char(uint32_t r, char c) {
  if (c >= '0' && c <= '9') return mod97_digit(r, (uint32_t)(c - '0'));
  // Holds only for upper-case letters, so valid_chars must have passed the text first. 'D' gives
  // 13, fed as 1 and then 3; from r = 0 that leads to 1 and then 13.
  const uint32_t v = (uint32_t)(c - 'A') + 10;
  return mod97_digit(mod97_digit(r, v / 10), v % 10);
}

// The check value the text should carry: 98 - (the rearranged number with
// "00" in place of its check digits) mod 97.
uint32_t expected_check(const char *text, uint32_t length) {
  uint32_t r = 0;
  // Starts behind the country code and check digits, which the standard moves to the end; the
  // country letters follow after the loop, and then the two zeros.
  for (uint32_t i = 4; i < length; i++) r = mod97_char(r, text[i]);
  r = mod97_char(r, text[0]);
  r = mod97_char(r, text[1]);
  r = mod97_digit(mod97_digit(r, 0), 0);
  // As r is 0 to 96, the result is 2 to 98. For "DE" followed by check digits and eighteen zeros,
  // r stays 0 through the loop, becomes 13 after 'D' and 53 after 'E', then 45 and 62 after the
  // two zeros, so the check value is 36.
  return 98 - r;
}

// The check digits as written in bytes 2 and 3; 100, which no check value
// equals, when either is not a digit (a letter there is never valid: "DE8A"
// must not pass for "DE08").
uint32_t written_check(const char *text) {
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[2]) || !digit(text[3])) return 100;
  // The two digits are compared as a plain number and not by remainder. Thus 99 does not pass
  // where 02 is due, although both leave the same remainder modulo 97, and 00 and 01 never match.
  return (uint32_t)(text[2] - '0') * 10 + (uint32_t)(text[3] - '0');
}

// Lower-case letters are refused, not converted. An empty text passes here and is turned away by
// the length test in find_row.
bool valid_chars(const char *text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    const char c = text[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

iban_object *self(const qv_machine_t *m) { return reinterpret_cast<iban_object *>(qv_native__self(m)); }

// A getter's object, or null with the error set when it has no number.
iban_object *valid_self(qv_machine_t *m) {
  // The error is already set when this returns null, so callers simply return.
  iban_object *o = self(m);
  // The row test protects the kRows lookup in getCountry, which uses the index directly.
  if (o->text == nullptr || o->row >= kRowCount) {
    qv_native__fail(m, QV_ERROR_THROW, QV_UTIL_IBAN__ERROR_IBAN_INVALID);
    return nullptr;
  }
  return o;
}

// Cuts one part out of the object's text, or leaves the error of valid_self standing when there is
// no number.
void result_part(qv_machine_t *m, const iban_part &part) {
  iban_object *o = valid_self(m);
  if (o == nullptr) return;
  // The offset is limited first, so that the unsigned subtraction on the next line cannot wrap. A
  // part that starts past the end gives an empty string, and one that runs over the end is
  // shortened.
  uint32_t from = part.offset < o->length ? part.offset : o->length;
  uint32_t n = part.length < o->length - from ? part.length : o->length - from;
  qv_native__result_new(m, qv_core_string__create_from(o->text + from, n));
}

}  // namespace

extern "C" {

const char *const QV_UTIL_IBAN__ERROR_IBAN_INVALID = "Iban is invalid";

// ---- natives ----

void qv_util_Iban__new(qv_machine_t *m) {
  const qv_core_string_t *s = qv_native__string_of(qv_native__arg(m, 0), qv_native__arg_tag(m, 0));
  iban_object *o = new_iban();
  if (o == nullptr) return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  // Without a string the result is an object in the invalid state, not an error; only a string
  // that fails the checks raises one.
  if (s == nullptr) return qv_native__result_new(m, &o->header);

  // Blanks, control bytes and every byte of 0x80 and above are dropped.
  uint32_t n = 0;
  // The signed cast turns bytes from 0x80 up negative, so one comparison drops them along with
  // blanks and control bytes: 0xC3 becomes -61. The copy loop below must use the same test, or it
  // would write a different number of bytes than are counted here.
  for (uint32_t i = 0; i < s->length; i++) n += (int8_t)s->bytes[i] > 0x20;
  char *text = static_cast<char *>(qv_malloc_tls((size_t)n + 1));
  if (text == nullptr) {
    // No text is attached yet, so only the object itself has to be released.
    qv_free_tls(o, sizeof(iban_object));
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, "out of memory");
  }
  uint32_t k = 0;
  for (uint32_t i = 0; i < s->length; i++)
    if ((int8_t)s->bytes[i] > 0x20) text[k++] = s->bytes[i];
  text[n] = 0;
  // Attached before the checks so that free_text can release the buffer, with its size, when one
  // of them fails.
  o->text = text;
  o->length = n;

  uint32_t row = 0;
  // The order matters. valid_chars leaves only characters that mod97_char can convert, and
  // find_row ensures at least four bytes before the check digits are read. Separators such as a
  // hyphen lie above 0x20, so they survive the compaction and fail here.
  if (!valid_chars(text, n) || !find_row(text, n, &row) || written_check(text) != expected_check(text, n)) {
    // The text goes first, since its pointer and size are read from the object.
    free_text(o);
    qv_free_tls(o, sizeof(iban_object));
    return qv_native__fail(m, QV_ERROR_RUNTIME_ERROR, kWrongFormat);
  }
  o->row = row;
  qv_native__result_new(m, &o->header);
}

void qv_util_Iban__getIban(qv_machine_t *m) {
  iban_object *o = valid_self(m);
  if (o != nullptr) qv_native__result_new(m, qv_core_string__create_from(o->text, o->length));
}

void qv_util_Iban__getCountry(qv_machine_t *m) {
  iban_object *o = valid_self(m);
  // Taken from the table, which equals the first two bytes of the text because find_row matched
  // them.
  if (o != nullptr) qv_native__result_new(m, qv_core_string__create_from(kRows[o->row].code, 2));
}

void qv_util_Iban__getBank(qv_machine_t *m) {
  iban_object *o = self(m);
  // The row is looked up before result_part has checked the object, so the index is held inside
  // the table here. Falling back to row 0 never yields that row's bank: valid_self refuses an
  // object with such a row and sets the error.
  result_part(m, kRows[o->row < kRowCount ? o->row : 0].bank);
}

void qv_util_Iban__getAccount(qv_machine_t *m) {
  iban_object *o = self(m);
  // Follows the same path as getBank. For row 35 it returns the ten characters from offset 12.
  result_part(m, kRows[o->row < kRowCount ? o->row : 0].account);
}

// Looks only at whether there is text and raises no error, so it can be asked before the getters
// that would fail.
void qv_util_Iban__isValid(qv_machine_t *m) { qv_native__result_bool(m, self(m)->text != nullptr); }

// ---- type hooks ----

bool qv_util_Iban__foreach_slots(qv_object_t *, qv_object_type_foreach_slots_action_t *,
                                 qv_object_type_foreach_slots_action_t *, const qv_machine_t *) {
  // The text is plain memory and not a machine value, so there are no slots to visit and neither
  // action is called.
  return true;
}

// Stored form: varu32 row, varu32 length, the text bytes.
void qv_util_Iban__save(qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *) {
  const iban_object *o = reinterpret_cast<const iban_object *>(obj);
  // Length 0 is what marks the invalid Iban in the stored form. The row written beside it is a
  // filler 0, and load does not keep it.
  const uint32_t length = o->text != nullptr ? o->length : 0;
  qv_codec__write_varu32(buf, o->text != nullptr ? o->row : 0);
  qv_codec__write_varu32(buf, length);
  qv_codec__write_bytes(buf, o->text, length);
}

// A stored number must fit its row: a row inside the table whose length is
// the stored length (0 for the invalid Iban), so that the getters cut the
// text where it has bytes.
qv_type_t qv_util_Iban__load(qv_slot_t *s, qv_block_t *owner, qv_buffer_t *buf, const qv_machine_t *) {
  // Cleared before anything can fail, so a failed decode leaves a zero in the slot and not a stale
  // pointer.
  s->u = 0;
  uint32_t row = 0, length = 0;
  if (!qv_codec__read_varu32(buf, &row) || !qv_codec__read_varu32(buf, &length)) return QV_DECODE_FAILED;
  // The row is tested first because the length comparison indexes the table with it. Since a
  // length other than 0 must equal the row's, this also keeps the allocation below small: row 35
  // accepts 22 or 0 and nothing else.
  if (row >= kRowCount || (length != 0 && length != kRows[row].length)) return QV_DECODE_FAILED;
  // Must come before the copy, which reads straight from the buffer's cursor without a check of
  // its own.
  if (qv_codec__remaining(buf) < length) return QV_DECODE_FAILED;
  iban_object *o = new_iban();
  if (o == nullptr) return QV_DECODE_FAILED;
  // With length 0 the object stays as new_iban made it, with null text and row 0, whatever row was
  // stored.
  if (length != 0) {
    o->text = static_cast<char *>(qv_malloc_tls((size_t)length + 1));
    if (o->text == nullptr) {
      qv_free_tls(o, sizeof(iban_object));
      return QV_DECODE_FAILED;
    }
    memcpy(o->text, buf->cursor, length);
    o->text[length] = 0;
    // The copy bypassed the codec's read functions, so the cursor is moved by hand; otherwise the
    // next value would be decoded from the middle of this text.
    buf->cursor += length;
    o->length = length;
    o->row = row;
  }
  o->header.owner = owner;
  // Replaces the count of 1 from new_iban: an object loaded into an owner block starts at 0, a
  // free-standing one keeps 1 for the slot that receives it.
  o->header.refcount = owner == nullptr ? 1 : 0;
  s->o = &o->header;
  return QV_OBJECT;
}

// Gives an object in the invalid state, or null when memory runs out.
qv_object_t *qv_util_Iban__create(void) {
  iban_object *o = new_iban();
  return o != nullptr ? &o->header : nullptr;
}

void qv_util_Iban__finalize(qv_object_t *obj, qv_machine_t *) {
  iban_object *o = reinterpret_cast<iban_object *>(obj);
  // Has to precede the release of the object, which holds the text pointer and the length. It does
  // nothing for an object without text.
  free_text(o);
  qv_free_tls(o, sizeof(iban_object));
}

// The number never appears in the JSON form.
void qv_util_Iban__to_json(const qv_object_t *obj, qv_buffer_t *buf, const qv_program_t *prog) {
  // The output is an object with the single member _type, the same for a valid and an invalid
  // Iban.
  qv_buffer__add_cstr(buf, "{\"_type\":\"");
  qv_buffer__add_type_qname(buf, (uint64_t)(uintptr_t)obj, QV_OBJECT, prog);
  qv_buffer__add_cstr(buf, "\"}");
}

}  // extern "C"
