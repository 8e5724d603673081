#!/usr/bin/env python3
"""Writes docs/reference.md, the reference of every library type, from the
declaration sources lib/*/*.qvl.

Usage: scripts/reference.py [--check] [--root DIR]

Each public type (not `private`) of each library module gets an entry with
its fields, statics and functions; each public function is listed with its
signature and one line on what it does. That line is the `//` comment block
right above the declaration (annotations may stand between them). A function
without a comment of its own that overrides one of its base type takes the
base's line; the remaining ones may get theirs from
scripts/reference_supplement.txt (lines `module.Type.function: text`, or
`module.function: text` for a module function).

With --check nothing is written: the run fails when a public function has no
description, when the supplement names a function that does not exist, or
when docs/reference.md is not what the sources give (a function missing from
it, one it names that no source declares, or any other difference).
"""
import argparse
import os
import re
import sys

REGENERATE = "python3 scripts/reference.py"

# The libraries and their modules, in the order of the reference.
LIBRARIES = [
    ("Standard library", "compiled into every program", [
        ("core", "lib/core/core.qvl"),
        ("runtime", "lib/runtime/runtime.qvl"),
        ("io", "lib/io/io.qvl"),
        ("math", "lib/math/math.qvl"),
        ("util", "lib/util/util.qvl"),
    ]),
    ("Library algebra", 'compiled for a project that declares `@library("algebra");`', [
        ("compute", "lib/algebra/compute.qvl"),
        ("climate", "lib/algebra/climate.qvl"),
        ("nn_layers_names", "lib/algebra/nn_layers_names.qvl"),
        ("nn", "lib/algebra/nn.qvl"),
        ("kmeans", "lib/algebra/kmeans.qvl"),
        ("ml", "lib/algebra/ml.qvl"),
        ("powerflow", "lib/algebra/powerflow.qvl"),
    ]),
    ("Library patterns", 'compiled for a project that declares `@library("patterns");`', [
        ("pattern_detectors", "lib/patterns/pattern_detectors.qvl"),
        ("chocolate", "lib/patterns/chocolate.qvl"),
    ]),
]

SUPPLEMENT = "scripts/reference_supplement.txt"
OUTPUT = "docs/reference.md"

# An enum with more values than this is shown by its count and its ends.
ENUM_VALUES_SHOWN = 40

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*)
  | (?P<string>"(?:[^"\\]|\\.)*")
  | (?P<char>'(?:[^'\\]|\\.)*')
  | (?P<newline>\n)
  | (?P<space>[ \t\r]+)
  | (?P<ident>[A-Za-z_][A-Za-z0-9_]*)
  | (?P<number>[0-9][0-9A-Za-z_.]*)
  | (?P<punct>.)
