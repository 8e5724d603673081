// Wrong programs as users write them: each stops the build with one error
// that says where (line and column) and why, in one sentence.
#include <gtest/gtest.h>

#include "tests/compiler/build_fixture.h"

namespace {

using build_test::Resolved;

// One wrong program and the exact text the build prints for it. The text has a first line with the
// kind of error and a second with file, line and column, both counted from 1, followed by the
// reason in parentheses.
struct Mistake {
  // Names the mistake in a few words. It plays no part in the comparison and appears when a case
  // fails, so it should tell a case apart from its neighbours in the same list.
  const char *what;
  // A complete module, not a function body, so it declares its own main or types where it needs
  // them. Line breaks are part of the case: moving one changes the position that the error must
  // give.
  const char *source;  // the project file
  // An empty string means that the program must build without an error. Such cases stand beside
  // the mistakes they resemble and keep a check from refusing correct code: whle(1) calls a
  // declared function, while whle (i < 3) { is taken for a misspelt while.
  const char *error;   // the printed error, without its final line break
};

// Compares the whole error text, not a part of it, so a changed word, column or hint in the
// compiler's message fails the case here. When a message is changed on purpose, the expected text
// must change with it.
void check(const std::vector<Mistake> &cases) {
  // A failed EXPECT_EQ does not leave the loop, so one run shows every case of the list that
  // differs.
  for (const Mistake &c : cases) {
    // A new build for each case keeps declarations apart; many sources declare main or P again.
    // The name "project" given here is the one that appears as project.qvl in the positions and as
    // the prefix in calls such as project::f(), so renaming it would break both.
    Resolved r(std::vector<std::pair<std::string, std::string>>{{"project", c.source}});
    // The source is printed under the name of the case, so that line and column can be counted in
    // it when a position is wrong.
    EXPECT_EQ(r.error(), c.error) << c.what << "\n" << c.source;
  }
}

TEST(UserMistakes, MissingPunctuation) {
  check({
      {"';' after a variable", "fn main() {\n  var x = 1\n  var y = 2;\n}",
       "syntax error\n at project.qvl:2:12 (expected ';' after the value of the variable, found 'var')"},
      {"';' after a call", "fn main() {\n  f(1)\n  f(2);\n}\nfn f(a: int) { }",
       "syntax error\n at project.qvl:2:7 (expected ';' at the end of the statement, found 'f')"},
      {"';' after return", "fn f(): int {\n  return 1\n}",
       "syntax error\n at project.qvl:2:11 (expected ';' after the value of 'return', found '}')"},
      {"';' after a field", "type P {\n  x: int\n  y: int;\n}",
       "syntax error\n at project.qvl:2:9 (expected ';' at the end of the field, found 'y')"},
      {"')' of a condition", "fn main() {\n  if (1 > 0 {\n  }\n}",
       "syntax error\n at project.qvl:2:13 (expected ')' after the condition of the if, found '{')"},
      {"')' of a call", "fn main() {\n  println(\"a\";\n}",
       "syntax error\n at project.qvl:2:14 (expected ',' or ')' after the argument, found ';')"},
      {"',' between arguments", "fn f(a: int, b: int) { }\nfn main() { f(1 2); }",
       "syntax error\n at project.qvl:2:17 (expected ',' or ')' after the argument, found '2')"},
      {"']' of an array", "fn main() { var a = [1, 2; }",
       "syntax error\n at project.qvl:1:26 (expected ',' or ']' after an element of the array, found ';')"},
      {"a value after an operator", "fn main() {\n  var x = 1 + ;\n}",
       "syntax error\n at project.qvl:2:15 (expected a value after '+', found ';')"},
      {"the '}' of a block before the next function", "fn f(): int {\n  return 1;\n\nfn main() { }",
       "syntax error\n at project.qvl:4:1 (expected a statement, found 'fn'; a declaration cannot stand in a "
       "function's body: is the '}' that ends the function before it missing?)"},
      {"the '}' of a block at the end of the file", "fn main() {\n  if (true) {\n    println(1);\n  println(2);\n}\n",
       "syntax error\n at project.qvl:6:1 (the file ends before the '}' that closes the body of main opened at "
       "line 1)"},
      {"one '}' too many", "fn main() {\n}\n}",
       "syntax error\n at project.qvl:3:1 (this '}' closes no block: one '}' too many before it)"},
      {"a string left open", "fn main() {\n  println(\"abc);\n}",
       "syntax error\n at project.qvl:2:11 (this string is not closed: the file ends before its closing '\"')"},
      {"a string in single quotes", "fn main() { println('hello'); }",
       "syntax error\n at project.qvl:1:21 (single quotes hold one character; a string is written in double "
       "quotes)"},
      {"a letter outside ASCII in single quotes", "fn main() { var c = '\xc3\xa9'; }",
       "syntax error\n at project.qvl:1:21 (a char holds one byte and this letter takes several in UTF-8; write it in "
       "a string, in double quotes)"},
      {"a letter with an accent in a name", "fn main() {\n  var caf\xc3\xa9 = 1;\n}",
       "syntax error\n at project.qvl:2:10 (expected '=' or ';' after the variable, found '\xc3\xa9'; outside strings "
       "and comments a program is written in ASCII only)"},
      {"typographic quotes around a string", "fn main() {\n  var a = \xe2\x80\x9c" "hi\xe2\x80\x9d;\n}",
       "syntax error\n at project.qvl:2:11 (expected a value after '=', found '\xe2\x80\x9c'; outside strings and "
       "comments a program is written in ASCII only)"},
      {"a zero-width space after a name", "fn main() {\n  var a\xe2\x80\x8b = 1;\n}",
       "syntax error\n at project.qvl:2:8 (expected '=' or ';' after the variable, found 'U+200B' (an invisible "
       "character); outside strings and comments a program is written in ASCII only)"},
      {"a number ending in '.'", "fn main() { var x = 1.; }",
       "syntax error\n at project.qvl:1:21 (a '.' in a number must be followed by a digit: 1.0, not 1.)"},
      {"a string that ends in '$'", "fn main() {\n  println(\"cost: 5$\");\n}",
       "syntax error\n at project.qvl:2:11 (this string is not closed: a '\"' right after '$' does not end a "
       "string (write \\$ for a '$' at its end))"},
      {"an interpolation left open", "fn main() {\n  var n = 1;\n  println(\"n is ${n\");\n}",
       "syntax error\n at project.qvl:3:20 (the string ends before the '}' that closes its '${')"},
      {"three type arguments", "fn f(m: Map<String, int, int>) { }",
       "syntax error\n at project.qvl:1:9 (expected the type of the parameter after ':', found 'Map' with type "
       "arguments that do not read: one or two types between '<' and '>', as in Map<String, int>)"},
      {"type arguments left open", "type T {\n  xs: Array<int;\n}",
       "syntax error\n at project.qvl:2:7 (expected the type of the field after ':', found 'Array' with type arguments "
       "that do not read: one or two types between '<' and '>', as in Map<String, int>)"},
      {"a parameter without its type", "fn f(a) { }",
       "syntax error\n at project.qvl:1:7 (expected ':' and the type of the parameter, found ')')"},
      {"',' between the fields of an object without a type name", "fn main() {\n  var p = { a: 1 b: 2 };\n}",
       "syntax error\n at project.qvl:2:18 (expected ',' or '}' after a field of the object, found 'b')"},
      {"a field name in quotes", "fn main() {\n  var o = { \"a\": 1 };\n}",
       "syntax error\n at project.qvl:2:13 (the name of a field is written without quotes: {name: value})"},
      {"an object field with '='", "type P { x: int; }\nfn main() { var p = P { x = 1 }; }",
       "syntax error\n at project.qvl:2:27 (expected ':' after the field name in the object, found '=')"},
  });
}

// The names and messages write '?\?' with a backslash because two question marks followed by a
// single quote form a trigraph, which older C++ modes replace with '^'. The escape yields a plain
// question mark, so the compared text is unchanged. In the sources the two marks are followed by a
// blank and need no escape; a new case that puts a quote after them does.
TEST(UserMistakes, WordsAndOperators) {
  check({
      {"'=' after '?\?'", "type O { n: int?; }\nfn f(x: int?, o: O) {\n  x ?? o.n = 5;\n}",
       "syntax error\n at project.qvl:3:12 (a value with '?\?' cannot be assigned to)"},
      {"'?=' after '?\?'", "type O { n: int?; }\nfn f(x: int?, o: O) {\n  x ?? o.n ?= 5;\n}",
       "syntax error\n at project.qvl:3:12 (a value with '?\?' cannot be assigned to)"},
      {"'=' after '?\?' in parentheses", "fn f(x: int?, a: Array<int?>) {\n  (x ?? a[0]) = 5;\n}",
       "syntax error\n at project.qvl:2:15 (a value with '?\?' cannot be assigned to)"},
      {"'?=' after '?\?' in parentheses", "fn f(x: int?, y: int?) {\n  (x ?? y) ?= 5;\n}",
       "syntax error\n at project.qvl:2:12 (a value with '?\?' cannot be assigned to)"},
      {"'++' after '?\?' in parentheses", "type O { n: int?; }\nfn f(x: int?, o: O) {\n  (x ?? o.n)++;\n}",
       "syntax error\n at project.qvl:3:15 (a value with '?\?' cannot be incremented or decremented)"},
      {"'--' after '?\?' of locals in parentheses", "fn f(x: int?, y: int?) {\n  var z = (x ?? y)--;\n}",
       "syntax error\n at project.qvl:2:21 (a value with '?\?' cannot be incremented or decremented)"},
      {"'?\?' inside the index of a place", "fn f(x: int?, a: Array<int?>) {\n  a[x ?? 0] = 5;\n  a[x ?? 1] ?= 6;\n}", ""},
      {"misspelt fn", "fun main() {\n}",
       "syntax error\n at project.qvl:1:1 ('fun' is not a keyword; did you mean 'fn'?)"},
      {"misspelt return", "fn f(): int {\n  retrun 1;\n}",
       "syntax error\n at project.qvl:2:3 ('retrun' is not a keyword; did you mean 'return'?)"},
      {"misspelt while", "fn main() {\n  var i = 0;\n  whle (i < 3) { i++; }\n}",
       "syntax error\n at project.qvl:3:3 ('whle' is not a keyword; did you mean 'while'?)"},
      {"misspelt var", "fn main() {\n  vra x = 1;\n}",
       "syntax error\n at project.qvl:2:3 ('vra' is not a keyword; did you mean 'var'?)"},
      {"elif", "fn main() {\n  if (true) { } elif (false) { }\n}",
       "syntax error\n at project.qvl:2:17 ('elif' is not a keyword; did you mean 'else if'?)"},
      {"a function named like a misspelling is called fine", "fn whle(a: int) { }\nfn main() { whle(1); }", ""},
      {"else without if", "fn main() {\n  else { }\n}",
       "syntax error\n at project.qvl:2:3 ('else' must follow the block of an 'if')"},
      {"try without catch", "fn main() {\n  try { }\n}",
       "syntax error\n at project.qvl:3:1 (expected 'catch' after the block of 'try', found '}')"},
      {"break outside a loop", "fn main() {\n  break;\n}",
       "syntax error\n at project.qvl:2:3 ('break' stands outside any loop)"},
      {"a statement outside a function", "println(\"x\");",
       "syntax error\n at project.qvl:1:1 (expected a declaration (fn, type, enum, var or use), found 'println'; "
       "statements belong in the body of a function)"},
      {"a module variable with a value", "var x = 1;",
       "syntax error\n at project.qvl:1:7 (a module variable takes a type and no value: write var x: int; and set "
       "it in a function)"},
      {"'=' in a condition", "fn main() {\n  var x = 1;\n  if (x = 2) { }\n}",
       "syntax error\n at project.qvl:3:9 (expected ')' after the condition of the if, found '='; a condition "
       "compares with '==')"},
      {"'and' for '&&'", "fn main() { var a = true; if (a and a) { } }",
       "syntax error\n at project.qvl:1:33 (expected ')' after the condition of the if, found 'and')"},
      {"an assignment to a call", "fn f(): int { return 1; }\nfn main() { f() = 2; }",
       "syntax error\n at project.qvl:2:17 (the left side of '=' is not a variable, a field or an element)"},
      {"'+=' in a statement", "fn main() {\n  var s = 0;\n  s += 2;\n}",
       "syntax error\n at project.qvl:3:5 ('+=' is not an operator of the language; write s = s + 2)"},
      {"'+=' in the step of a counted for",
       "fn main() {\n  var s = 0;\n  for (var i = 0; i < 10; i += 2) { s = s + i; }\n}",
       "syntax error\n at project.qvl:3:29 ('+=' is not an operator of the language; write i = i + 2)"},
      {"'*=' of a field with a sum", "type P { x: int; }\nfn main() {\n  var p = P { x: 1 };\n  p.x *= a + 1;\n}",
       "syntax error\n at project.qvl:4:7 ('*=' is not an operator of the language; write p.x = p.x * (a + 1))"},
      {"the step written as an assignment compiles",
       "fn main() {\n  var s = 0;\n  for (var i = 0; i < 10; i = i + 2) { s = s + i; }\n}", ""},
      {"a counted for without var", "fn main() {\n  for (i = 0; i < 3; i++) { }\n}",
       "syntax error\n at project.qvl:2:10 (expected 'in' after the loop variable, found '='; a counted for "
       "declares its variable with 'var': for (var i = 0; ...))"},
      {"'++' of a module variable", "var g: int;\nfn main() { g++; }",
       "syntax error\n at project.qvl:2:14 ('++' and '--' apply to local variables and fields only)"},
      {"'++' before a module variable", "var g: int;\nfn main() {\n  ++g;\n}",
       "syntax error\n at project.qvl:3:3 ('++' and '--' apply to local variables and fields only)"},
      {"'--' of an element, blanks after it", "fn main() {\n  var a = [1];\n  println(a[0]--  );\n}",
       "syntax error\n at project.qvl:3:15 ('++' and '--' apply to local variables and fields only)"},
      {"'++' of a call's result", "fn f(): int { return 1; }\nfn main() {\n  var x = f() ++;\n}",
       "syntax error\n at project.qvl:3:15 ('++' and '--' apply to local variables and fields only)"},
      {"'is' with generic arguments", "fn main() {\n  var a: any = [1];\n  println(a is Array<int>);\n}",
       "syntax error\n at project.qvl:3:21 ('is' tests the type without its generic arguments: write 'is Array')"},
      {"'is' with a '?'", "type P { x: int; }\nfn main() {\n  var a: any = 1;\n  println(a is P?);\n}",
       "syntax error\n at project.qvl:4:17 ('is' tests the type without '?' (a null is of no type): write 'is P')"},
      {"'is' followed by a comparison", "fn main() {\n  var a: any = 1;\n  var b = 2;\n  println(a is int == b < 3);\n}",
       ""},
  });
}

// The position depends on the kind of error. A name declared twice is reported at the start of its
// second declaration: the second "var x" gives 3:7. A variable or type that is not found is
// reported behind its name: totl fills columns 11 to 14 and the error says 15. For an unknown
// function it is just behind the '(', and for a failed use it is the start of the line's
// declaration.
TEST(UserMistakes, NamesAndDeclarations) {
  // A hint follows the name only if the compiler knows something that explains the mistake; totl
  // gets none, while Color, which is a type, gets the advice to use '::'. The lambda cases draw
  // this line closely. A local declared before the lambda earns the hint, also from two functions
  // further out as with total, but one declared after it, or nowhere, is merely unresolved. For
  // `this` the text depends on whether the function around the lambda is a method or static. A
  // field of an object is checked after its value is read, so the unknown age is reported at the
  // '}', column 43.
  check({
      {"an undefined local", "fn main() {\n  var total = 0;\n  println(totl);\n}",
       "unresolved var\n at project.qvl:3:15 (var name: totl)"},
      {"an undefined function", "fn main() { foo(1); }", "unresolved function\n at project.qvl:1:17 (function name: foo)"},
      {"an enum value reached with '.'", "enum Color { red; green; }\nfn main() {\n  var c = Color.red;\n}",
       "unresolved var\n at project.qvl:3:16 (var name: Color; it is a type: its values and static functions are "
       "reached with '::', as in Color::red)"},
      {"a static function called with '.'",
       "type P { x: int; static fn make(): P { return P { x: 1 }; } }\nfn main() {\n  var p = P.make();\n}",
       "unresolved var\n at project.qvl:3:12 (var name: P; it is a type: its values and static functions are "
       "reached with '::')"},
      {"`this` in a static function", "type P {\n  x: int;\n  static fn f(): int { return this.x; }\n}",
       "unresolved var\n at project.qvl:3:35 (var name: this; `this` is the object of a method, and a static or "
       "module function has none)"},
      {"a misspelt type", "type Point { x: int; }\nfn main() { var p = Pointt { x: 1 }; }",
       "unresolved type\n at project.qvl:2:29 (type name: Pointt)"},
      {"a misspelt parameter type", "fn f(x: Strin) { }", "unresolved type\n at project.qvl:1:14 (type name: Strin)"},
      {"an unknown module", "use nothere;", "unresolved module\n at project.qvl:1:1 (module name: nothere)"},
      {"an unknown import", "use core::Nothing;", "unresolved import\n at project.qvl:1:1 (import name: core::Nothing)"},
      {"an unknown enum value", "enum Color { red; }\nfn main() { println(Color::blue); }",
       "unresolved field\n at project.qvl:2:32 (static name: Color::blue)"},
      {"an unknown field in an object", "type P { name: String; }\nfn main() { var p = P { name: \"a\", age: 3 }; }",
       "unresolved field\n at project.qvl:2:43 (field name: age in type: P)"},
      {"a type called as a function", "type Point { x: int; }\nfn main() { var p = Point(1); }",
       "unresolved function\n at project.qvl:2:27 (function name: Point; Point is a type: its objects are written as "
       "literals, Point { field: value, ... })"},
      {"an enum called as a function", "enum Color { red; }\nfn main() { var c = Color(0); }",
       "unresolved function\n at project.qvl:2:27 (function name: Color; Color is an enum: its values are written "
       "with '::' after its name)"},
      {"an abstract type called as a function", "abstract type Shape { }\nfn main() { var s = Shape(); }",
       "unresolved function\n at project.qvl:2:27 (function name: Shape; Shape is an abstract type: objects are "
       "built from the types that extend it)"},
      {"a module variable called", "var counter: int;\nfn main() { counter(1); }",
       "unresolved function\n at project.qvl:2:21 (function name: counter; counter is a module variable: to call "
       "the function it holds, copy it into a local first)"},
      {"a variable declared twice", "fn main() {\n  var x = 1;\n  var x = 2;\n}",
       "already declared var\n at project.qvl:3:7 (var name: x)"},
      {"a function declared twice", "fn f() { }\nfn f() { }",
       "syntax error\n at project.qvl:2:4 (function f is already declared in this module)"},
      {"a method declared twice", "type T {\n  fn m() { }\n  fn m() { }\n}",
       "syntax error\n at project.qvl:3:6 (function m is already declared in this type)"},
      {"a type declared twice", "type P { x: int; }\ntype P { y: int; }",
       "syntax error\n at project.qvl:2:6 (type P is already declared in this module)"},
      {"a field declared twice", "type P { x: int; x: float; }", "field already declared\n at project.qvl:1:18 (field name: x)"},
      {"a field given twice in an object", "type P { x: int; y: int; }\nfn main() { var p = P { x: 1, y: 2, x: 3 }; }",
       "field already declared\n at project.qvl:2:42 (field name: x in type: P, given twice in the object)"},
      {"a field given twice in an object without a type name", "fn main() { var p = {a: 1, b: 2, a: 3}; }",
       "field already declared\n at project.qvl:1:39 (field name: a, given twice in the object)"},
      {"a parameter declared twice", "fn f(a: int, a: int) { }",
       "already declared param\n at project.qvl:1:14 (param name: a)"},
      {"a generic argument on a type that takes none", "fn f(a: String<int>) { }",
       "unresolved type\n at project.qvl:1:20 (invalid generic type specialization)"},
      {"an unknown generic argument", "fn f(a: Array<Strng>) { }",
       "unresolved type\n at project.qvl:1:21 (type name: Strng)"},
      {"an abstract type built", "abstract type A { x: int; }\nfn main() { var a = A { x: 1 }; }",
       "type is abstract and can not be instantiated\n at project.qvl:2:24 (type name: A)"},
      {"a method called as a static function", "type A { fn m() { } }\nfn main() { A::m(); }",
       "static call to none statically defined function\n at project.qvl:2:18 (static function name: A::m)"},
      {"`this` in a lambda written by a method",
       "type C {\n  n: int;\n  fn f() {\n    var g = fn(): int { return this.n; };\n  }\n}",
       "unresolved var\n at project.qvl:4:36 (var name: this; a lambda does not see the `this` of the method that "
       "writes it)"},
      {"a local of the enclosing function in a lambda", "fn main() {\n  var x = 1;\n  var f = fn(): int { return x; };\n}",
       "unresolved var\n at project.qvl:3:31 (var name: x; a lambda sees its parameters, its own variables and the "
       "module's names, not the local variables of the function that writes it)"},
      {"a parameter of the enclosing function set in a nested lambda",
       "fn f(total: int) {\n  var g = fn() {\n    var h = fn() { total = 2; };\n  };\n}",
       "unresolved var\n at project.qvl:3:29 (var name: total; a lambda sees its parameters, its own variables and "
       "the module's names, not the local variables of the function that writes it)"},
      {"a name that no function around the lambda declares", "fn main() {\n  var x = 1;\n  var f = fn(): int { return y; };\n}",
       "unresolved var\n at project.qvl:3:31 (var name: y)"},
      {"`this` in a lambda written by a static function",
       "type C {\n  static fn f() {\n    var g = fn(): any { return this; };\n  }\n}",
       "unresolved var\n at project.qvl:3:36 (var name: this; `this` is the object of a method, and a static or "
       "module function has none)"},
      {"a local declared after the lambda", "fn main() {\n  var f = fn(): int { return x; };\n  var x = 1;\n}",
       "unresolved var\n at project.qvl:2:31 (var name: x)"},
      {"a function with type parameters", "fn first<T>(a: Array<T>): T { return a.get(0); }",
       "syntax error\n at project.qvl:1:9 (a function takes no type parameters, only a type does: declare the "
       "function in a type with parameters, or give its values the type any)"},
      {"a reserved word as a variable", "fn main() { var type = 1; }",
       "syntax error\n at project.qvl:1:17 ('type' is a reserved word and cannot name a variable)"},
  });
}

// The function is found by its name here and the call still fails, so the error keeps the kind
// "unresolved function" and adds both counts. Without them the message would look as if f did not
// exist. The same check covers a plain call, a call through the module's name and a native
// function.
TEST(UserMistakes, CallsOfKnownFunctions) {
  // The first case must build: a function's value can be taken through the module's name, kept in
  // a local and called, and the same path can be called directly. In the others the position is
  // the first argument, just behind the '(': in "fn main() { f(1, 2); }" the '(' is at column 14
  // and the error at 15. The wording follows the number, "1 argument" but "2 arguments", so both
  // forms are covered.
  check({
      {"module::f() calls what module::f names",
       "fn f(): int { return 1; }\nfn main() { var g = project::f; g(); project::f(); }", ""},
      {"too many arguments", "fn f(a: int): int { return a; }\nfn main() { f(1, 2); }",
       "unresolved function\n at project.qvl:2:15 (function name: f; it takes 1 argument and the call passes 2)"},
      {"too few arguments to module::f", "fn f(a: int, b: int) { }\nfn main() { project::f(1); }",
       "unresolved function\n at project.qvl:2:24 (static function name: project::f; it takes 2 arguments and the "
       "call passes 1)"},
      {"a native module function", "fn main() { println(1, 2); }",
       "unresolved function\n at project.qvl:1:21 (function name: println; it takes 1 argument and the call passes "
       "2)"},
  });
}

// Numbers that are no literals because they do not fit: the error names the
// literal where it stands and, where one exists, the form to write instead.
TEST(UserMistakes, NumbersThatDoNotFit) {
  // Without a '.' a number stays an integer, so 1e300 overflows 64 bits though a float could hold
  // it. The form to write is offered where it would work: 1.0e300 is a float, but 1e400f would
  // pass the float limit too, and 1e30s carries a unit. A whole part must fit in 64 bits even
  // before a fraction: 12345678901234567890 lies below 2^64, about 1.84e19, and passes, while
  // twenty nines do not. The suggested exponent form moves the point and drops the spare zeros, so
  // a 1 with twenty zeros becomes 1.0e20. A leading minus belongs to the literal, and the position
  // is that of the sign.
  check({
      {"an integer with an exponent beyond 64 bits", "fn main() {\n  println(1e300);\n}",
       "syntax error\n at project.qvl:2:11 (integer literal 1e300 out of the 64-bit range: a number without a '.' "
       "stays an integer under its exponent; write 1.0e300 for a float)"},
      {"the same with a float suffix", "fn main() {\n  var x = 2 * 1e400f;\n}",
       "syntax error\n at project.qvl:2:15 (integer literal 1e400f out of the 64-bit range: a number without a '.' "
       "stays an integer under its exponent)"},
      {"the same with a unit", "fn main() {\n  var d = 1e30s;\n}",
       "syntax error\n at project.qvl:2:11 (integer literal 1e30s out of the 64-bit range: a number without a '.' "
       "stays an integer under its exponent)"},
      {"a float beyond the largest float", "fn main() {\n  var x = 1.5e400;\n}",
       "syntax error\n at project.qvl:2:11 (float literal 1.5e400 out of the range of a float (at most about "
       "1.8e308))"},
      {"a negative one as an argument", "fn main() {\n  println(1.0 + -2.5e309f);\n}",
       "syntax error\n at project.qvl:2:17 (float literal -2.5e309f out of the range of a float (at most about "
       "1.8e308))"},
      {"a fraction whose whole part passes 64 bits", "fn main() {\n  var x = [1.0, 99_999_999_999_999_999_999.5];\n}",
       "syntax error\n at project.qvl:2:17 (the whole part of the number 99_999_999_999_999_999_999.5 does not fit "
       "in 64 bits; write it with an exponent: 9.99999999999999999995e19)"},
      {"the same with trailing zeros", "fn main() {\n  return -100000000000000000000.0;\n}",
       "syntax error\n at project.qvl:2:10 (the whole part of the number -100000000000000000000.0 does not fit in "
       "64 bits; write it with an exponent: -1.0e20)"},
      {"the largest float and a whole part of 20 digits are literals",
       "fn main() {\n  println(1.7976931348623157e308 > 12345678901234567890.5);\n}", ""},
  });
}

}  // namespace