''', re.VERBOSE | re.DOTALL)


class ParseError(Exception):
    pass


class Token:
    def __init__(self, kind, text, start, end, line):
        self.kind, self.text, self.start, self.end, self.line = kind, text, start, end, line


def tokenize(src):
    tokens = []
    line = 1
    for m in TOKEN.finditer(src):
        kind = m.lastgroup
        if kind != "space":
            tokens.append(Token(kind, m.group(), m.start(), m.end(), line))
        line += m.group().count("\n")
    return tokens


class Decl:
    """A type, an enum, a function, a field or a static of a module."""

    def __init__(self, kind, name, line):
        self.kind = kind  # "type", "enum", "fn", "field", "static"
        self.name = name
        self.line = line
        self.doc = ""
        self.private = False
        self.header = ""  # the declaration's text, without body
        self.annotations = []
        self.members = []  # of a type
        self.values = []  # of an enum
        self.base = None  # of a type
        self.owner = None  # the type of a member
        self.first_line = line  # of its first annotation or modifier


def one_line(text):
    return re.sub(r"\s+", " ", text).strip()


def comment_text(comments):
    lines = [c[2:].strip() for c in comments]
    return " ".join(line for line in lines if line)


class Parser:
    def __init__(self, path, src):
        self.path = path
        self.src = src
        self.tokens = tokenize(src)
        self.i = 0
        self.module_doc = ""

    def error(self, message):
        line = self.tokens[self.i].line if self.i < len(self.tokens) else "end"
        raise ParseError("%s:%s: %s" % (self.path, line, message))

    def peek(self, offset=0):
        j = self.i + offset
        return self.tokens[j] if j < len(self.tokens) else None

    def next(self):
        tok = self.peek()
        if tok is None:
            self.error("unexpected end of file")
        self.i += 1
        return tok

    def expect(self, text):
        tok = self.next()
        if tok.text != text:
            self.i -= 1
            self.error("expected %r, found %r" % (text, tok.text))
        return tok

    def skip_balanced(self, open_text, close_text):
        """Skips from an opening token to its matching closing token."""
        depth = 0
        while True:
            tok = self.next()
            if tok.text == open_text:
                depth += 1
            elif tok.text == close_text:
                depth -= 1
                if depth == 0:
                    return tok

    def skip_to_semicolon(self):
        """Skips to the `;` that ends a statement, past nested brackets."""
        while True:
            tok = self.peek()
            if tok is None:
                self.error("missing ';'")
            if tok.text in "({[":
                self.skip_balanced(tok.text, {"(": ")", "{": "}", "[": "]"}[tok.text])
                continue
            self.i += 1
            if tok.text == ";":
                return tok

    def parse_module(self):
        decls = self.parse_block(None)
        return decls

    def parse_block(self, owner):
        """Declarations up to the closing brace of `owner` (end of file for
        the module)."""
        decls = []
        comments = []
        annotations = []
        first_line = None
        newlines = 0
        first_block = owner is None
        while True:
            tok = self.peek()
            if tok is None:
                if owner is not None:
                    self.error("missing '}' of %s" % owner.name)
                return decls
            if tok.kind == "newline":
                self.i += 1
                newlines += 1
                if newlines >= 2:
                    if first_block and comments and not decls and not self.module_doc:
                        self.module_doc = comment_text(comments)
                    comments = []
                continue
            if tok.kind == "comment":
                if newlines >= 2:
                    comments = []
                comments.append(tok.text)
                self.i += 1
                newlines = 0
                continue
            newlines = 0
            if tok.text == "}":
                if owner is None:
                    self.error("unexpected '}'")
                self.i += 1
                return decls
            if tok.text == "@":
                if first_line is None:
                    first_line = tok.line
                start = tok.start
                self.i += 1
                self.next()
                if self.peek() is not None and self.peek().text == "(":
                    end = self.skip_balanced("(", ")").end
                else:
                    end = self.tokens[self.i - 1].end
                annotations.append(one_line(self.src[start:end]))
                continue
            if first_line is None:
                first_line = tok.line
            decl = self.parse_decl(owner)
            if decl is not None:
                decl.first_line = first_line
                decl.doc = comment_text(comments)
                decl.annotations = annotations
                decl.owner = owner
                decls.append(decl)
            comments = []
            annotations = []
            first_line = None
            first_block = False

    def parse_decl(self, owner):
        start_tok = self.peek()
        modifiers = []
        while self.peek().text in ("private", "abstract", "native", "static"):
            modifiers.append(self.next().text)
        tok = self.next()
        if tok.kind == "ident" and owner is not None and self.peek().text == ":":
            # a field or a static (whose name may be a keyword): name: Type [= value];
            end = self.skip_to_semicolon()
            decl = Decl("static" if "static" in modifiers else "field", tok.text, tok.line)
            decl.private = "private" in modifiers
            text = self.src[start_tok.start:end.start]
            decl.header = one_line(re.sub(r"^static\s+", "", text))
            return decl
        if tok.text == "use" or tok.text == "var":
            self.skip_to_semicolon()
            return None
        if tok.text == "type":
            return self.parse_type(start_tok, modifiers)
        if tok.text == "enum":
            return self.parse_enum(start_tok, modifiers)
        if tok.text == "fn":
            return self.parse_fn(start_tok, modifiers)
        self.i -= 1
        self.error("unexpected %r" % tok.text)

    def parse_type(self, start_tok, modifiers):
        name = self.next()
        decl = Decl("type", name.text, name.line)
        decl.private = "private" in modifiers
        while self.peek().text != "{":
            tok = self.next()
            if tok.text == "extends":
                decl.base = self.next().text
        brace = self.peek()
        decl.header = one_line(self.src[start_tok.start:brace.start])
        self.i += 1
        decl.members = self.parse_block(decl)
        return decl

    def parse_enum(self, start_tok, modifiers):
        name = self.next()
        decl = Decl("enum", name.text, name.line)
        decl.private = "private" in modifiers
        decl.header = one_line(self.src[start_tok.start:self.peek().start])
        self.expect("{")
        while True:
            tok = self.next()
            if tok.text == "}":
                break
            if tok.kind == "ident":
                decl.values.append(tok.text)
                self.skip_to_semicolon()
        return decl

    def parse_fn(self, start_tok, modifiers):
        name = self.next()
        decl = Decl("fn", name.text, name.line)
        decl.private = "private" in modifiers
        while True:
            tok = self.peek()
            if tok is None:
                self.error("missing body or ';' of %s" % name.text)
            if tok.text == "(":
                self.skip_balanced("(", ")")
                continue
            if tok.text == ";":
                end = tok.start
                self.i += 1
                break
            if tok.text == "{":
                end = tok.start
                self.skip_balanced("{", "}")
                break
            self.i += 1
        text = self.src[start_tok.start:end]
        decl.header = one_line(re.sub(r"\bnative\s+", "", text))
        decl.header = re.sub(r"\(\s+", "(", decl.header)
        return decl


class Module:
    def __init__(self, name, path, doc, decls):
        self.name, self.path, self.doc, self.decls = name, path, doc, decls


def load_modules(root):
    modules = []
    for _, _, entries in LIBRARIES:
        for name, path in entries:
            with open(os.path.join(root, path), encoding="utf-8") as f:
                src = f.read()
            parser = Parser(path, src)
            decls = parser.parse_module()
            modules.append(Module(name, path, parser.module_doc, decls))
    return modules


def load_supplement(root):
    entries = {}
    path = os.path.join(root, SUPPLEMENT)
    if not os.path.exists(path):
        return entries
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            key, sep, text = line.partition(":")
            if not sep or not text.strip():
                raise ParseError("%s:%d: expected `key: description`" % (SUPPLEMENT, number))
            entries[key.strip()] = (text.strip(), number)
    return entries


def fn_key(module, decl):
    if decl.owner is None:
        return "%s.%s" % (module.name, decl.name)
    return "%s.%s.%s" % (module.name, decl.owner.name, decl.name)


def type_key(module, decl):
    return "%s.%s" % (module.name, decl.name)


def public_types(module):
    return [d for d in module.decls if d.kind in ("type", "enum") and not d.private]


def public_fns(module):
    """Every public function of the module: of its public types, then the
    module functions."""
    fns = []
    for t in public_types(module):
        fns += [m for m in t.members if m.kind == "fn" and not m.private]
    fns += [d for d in module.decls if d.kind == "fn" and not d.private]
    return fns


def resolve_descriptions(modules, supplement):
    """Fills the description of every public function; returns the problems
    found."""
    problems = []
    types = {}
    for module in modules:
        for decl in module.decls:
            if decl.kind == "type":
                types.setdefault(decl.name, decl)
    used = set()

    def inherited(decl):
        base = types.get(decl.owner.base) if decl.owner.base else None
        seen = set()
        while base is not None and base.name not in seen:
            seen.add(base.name)
            for m in base.members:
                if m.kind == "fn" and m.name == decl.name and m.doc:
                    return m.doc
            base = types.get(base.base) if base.base else None
        return ""

    for module in modules:
        for decl in public_fns(module):
            key = fn_key(module, decl)
            if not decl.doc and key in supplement:
                decl.doc = supplement[key][0]
                used.add(key)
    for module in modules:
        for decl in public_fns(module):
            if not decl.doc and decl.owner is not None:
                decl.doc = inherited(decl)
    for module in modules:
        for decl in public_fns(module):
            key = fn_key(module, decl)
            if not decl.doc:
                problems.append("%s:%d: %s has no description: write a `//` line above it (or a line `%s: ...` in %s)"
                                % (module.path, decl.line, key, key, SUPPLEMENT))
    for module in modules:
        for decl in public_types(module):
            key = type_key(module, decl)
            if not decl.doc and key in supplement:
                decl.doc = supplement[key][0]
                used.add(key)
    for key, (_, number) in sorted(supplement.items(), key=lambda kv: kv[1][1]):
        if key not in used:
            problems.append("%s:%d: %s names no public function or type without a comment of its own"
                            % (SUPPLEMENT, number, key))
    return problems


# Sentences of a module's or type's comment that speak to those who change
# the library, not to those who use it.
INTERNAL_SENTENCE = re.compile(r"binder|by position|publishes|never reorder")


def user_text(text):
    """The sentences of a comment that speak to a user."""
    sentences = re.split(r"(?<=[.!?])\s+(?=[A-Z`])", text.strip())
    return " ".join(s for s in sentences if s and not INTERNAL_SENTENCE.search(s))


def type_header(t):
    """The declaration of a type as a user reads it: the annotations that
    change its use, without `native`."""
    shown = [a for a in t.annotations if a in ("@iterable", "@unserializable")]
    return " ".join(shown + [re.sub(r"\bnative\s+", "", t.header)])


def sentence(text):
    text = text.strip()
    if text and text[-1] not in ".:!?":
        text += "."
    return text


def anchor(key):
    return '<a id="%s"></a>' % key


def render(modules):
    out = []
    w = out.append
    w("# Library reference")
    w("")
    w("Every public type and function of the libraries, with its signature and")
    w("what it does. This file is generated from the declaration sources")
    w("(`lib/*/*.qvl`, with `%s` for the few lines kept outside them):" % SUPPLEMENT)
    w("do not edit it by hand; after changing a declaration or its comment, run")
    w("`%s` from the top of the repository. `make test` checks that" % REGENERATE)
    w("it is up to date. The guide, [docs/language.md](language.md), shows the")
    w("libraries at work.")
    w("")
    w("Signatures are written as declared: `static` functions are called on the")
    w("type (`Type::f(...)`), the others on a value (`v.f(...)`); `T?` is a")
    w("nullable `T`. An annotation such as `@expose` or `@permission(...)` after a")
    w("function tells that clients may call it over HTTP and with which")
    w("permission.")
    w("")
    w("Contents:")
    w("")
    by_name = {m.name: m for m in modules}
    for title, _, entries in LIBRARIES:
        w("- %s: %s" % (title, ", ".join("[`%s`](#module-%s)" % (n, n) for n, _ in entries)))
    w("")
    for title, note, entries in LIBRARIES:
        w("## %s" % title)
        w("")
        w("The modules %s." % note)
        w("")
        for name, _ in entries:
            render_module(w, by_name[name])
    while out and out[-1] == "":
        out.pop()
    return "\n".join(out) + "\n"


def render_module(w, module):
    w('<a id="module-%s"></a>' % module.name)
    w("")
    w("### Module `%s`" % module.name)
    w("")
    doc = user_text(module.doc)
    w("Declared in `%s`. %s" % (module.path, sentence(doc)) if doc else "Declared in `%s`." % module.path)
    w("")
    types = public_types(module)
    if types:
        w("Types: %s." % ", ".join("[`%s`](#%s)" % (t.name, type_key(module, t)) for t in types))
        w("")
    for t in types:
        render_type(w, module, t)
    fns = [d for d in module.decls if d.kind == "fn" and not d.private]
    if fns:
        w("#### %s Module functions of `%s`" % (anchor(module.name + ".functions"), module.name))
        w("")
        for fn in fns:
            render_fn(w, module, fn)
        w("")


def render_type(w, module, t):
    w("#### %s `%s`" % (anchor(type_key(module, t)), t.name))
    w("")
    w("`%s`" % type_header(t))
    doc = user_text(t.doc)
    if doc:
        w("")
        w(sentence(doc))
    w("")
    if t.kind == "enum":
        values = t.values
        if len(values) > ENUM_VALUES_SHOWN:
            w("%d values, from `%s`, `%s`, `%s` to `%s`." % (len(values), values[0], values[1], values[2], values[-1]))
        elif values:
            w("Values: %s." % ", ".join("`%s`" % v for v in values))
        w("")
        return
    fields = [m for m in t.members if m.kind == "field" and not m.private]
    statics = [m for m in t.members if m.kind == "static" and not m.private]
    if fields:
        w("Fields: %s." % ", ".join("`%s`" % f.header for f in fields))
        w("")
    if statics:
        w("Statics: %s." % ", ".join("`%s`" % s.header for s in statics))
        w("")
    fns = [m for m in t.members if m.kind == "fn" and not m.private]
    if fns:
        for fn in fns:
            render_fn(w, module, fn)
        w("")


def render_fn(w, module, fn):
    notes = ""
    if fn.annotations:
        notes = " " + " ".join("`%s`" % a for a in fn.annotations)
    w("- %s`%s`%s: %s" % (anchor(fn_key(module, fn)), fn.header, notes, sentence(fn.doc)))


def named_keys(text):
    return set(re.findall(r'<a id="([A-Za-z0-9_.]+)"></a>', text))


def source_keys(modules):
    keys = set()
    for module in modules:
        for t in public_types(module):
            keys.add(type_key(module, t))
        for fn in public_fns(module):
            keys.add(fn_key(module, fn))
        if any(d.kind == "fn" and not d.private for d in module.decls):
            keys.add(module.name + ".functions")
    return keys


def main():
    ap = argparse.ArgumentParser(description="Writes or checks docs/reference.md.")
    ap.add_argument("--check", action="store_true", help="check the reference instead of writing it")
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    help="the top of the repository")
    args = ap.parse_args()
    try:
        modules = load_modules(args.root)
        supplement = load_supplement(args.root)
    except (ParseError, OSError) as e:
        print("reference: %s" % e, file=sys.stderr)
        return 2
    problems = resolve_descriptions(modules, supplement)
    text = render(modules)
    out_path = os.path.join(args.root, OUTPUT)
    if not args.check:
        with open(out_path, "w", encoding="utf-8") as f:
            f.write(text)
        for p in problems:
            print(p, file=sys.stderr)
        print("wrote %s" % OUTPUT)
        return 1 if problems else 0
    try:
        with open(out_path, encoding="utf-8") as f:
            current = f.read()
    except OSError:
        current = ""
    expected = source_keys(modules)
    named = named_keys(current)
    for key in sorted(expected - named):
        problems.append("%s is missing from %s" % (key, OUTPUT))
    for key in sorted(named - expected):
        problems.append("%s names %s, which no declaration source declares" % (OUTPUT, key))
    if current != text and not (expected ^ named):
        old = current.splitlines()
        new = text.splitlines()
        for n, (a, b) in enumerate(zip(old, new), 1):
            if a != b:
                problems.append("%s:%d differs from what the sources give:\n  has:    %s\n  should: %s"
                                % (OUTPUT, n, a, b))
                break
        else:
            problems.append("%s has %d lines where the sources give %d" % (OUTPUT, len(old), len(new)))
    if problems:
        for p in problems:
            print(p)
        print("%d problem(s); fix the sources, then regenerate the reference with `%s`"
              % (len(problems), REGENERATE))
        return 1
    print("%s: %d public functions of %d modules, all described and up to date"
          % (OUTPUT, sum(len(public_fns(m)) for m in modules), len(modules)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
