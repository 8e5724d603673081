#!/usr/bin/python3
"""Generated-program check of stored values.

Builds random small projects from a seed. Each declares module variables of
random types (primitives, String, time, duration, geo, char, enums, Date,
tuples, nullable forms, `any`, Arrays, Maps with several key kinds, nested
Arrays and Maps, object types, node collections, Tensor and Buffer), stores
random values into them in several `@write` calls run by separate
`quivane run` commands, changes some of them in place, copies some into
other module variables, and reads them back in later runs in random shapes:
returned directly, nested in new Array, Map and object literals, passed
through functions, walked with for-in, compared with `==` against literals.
The generator knows every value it stored, so it checks what each run
prints (as parsed JSON: floats within a tolerance, Map members in any order)
and fails with the seed, the program, the command and the difference on any
mismatch, on a crash (exit status >= 128), on a non-zero exit, on anything
written to standard error ("double unref", sanitizer reports) and on a
program that does not compile (a fault of this generator: fix it).

Usage:
  genprog.py QUIVANE [--seconds N] [--count N] [--seed S] [-j N] [--keep DIR]

  QUIVANE      the executable to check (build/release/bin/quivane or
               build/asan/bin/quivane)
  --seed S     first seed (default 1); program i uses seed S + i, so a
               failure reproduces with --seed <its seed> --count 1
  --count N    number of programs (default: no limit, bounded by --seconds)
  --seconds N  stop starting new programs after N seconds (default 40)
  -j N         programs run in parallel (default 2)
  --keep DIR   on failure, copy the failing project (with its `commands`
               file) under DIR
  --print      print the program of --seed and its commands, run nothing

Exit status 0 when every program behaved, 1 otherwise.
"""

import argparse
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time


# ---------------------------------------------------------------- models --

class FloatM:
    """An expected float, matched within a tolerance."""

    def __init__(self, v, tol=1e-9):
        self.v = v
        self.tol = tol


class Opaque:
    """A value whose rendering the generator does not predict (Date,
    Tensor): every rendering of the same instance must be the same."""

    def __init__(self, ident, type_name):
        self.ident = ident
        self.type_name = type_name


class Unordered:
    """Expected output lines that may come in any order."""

    def __init__(self, lines):
        self.lines = lines


def model_text(m):
    if isinstance(m, FloatM):
        return m.v
    if isinstance(m, Opaque):
        return "<%s #%d>" % (m.type_name, m.ident)
    if isinstance(m, list):
        return [model_text(x) for x in m]
    if isinstance(m, dict):
        return {k: model_text(v) for k, v in m.items()}
    return m


def matches(actual, m, seen):
    """True when the parsed JSON `actual` is the model `m`. `seen` keeps the
    first rendering of each opaque value."""
    if isinstance(m, FloatM):
        if isinstance(actual, bool) or not isinstance(actual, (int, float)):
            return False
        return abs(actual - m.v) <= m.tol * max(1.0, abs(m.v))
    if isinstance(m, Opaque):
        if not isinstance(actual, dict) or actual.get("_type") != m.type_name:
            return False
        text = json.dumps(actual, sort_keys=True)
        return seen.setdefault(m.ident, text) == text
    if m is None:
        return actual is None
    if isinstance(m, bool):
        return isinstance(actual, bool) and actual == m
    if isinstance(m, int):
        return isinstance(actual, int) and not isinstance(actual, bool) and actual == m
    if isinstance(m, str):
        return isinstance(actual, str) and actual == m
    if isinstance(m, list):
        return (isinstance(actual, list) and len(actual) == len(m)
                and all(matches(a, x, seen) for a, x in zip(actual, m)))
    if isinstance(m, dict):
        if not isinstance(actual, dict):
            return False
        # A member holding null may be left out.
        for k, v in m.items():
            if k not in actual:
                if v is not None:
                    return False
            elif not matches(actual[k], v, seen):
                return False
        return all(k in m for k in actual)
    raise AssertionError("unknown model %r" % (m,))


def lines_match(actual, expected, seen):
    i = 0
    for e in expected:
        if isinstance(e, Unordered):
            group = actual[i:i + len(e.lines)]
            if len(group) != len(e.lines):
                return False
            left = list(e.lines)
            for a in group:
                for k, x in enumerate(left):
                    if matches(a, x, dict(seen)):
                        matches(a, x, seen)
                        del left[k]
                        break
                else:
                    return False
            i += len(e.lines)
        else:
            if i >= len(actual) or not matches(actual[i], e, seen):
                return False
            i += 1
    return i == len(actual)


def flat_expected(expected):
    out = []
    for e in expected:
        if isinstance(e, Unordered):
            out.extend(model_text(x) for x in e.lines)
        else:
            out.append(model_text(e))
    return out


# ----------------------------------------------------------------- types --
# A type is a tuple: (kind, ...). Kinds: int float bool char String time
# duration geo Date ti2d tf2d Tensor Buffer any; ('enum', name);
# ('obj', name); ('opt', T); ('Array', T); ('Map', K, V); ('Tuple', A, B);
# ('nodeList', T); ('nodeIndex', K, V); ('nodeTime', T); ('node', T).

PRIMS = ["int", "float", "bool", "char", "String", "time", "duration", "geo", "ti2d", "tf2d", "int", "float",
         "String", "function"]
# Integer tuples: (kind, component bound). Float tuples: (kind, components,
# bound of k in k/4, which each keeps exactly).
INT_TUPLES = {"ti2d": (2, 1 << 31), "ti3d": (3, 1 << 20), "ti4d": (4, 1 << 15), "ti5d": (5, 2000),
              "ti6d": (6, 500), "ti10d": (10, 30)}
FLOAT_TUPLES = {"tf2d": (2, 4000), "tf3d": (3, 4000), "tf4d": (4, 127)}
PRIMS += ["ti3d", "ti4d", "ti5d", "ti6d", "ti10d", "tf3d", "tf4d"]
FUNCTIONS = 3
KEY_KINDS = ["int", "String", "char", "bool", "enum", "time"]
STR_CHARS = "abcxyzXYZ019 _-.:/\u00e9\u20ac\"\\\n\t"
INT64_MAX = (1 << 63) - 1


def qtype(t):
    k = t[0]
    if k in ("enum", "obj", "abs"):
        return t[1]
    if k == "opt":
        return qtype(t[1]) + "?"
    if k in ("Array", "nodeList", "nodeTime", "node"):
        return "%s<%s>" % (k, qtype(t[1]))
    if k in ("Map", "nodeIndex", "Tuple"):
        return "%s<%s, %s>" % (k, qtype(t[1]), qtype(t[2]))
    return k


def is_collection(t):
    return t[0] in ("nodeList", "nodeIndex", "nodeTime", "node")


def has_opaque(t, prog):
    """Types whose values the generator cannot rebuild field by field."""
    k = t[0]
    if k in ("Date", "Tensor", "Buffer", "any", "abs"):
        return True
    if k in ("opt", "Array", "nodeList", "nodeTime", "node"):
        return has_opaque(t[1], prog)
    if k in ("Map", "nodeIndex", "Tuple"):
        return has_opaque(t[1], prog) or has_opaque(t[2], prog)
    if k == "obj":
        return any(has_opaque(ft, prog) for _, ft in prog.types[t[1]])
    return False


def is_scalar(t):
    """Values compared by `==` with a literal."""
    return t[0] in ("int", "float", "bool", "char", "String", "time", "duration",
                    "geo", "enum") or t[0] in INT_TUPLES or t[0] in FLOAT_TUPLES


def fun_result(i, x):
    """What the generated function fun<i> gives for x."""
    return x * (i + 2) + i


def str_literal(s):
    out = []
    for c in s:
        out.append({"\"": "\\\"", "\\": "\\\\", "\n": "\\n", "\t": "\\t"}.get(c, c))
    return "\"" + "".join(out) + "\""


def float_literal(x):
    text = repr(float(x))
    assert "e" not in text and "inf" not in text and "nan" not in text, text
    return text if x >= 0 else "(%s)" % text


def int_literal(n):
    return str(n) if n >= 0 else "(%d)" % n


def time_model(us, kind):
    s = int(us / 1_000_000) if us >= 0 else -((-us) // 1_000_000)
    rest = us - s * 1_000_000
    if kind == "time":
        return {"_type": "core.time", "epoch": s, "us": rest}
    return {"_type": "core.duration", "s": s, "us": rest}


def key_text(t, v, prog):
    """A Map key as the JSON form of a Map writes it (the key's text)."""
    k = t[0]
    if k == "int":
        return str(v)
    if k in ("String", "char"):
        return v
    if k == "bool":
        return "true" if v else "false"
    if k == "enum":
        return "%s::%s" % (t[1], prog.enums[t[1]][v])
    if k == "time":
        return json.dumps(time_model(v, "time"), separators=(",", ":"))
    raise AssertionError(k)


class Value:
    """A generated value: statements that build it, an expression naming it,
    its model (expected JSON) and its raw form (for literals and keys)."""

    def __init__(self, stmts, expr, model, raw=None):
        self.stmts = stmts
        self.expr = expr
        self.model = model
        self.raw = raw


# -------------------------------------------------------------- programs --

class Program:
    def __init__(self, seed):
        self.r = random.Random(seed)
        self.seed = seed
        self.enums = {}    # name -> [value names]
        self.types = {}    # name -> [(field, type)]
        self.vars = {}     # name -> type
        self.values = {}   # name -> model of the value held (None: null)
        self.raws = {}     # name -> raw value (for == checks)
        self.tmp_n = 0
        self.n_plain = 0
        self.opaque_n = 0
        self.fns = []      # source of functions
        self.runs = []     # (function name, [expected lines], result model or absent)
        self.helpers = {}  # pass-through function per type
        self.abstracts = {}  # abstract type name -> [(field, type)]
        self.subtypes = {}   # abstract type name -> [subtype names]
        self.parents = {}    # subtype name -> abstract type name
        self.boxes = {}      # object type holding a collection -> the collection's type

    # --- names
    def tmp(self):
        self.tmp_n += 1
        return "t%d" % self.tmp_n

    # --- declarations
    def declare(self):
        r = self.r
        for i in range(r.randint(1, 2)):
            self.enums["E%d" % i] = ["v%d_%d" % (i, j) for j in range(r.randint(2, 4))]
        for i in range(r.randint(1, 3)):
            fields = []
            for j in range(r.randint(1, 4)):
                fields.append(("f%d" % j, self.rand_type(1, obj_limit=i, allow_any=True)))
            self.types["T%d" % i] = fields
        self.n_plain = len(self.types)
        if r.random() < 0.5:
            # An abstract type with subtypes: stored objects of a subtype in
            # fields and elements declared with the abstract type.
            base = [("name", ("String",))] + [("g0", self.rand_type(2, obj_limit=0, allow_any=False))]
            self.abstracts["A0"] = base
            self.types["A0"] = base
            self.subtypes["A0"] = []
            for j in range(r.randint(1, 3)):
                sub = "S%d" % j
                own = [("h%d" % q, self.rand_type(2, obj_limit=self.n_plain))
                       for q in range(r.randint(0, 2))]
                self.types[sub] = base + own
                self.subtypes["A0"].append(sub)
                self.parents[sub] = "A0"
        for i in range(r.randint(3, 8)):
            self.vars["v%d" % i] = self.rand_var_type()

    def rand_type(self, depth, obj_limit=None, allow_any=True, key=False):
        r = self.r
        if key:
            k = r.choice(KEY_KINDS)
            return ("enum", r.choice(list(self.enums))) if k == "enum" else (k,)
        choices = PRIMS + ["enum", "enum", "Tuple", "opt", "opt"]
        if self.subtypes and obj_limit is None and depth < 3:
            choices += ["abs"]
        if allow_any:
            choices += ["any", "Date"]
        if depth < 3:
            choices += ["Array", "Array", "Map"]
        n_types = self.n_plain if obj_limit is None else obj_limit
        if n_types > 0 and depth < 3:
            choices += ["obj", "obj"]
        k = r.choice(choices)
        if k == "enum":
            return ("enum", r.choice(list(self.enums)))
        if k == "abs":
            return ("abs", r.choice(list(self.subtypes)))
        if k == "obj":
            return ("obj", "T%d" % r.randrange(n_types))
        if k == "Tuple":
            return ("Tuple", (r.choice(["int", "String", "bool", "float"]),),
                    (r.choice(["int", "String", "time"]),))
        if k == "opt":
            inner = self.rand_type(depth, obj_limit, allow_any)
            while inner[0] in ("opt", "any"):
                inner = self.rand_type(depth, obj_limit, allow_any)
            return ("opt", inner)
        if k == "Array":
            return ("Array", self.rand_type(depth + 1, obj_limit, allow_any))
        if k == "Map":
            return ("Map", self.rand_type(depth + 1, key=True),
                    self.rand_type(depth + 1, obj_limit, allow_any))
        return (k,)

    def rand_var_type(self):
        r = self.r
        x = r.random()
        if x < 0.2:
            k = r.choice(["nodeList", "nodeIndex", "nodeTime", "node"])
            elem = self.rand_type(2, allow_any=False)
            if k == "nodeIndex":
                # Not bool: its two keys share one hash, and an index's size
                # counts distinct key hashes.
                kt = self.rand_type(1, key=True)
                while kt[0] == "bool":
                    kt = self.rand_type(1, key=True)
                ct = ("nodeIndex", kt, elem)
            else:
                ct = (k, elem)
            if r.random() < 0.3:
                box = "Box%d" % len(self.boxes)
                self.boxes[box] = ct
                return ("opt", ("obj", box))
            return ("opt", ct)
        if x < 0.27:
            return ("opt", (r.choice(["Tensor", "Buffer"]),))
        if x < 0.35:
            return ("any",)
        t = self.rand_type(0)
        return t if t[0] in ("opt", "any") else ("opt", t)

    # --- values
    def value(self, t, depth=0):
        r = self.r
        k = t[0]
        if k == "int":
            n = r.choice([0, 1, -1, r.randint(-1000, 1000), r.randint(-INT64_MAX, INT64_MAX)])
            return Value([], int_literal(n), n, n)
        if k == "float":
            x = r.choice([r.randint(-80000, 80000) / 8, round(r.uniform(-1e4, 1e4), 4),
                          r.randint(-10 ** 6, 10 ** 6) * 1e6, 0.0])
            return Value([], float_literal(x), FloatM(x), x)
        if k == "bool":
            b = r.random() < 0.5
            return Value([], "true" if b else "false", b, b)
        if k == "char":
            c = r.choice("abcdefghijklmnopqrstuvwxyz0123456789")
            return Value([], "'%s'" % c, c, c)
        if k == "String":
            s = "".join(r.choice(STR_CHARS) for _ in range(r.randint(0, 8)))
            return Value([], str_literal(s), s, s)
        if k in ("time", "duration"):
            us = r.choice([0, r.randint(-10 ** 9, 10 ** 9), r.randint(-4 * 10 ** 15, 4 * 10 ** 15)])
            return Value([], "%s::new(%s, DurationUnit::microseconds)" % (k, int_literal(us)),
                         time_model(us, k), us)
        if k == "geo":
            lat = round(r.uniform(-85, 85), 4)
            lng = round(r.uniform(-179, 179), 4)
            return Value([], "geo::new(%s, %s)" % (float_literal(lat), float_literal(lng)),
                         {"_type": "core.geo", "lat": FloatM(lat, 1e-6), "lng": FloatM(lng, 1e-6)},
                         (lat, lng))
        if k in INT_TUPLES:
            n, bound = INT_TUPLES[k]
            xs = tuple(r.choice([0, r.randint(-bound + 1, bound - 1), bound - 1, -bound + 1]) for _ in range(n))
            model = {"_type": "core." + k}
            model.update(("x%d" % i, x) for i, x in enumerate(xs))
            return Value([], self.literal_of(t, xs), model, xs)
        if k in FLOAT_TUPLES:
            n, bound = FLOAT_TUPLES[k]
            xs = tuple(r.randint(-bound, bound) / 4 for _ in range(n))
            model = {"_type": "core." + k}
            model.update(("x%d" % i, FloatM(x)) for i, x in enumerate(xs))
            return Value([], self.literal_of(t, xs), model, xs)
        if k == "function":
            i = r.randrange(FUNCTIONS)
            return Value([], "project::fun%d" % i, {"_type": "core.function", "name": "project::fun%d" % i}, i)
        if k == "abs":
            sub = r.choice(self.subtypes[t[1]])
            v = self.value(("obj", sub), depth)
            return Value(v.stmts, v.expr, v.model, (sub, v.raw))
        if k == "enum":
            i = r.randrange(len(self.enums[t[1]]))
            return Value([], "%s::%s" % (t[1], self.enums[t[1]][i]),
                         {"_type": "project.%s" % t[1], "field": self.enums[t[1]][i]}, i)
        if k == "Date":
            y, mo, d = r.randint(1950, 2090), r.randint(1, 12), r.randint(1, 28)
            h, mi, s = r.randint(0, 23), r.randint(0, 59), r.randint(0, 59)
            self.opaque_n += 1
            return Value([], "Date::new(%d, %d, %d, %d, %d, %d, 0, TimeZone::UTC)" % (y, mo, d, h, mi, s),
                         Opaque(self.opaque_n, "core.Date"))
        if k == "Tensor":
            n = r.randint(1, 4)
            tt = self.tmp()
            elems = ", ".join(int_literal(r.randint(-100, 100)) for _ in range(n))
            tk = r.choice(["i64", "f64", "i32"])
            self.opaque_n += 1
            return Value(["var %s = Tensor {};" % tt, "%s.init(TensorType::%s, [%d]);" % (tt, tk, n),
                          "%s.fill([%s]);" % (tt, elems)], tt, Opaque(self.opaque_n, "core.Tensor"))
        if k == "Buffer":
            tb = self.tmp()
            s = "".join(r.choice("abcxyz0123") for _ in range(r.randint(0, 6)))
            return Value(["var %s = Buffer::new();" % tb, "%s.add(%s);" % (tb, str_literal(s))], tb, s)
        if k == "Tuple":
            a = self.value(t[1], depth + 1)
            b = self.value(t[2], depth + 1)
            return Value(a.stmts + b.stmts, "Tuple<%s, %s>::new(%s, %s)" % (qtype(t[1]), qtype(t[2]), a.expr, b.expr),
                         {"_type": "core.Tuple", "x": a.model, "y": b.model}, (a.raw, b.raw))
        if k == "opt":
            if r.random() < 0.3:
                return Value([], "null", None, None)
            return self.value(t[1], depth)
        if k == "any":
            inner = r.choice([("int",), ("String",), ("float",), ("bool",), ("enum", r.choice(list(self.enums))),
                              ("Array", ("int",)), ("Array", ("String",)), ("null",), ("time",), ("duration",),
                              ("geo",), ("ti3d",), ("tf2d",), ("char",), ("Date",), ("function",),
                              ("Map", ("String",), ("int",)), ("Tuple", ("int",), ("String",))]
                             + ([("Array", ("any",)), ("Map", ("int",), ("any",))] if depth < 2 else [])
                             + ([("obj", "T%d" % r.randrange(self.n_plain))] if self.n_plain and depth < 2 else []))
            if inner[0] == "null":
                return Value([], "null", None, None)
            return self.value(inner, depth + 1)
        if k == "Array":
            n = r.randint(0, 4)
            items = [self.value(t[1], depth + 1) for _ in range(n)]
            stmts = [s for it in items for s in it.stmts]
            if n > 0 and t[1][0] not in ("opt", "any") and r.random() < 0.6:
                return Value(stmts, "[%s]" % ", ".join(it.expr for it in items),
                             [it.model for it in items], [it.raw for it in items])
            ta = self.tmp()
            stmts.append("var %s = Array<%s>::new(0);" % (ta, qtype(t[1])))
            stmts += ["%s.add(%s);" % (ta, it.expr) for it in items]
            return Value(stmts, ta, [it.model for it in items], [it.raw for it in items])
        if k == "Map":
            tm = self.tmp()
            stmts = ["var %s = Map<%s, %s> {};" % (tm, qtype(t[1]), qtype(t[2]))]
            model = {}
            raw = {}
            for _ in range(r.randint(0, 4)):
                kv = self.value(t[1], depth + 1)
                text = key_text(t[1], kv.raw, self)
                if text in model:
                    continue
                vv = self.value(t[2], depth + 1)
                stmts += kv.stmts + vv.stmts + ["%s.set(%s, %s);" % (tm, kv.expr, vv.expr)]
                model[text] = vv.model
                raw[text] = (kv, vv.raw)
            return Value(stmts, tm, model, raw)
        if k == "obj":
            fields = self.types[t[1]]
            stmts = []
            parts = []
            model = {"_type": "project.%s" % t[1]}
            raw = {}
            for fname, ft in fields:
                fv = self.value(ft, depth + 1)
                stmts += fv.stmts
                if fv.expr == "null" and r.random() < 0.5 and ft[0] == "opt":
                    pass
                else:
                    parts.append("%s: %s" % (fname, fv.expr))
                model[fname] = fv.model
                raw[fname] = fv.raw
            return Value(stmts, "%s { %s }" % (t[1], ", ".join(parts)), model, raw)
        raise AssertionError("no value for %r" % (t,))

    # --- checks by ==
    def eq_checks(self, expr, t, raw, model, out, label, depth=0):
        """Appends statements that print a mismatch line when the value at
        `expr` (of type `t`) is not `raw`."""
        if depth > 3 or len(out) > 40:
            return
        k = t[0]
        if k == "opt":
            if model is None:
                out.append('if (%s != null) { println(["MISMATCH", %s]); }' % (expr, str_literal(label)))
            else:
                self.eq_checks("%s!!" % expr, t[1], raw, model, out, label, depth)
            return
        if k == "function":
            f = self.tmp()
            out.append('var %s = %s; if (%s(7) != %d) { println(["MISMATCH", %s]); }'
                       % (f, expr, f, fun_result(raw, 7), str_literal(label)))
            return
        if k == "abs":
            sub, fields = raw
            out.append('if (!(%s is %s)) { println(["MISMATCH", %s]); }' % (expr, sub, str_literal(label + " is")))
            fname, ft = self.types[t[1]][0]
            self.eq_checks("%s.%s" % (expr, fname), ft, fields[fname], model[fname], out, label + "." + fname, depth + 1)
            return
        if is_scalar(t):
            lit = self.literal_of(t, raw)
            if lit is not None:
                out.append('if (%s != %s) { println(["MISMATCH", %s]); }' % (expr, lit, str_literal(label)))
            return
        if k == "Array":
            out.append('if (%s.size() != %d) { println(["MISMATCH", %s]); }' % (expr, len(raw), str_literal(label + ".size")))
            for i, x in enumerate(raw):
                if t[1][0] in ("any", "Date", "Tensor", "Buffer"):
                    break
                # (Every other element read by index, the rest by get.)
                self.eq_checks(("%s[%d]" if i % 2 else "%s.get(%d)") % (expr, i),
                               ("opt", t[1]) if t[1][0] != "opt" else t[1],
                               x, model[i], out, "%s[%d]" % (label, i), depth + 1)
            return
        if k == "obj":
            for fname, ft in self.types[t[1]]:
                self.eq_checks("%s.%s" % (expr, fname), ft, raw[fname], model[fname], out, "%s.%s" % (label, fname), depth + 1)
            return
        if k == "Tuple":
            self.eq_checks("%s.x" % expr, t[1], raw[0], model["x"], out, label + ".x", depth + 1)
            self.eq_checks("%s.y" % expr, t[2], raw[1], model["y"], out, label + ".y", depth + 1)
            return
        if k == "Map":
            out.append('if (%s.size() != %d) { println(["MISMATCH", %s]); }' % (expr, len(raw), str_literal(label + ".size")))
            if t[2][0] in ("any", "Date", "Tensor", "Buffer"):
                return
            for text, (kv, vraw) in raw.items():
                if kv.stmts:
                    continue
                vt = t[2] if t[2][0] == "opt" else ("opt", t[2])
                self.eq_checks("%s.get(%s)" % (expr, kv.expr), vt, vraw, model[text], out,
                               "%s[%s]" % (label, text), depth + 1)

    def literal_of(self, t, raw):
        k = t[0]
        if raw is None:
            return None
        if k == "int":
            return int_literal(raw)
        if k == "float":
            return float_literal(raw)
        if k == "bool":
            return "true" if raw else "false"
        if k == "char":
            return "'%s'" % raw
        if k == "String":
            return str_literal(raw)
        if k in ("time", "duration"):
            return "%s::new(%s, DurationUnit::microseconds)" % (k, int_literal(raw))
        if k == "geo":
            return "geo::new(%s, %s)" % (float_literal(raw[0]), float_literal(raw[1]))
        if k in INT_TUPLES:
            return "%s::new(%s)" % (k, ", ".join(int_literal(x) for x in raw))
        if k in FLOAT_TUPLES:
            return "%s::new(%s)" % (k, ", ".join(float_literal(x) for x in raw))
        if k == "enum":
            return "%s::%s" % (t[1], self.enums[t[1]][raw])
        return None

    # --- function building
    def add_fn(self, body, write, result=False, expected=None, result_model="absent"):
        name = "c%d" % (len(self.fns) + 1)
        head = ("@write\n" if write else "") + "fn %s()%s {\n" % (name, ": any?" if result else "")
        self.fns.append(head + "".join("  %s\n" % s for s in body) + "}\n")
        self.runs.append((name, expected or [], result_model))
        return name

    def coll_info(self, name):
        """The collection type of a collection variable, the expression that
        reaches the collection and the object type that holds it (or None)."""
        t = self.vars[name][1]
        if t[0] == "obj":
            return self.boxes[t[1]], "%s!!.items" % name, t[1]
        return t, "%s!!" % name, None

    def collection_write(self, name, fresh):
        """Statements that create (when `fresh`) and fill the collection of
        module variable `name`; updates the model."""
        r = self.r
        t, access, box = self.coll_info(name)
        k = t[0]
        body = []
        c = self.tmp()
        if k == "node":
            v = self.value(t[1])
            made = "node<%s>::new(%s)" % (qtype(t[1]), v.expr)
            if box is None:
                body += v.stmts + ["%s = %s;" % (name, made)]
            elif fresh:
                body += v.stmts + ["%s = %s { tag: %d, items: %s };" % (name, box, r.randint(0, 9), made)]
            else:
                body += v.stmts + ["%s.items = %s;" % (name + "!!", made)]
            self.values[name] = {"value": v.model}
            return body
        attach = []
        if fresh:
            body.append("var %s = %s::new();" % (c, qtype(t)))
            if box is None:
                attach.append("%s = %s;" % (name, c))
            else:
                attach.append("%s = %s { tag: %d, items: %s };" % (name, box, r.randint(0, 9), c))
            self.values[name] = {"entries": {}} if k != "nodeList" else {"entries": []}
            late = r.random() < 0.3
            if not late:
                body += attach
                attach = []
        else:
            body.append("var %s = %s;" % (c, access))
        ent = self.values[name]["entries"]
        for _ in range(r.randint(1, 4)):
            v = self.value(t[1] if k != "nodeIndex" else t[2])
            body += v.stmts
            if ent and r.random() < 0.2:
                # Replace or remove an entry.
                if k == "nodeList":
                    i = r.randrange(len(ent))
                    body.append("%s.set(%d, %s);" % (c, i, v.expr))
                    ent[i] = v.model
                elif k == "nodeTime":
                    us = r.choice(list(ent))
                    body.append("%s.removeAt(time::new(%s, DurationUnit::microseconds));" % (c, int_literal(us)))
                    del ent[us]
                else:
                    text = r.choice(list(ent))
                    kv = ent[text][0]
                    body += kv.stmts + ["%s.remove(%s);" % (c, kv.expr)]
                    del ent[text]
                continue
            if k == "nodeList":
                body.append("%s.add(%s);" % (c, v.expr))
                ent.append(v.model)
            elif k == "nodeTime":
                us = r.randint(-10 ** 12, 10 ** 12) * 1000
                if us in ent and r.random() < 0.7:
                    continue
                body.append("%s.setAt(time::new(%s, DurationUnit::microseconds), %s);" % (c, int_literal(us), v.expr))
                ent[us] = v.model
            else:
                kv = self.value(t[1])
                if ent and r.random() < 0.3:
                    kv = r.choice([e[0] for e in ent.values()])
                text = key_text(t[1], kv.raw, self)
                body += kv.stmts + ["%s.set(%s, %s);" % (c, kv.expr, v.expr)]
                ent[text] = (kv, v.model)
        return body + attach

    def collection_read(self, name, lines):
        """Statements that print the collection's content; appends the
        expected lines."""
        r = self.r
        t, access, box = self.coll_info(name)
        k = t[0]
        body = []
        c = self.tmp()
        body.append("var %s = %s;" % (c, access))
        st = self.values[name]
        if k == "node":
            body.append("println([*%s]);" % c)
            lines.append([st["value"]])
            return body
        ent = st["entries"]
        et = t[1] if k != "nodeIndex" else t[2]
        body.append("println([%s.size()]);" % c)
        lines.append([len(ent)])
        if k == "nodeList":
            i, e = self.tmp(), self.tmp()
            body.append("for (%s: int, %s: %s in %s) { println([%s, %s]); }" % (i, e, qtype(et), c, i, e))
            lines += [[j, m] for j, m in enumerate(ent)]
            if ent:
                j = r.randrange(len(ent))
                body.append("println([%s.get(%d)]);" % (c, j))
                lines.append([ent[j]])
        elif k == "nodeTime":
            i, e = self.tmp(), self.tmp()
            body.append("for (%s: time, %s: %s in %s) { println([%s, %s]); }" % (i, e, qtype(et), c, i, e))
            lines += [[time_model(us, "time"), ent[us]] for us in sorted(ent)]
        else:
            for text, (kv, m) in ent.items():
                body += kv.stmts + ["println([%s.get(%s)]);" % (c, kv.expr)]
                lines.append([m])
            kv = self.value(t[1])
            if key_text(t[1], kv.raw, self) not in ent:
                body += kv.stmts + ["println([%s.get(%s)]);" % (c, kv.expr)]
                lines.append([None])
        return body

    def pass_fn(self, t):
        """A function that takes a value of type `t` and gives it back."""
        q = qtype(t) if t[0] != "any" else "any?"
        if q not in self.helpers:
            name = "pass%d" % (len(self.helpers) + 1)
            self.helpers[q] = name
            self.fns.append("fn %s(x: %s): %s {\n  var y = x;\n  return y;\n}\n" % (name, q, q))
        return self.helpers[q]

    def is_coll_var(self, name):
        t = self.vars[name]
        return t[0] == "opt" and (is_collection(t[1]) or (t[1][0] == "obj" and t[1][1] in self.boxes))

    def plain_vars(self):
        return [n for n in self.vars if not self.is_coll_var(n)]

    def coll_vars(self):
        return [n for n in self.vars if self.is_coll_var(n)]

    def build(self):
        r = self.r
        self.declare()
        names = list(self.vars)
        r.shuffle(names)
        # Writes: the variables spread over one to three calls.
        n_writes = r.randint(1, 3)
        groups = [names[i::n_writes] for i in range(n_writes)]
        for g in groups:
            body, lines = [], []
            for n in g:
                t = self.vars[n]
                if self.is_coll_var(n):
                    body += self.collection_write(n, True)
                    continue
                v = self.value(t)
                body += v.stmts + ["%s = %s;" % (n, v.expr)]
                self.values[n] = v.model
                self.raws[n] = v.raw
                if r.random() < 0.7:
                    body.append("println([%s]);" % n)
                    lines.append([v.model])
            self.add_fn(body, True, expected=lines)
        # Later runs: reads in random shapes, changes in place and copies.
        for _ in range(r.randint(3, 7)):
            self.add_step()
        # A last run reads everything back directly.
        plain = self.plain_vars()
        if plain:
            self.add_fn(["return [%s];" % ", ".join(plain)], r.random() < 0.5, result=True,
                        result_model=[self.values[n] for n in plain])

    def add_step(self):
        r = self.r
        plain = self.plain_vars()
        colls = self.coll_vars()
        write = r.random() < 0.5
        shape = r.choice(["direct", "array", "map", "object", "pass", "forin", "eq", "change", "copy", "coll", "coll",
                          "collret", "part", "part", "inplace", "inplace"])
        if shape in ("coll", "collret") and not colls:
            shape = "direct"
        if not plain and shape not in ("coll", "collret"):
            shape = "coll" if colls else None
        if shape is None:
            return
        if shape == "part":
            return self.add_part(plain, write)
        if shape == "inplace":
            return self.add_inplace(plain)
        if shape == "direct":
            n = r.choice(plain)
            self.add_fn(["return %s;" % n], write, result=True, result_model=self.values[n])
        elif shape == "array":
            pick = [r.choice(plain) for _ in range(r.randint(1, 4))]
            self.add_fn(["return [%s];" % ", ".join(pick)], write, result=True,
                        result_model=[self.values[n] for n in pick])
        elif shape == "map":
            pick = r.sample(plain, min(len(plain), r.randint(1, 4)))
            m = self.tmp()
            body = ["var %s = Map<String, any> {};" % m] + ['%s.set("%s", %s);' % (m, n, n) for n in pick]
            body.append("return %s;" % m)
            self.add_fn(body, write, result=True, result_model={n: self.values[n] for n in pick})
        elif shape == "object":
            pick = r.sample(plain, min(len(plain), r.randint(1, 4)))
            inner = r.random() < 0.5
            expr = "{ %s }" % ", ".join("k%s: %s" % (n, n) for n in pick)
            model = {"k" + n: self.values[n] for n in pick}
            if inner:
                expr = "{ outer: %s, list: [%s] }" % (expr, pick[0])
                model = {"outer": model, "list": [self.values[pick[0]]]}
            self.add_fn(["return %s;" % expr], write, result=True, result_model=model)
        elif shape == "pass":
            n = r.choice(plain)
            f = self.pass_fn(self.vars[n])
            body = ["var a = %s(%s);" % (f, n), "println([a]);", "return %s(a);" % f]
            self.add_fn(body, write, result=True, expected=[[self.values[n]]], result_model=self.values[n])
        elif shape == "forin":
            arrays = [n for n in plain if self.vars[n][0] == "opt" and self.vars[n][1][0] in ("Array", "Map")
                      and self.values[n] is not None]
            if not arrays:
                return self.add_step()
            n = r.choice(arrays)
            t = self.vars[n][1]
            i, e = self.tmp(), self.tmp()
            if t[0] == "Array":
                body = ["for (%s: int, %s: %s in %s!!) { println([%s, %s]); }" % (i, e, qtype(t[1]), n, i, e)]
                lines = [[j, m] for j, m in enumerate(self.values[n])]
            else:
                body = ["for (%s: %s, %s: %s in %s!!) { println([%s, %s]); }" % (i, qtype(t[1]), e, qtype(t[2]), n, i, e)]
                # A Map walks its entries in the order of its hash table.
                lines = [Unordered([[kv.model, self.values[n][text]] for text, (kv, _) in self.raws[n].items()])]
            self.add_fn(body, write, expected=lines)
        elif shape == "eq":
            body = []
            for n in r.sample(plain, min(len(plain), 3)):
                if n in self.raws:
                    self.eq_checks(n, self.vars[n], self.raws[n], self.values[n], body, n)
            body.append('println(["checked"]);')
            self.add_fn(body, write, expected=[["checked"]])
        elif shape == "change":
            n = r.choice(plain)
            t = self.vars[n]
            v = self.value(t)
            body = v.stmts + ["%s = %s;" % (n, v.expr), "println([%s]);" % n]
            self.values[n] = v.model
            self.raws[n] = v.raw
            base = t[1] if t[0] == "opt" else t
            if base[0] == "Array" and v.model is not None and base[1][0] not in ("any",):
                # Grow it in place in a later call.
                self.add_fn(body, True, expected=[[v.model]])
                w = self.value(base[1])
                self.add_fn(w.stmts + ["%s!!.add(%s);" % (n, w.expr), "return %s;" % n], True, result=True,
                            result_model=self.values[n] + [w.model])
                self.values[n] = self.values[n] + [w.model]
                self.raws[n] = list(self.raws[n]) + [w.raw]
                return
            if base[0] == "obj" and v.model is not None:
                self.add_fn(body, True, expected=[[v.model]])
                fname, ft = r.choice(self.types[base[1]])
                w = self.value(ft)
                self.add_fn(w.stmts + ["%s!!.%s = %s;" % (n, fname, w.expr), "return %s;" % n], True, result=True,
                            result_model=dict(self.values[n], **{fname: w.model}))
                self.values[n] = dict(self.values[n], **{fname: w.model})
                self.raws[n] = dict(self.raws[n], **{fname: w.raw})
                return
            self.add_fn(body, True, expected=[[v.model]])
        elif shape == "copy":
            n = r.choice(plain)
            t = self.vars[n]
            if has_opaque(t, self):
                return self.add_step()
            target = "v%d" % len(self.vars)
            self.vars[target] = t
            c = self.tmp()
            body = self.clone(n, t, c)
            body += ["%s = %s;" % (target, c), "return %s;" % target]
            self.values[target] = self.values[n]
            self.raws[target] = self.raws.get(n)
            self.add_fn(body, True, result=True, result_model=self.values[n])
        elif shape == "coll":
            n = r.choice(colls)
            body, lines = [], []
            if r.random() < 0.4:
                body += self.collection_write(n, False)
                write = True
            body += self.collection_read(n, lines)
            self.add_fn(body, write, expected=lines)
        elif shape == "collret":
            n = r.choice(colls)
            t, access, box = self.coll_info(n)
            st = self.values[n]
            if t[0] == "nodeList" and st["entries"]:
                j = r.randrange(len(st["entries"]))
                other = r.choice(plain) if plain else None
                if other:
                    self.add_fn(["return [%s.get(%d), %s];" % (access, j, other)], write, result=True,
                                result_model=[st["entries"][j], self.values[other]])
                else:
                    self.add_fn(["return %s.get(%d);" % (access, j)], write, result=True,
                                result_model=st["entries"][j])
            elif t[0] == "node":
                self.add_fn(["return { value: *%s };" % access], write, result=True, result_model={"value": st["value"]})
            elif t[0] == "nodeIndex" and st["entries"]:
                kv, m = st["entries"][r.choice(list(st["entries"]))]
                self.add_fn(kv.stmts + ["return %s.get(%s);" % (access, kv.expr)], write, result=True, result_model=m)
            elif t[0] == "nodeTime" and st["entries"]:
                us = max(st["entries"])
                self.add_fn(["return [*%s];" % access], write, result=True, result_model=[st["entries"][us]])

    def add_part(self, plain, write):
        """Returns a part of a stored value: an element, a field, a Map
        value, a tuple's component, alone or beside a whole variable."""
        r = self.r
        n = r.choice(plain)
        expr, t, model, raw = n, self.vars[n], self.values[n], self.raws.get(n)
        steps = 0
        while steps < 4:
            k = t[0]
            if k == "opt":
                if model is None:
                    break
                expr, t = "%s!!" % expr, t[1]
                continue
            if k == "Array" and model:
                i = r.randrange(len(model))
                # (An odd element read by index, an even one by get.)
                expr = ("%s[%d]" if i % 2 else "%s.get(%d)") % (expr, i)
                t, model, raw = ("opt", t[1]) if t[1][0] != "opt" else t[1], model[i], raw[i]
            elif k == "obj" and t[1] not in self.boxes:
                fname, ft = r.choice(self.types[t[1]])
                expr, t, model, raw = "%s.%s" % (expr, fname), ft, model[fname], raw[fname]
            elif k == "Map" and model:
                text = r.choice(list(model))
                kv, vraw = raw[text]
                if kv.stmts:
                    break
                expr, t, model, raw = "%s.get(%s)" % (expr, kv.expr), ("opt", t[2]) if t[2][0] != "opt" else t[2], model[text], vraw
            elif k == "Tuple":
                c = r.choice("xy")
                expr, t, model, raw = "%s.%s" % (expr, c), ("opt", t[1 if c == "x" else 2]), model[c], raw[0 if c == "x" else 1]
            else:
                break
            steps += 1
            if r.random() < 0.25:
                break
        if r.random() < 0.5:
            other = r.choice(plain)
            self.add_fn(["return [%s, %s];" % (expr, other)], write, result=True,
                        result_model=[model, self.values[other]])
        else:
            self.add_fn(["var p = %s;" % expr, "println([p]);", "return p;"], write, result=True,
                        expected=[[model]], result_model=model)

    def add_inplace(self, plain):
        """Changes a stored Array, Map or object in place."""
        r = self.r
        cands = [n for n in plain if self.values[n] is not None and self.vars[n][0] == "opt"
                 and self.vars[n][1][0] in ("Array", "Map", "obj") and self.vars[n][1][1] not in self.boxes]
        if not cands:
            return
        n = r.choice(cands)
        t = self.vars[n][1]
        model, raw = self.values[n], self.raws[n]
        if t[0] == "Array":
            op = r.choice(["add", "remove", "set"]) if model else "add"
            if op == "remove":
                i = r.randrange(len(model))
                body = ["%s!!.remove(%d);" % (n, i)]
                model = model[:i] + model[i + 1:]
                raw = raw[:i] + raw[i + 1:]
            else:
                w = self.value(t[1])
                if op == "add":
                    body = w.stmts + ["%s!!.add(%s);" % (n, w.expr)]
                    model, raw = model + [w.model], raw + [w.raw]
                else:
                    i = r.randrange(len(model))
                    body = w.stmts + ["%s!!.set(%d, %s);" % (n, i, w.expr)]
                    model = model[:i] + [w.model] + model[i + 1:]
                    raw = raw[:i] + [w.raw] + raw[i + 1:]
        elif t[0] == "Map":
            model, raw = dict(model), dict(raw)
            removable = [x for x in model if not raw[x][0].stmts]
            if removable and r.random() < 0.4:
                text = r.choice(removable)
                body = ["%s!!.remove(%s);" % (n, raw[text][0].expr)]
                del model[text]
                del raw[text]
            else:
                kv = self.value(t[1])
                if kv.stmts:
                    return
                text = key_text(t[1], kv.raw, self)
                vv = self.value(t[2])
                body = vv.stmts + ["%s!!.set(%s, %s);" % (n, kv.expr, vv.expr)]
                model[text] = vv.model
                raw[text] = (kv, vv.raw)
        else:
            fname, ft = r.choice(self.types[t[1]])
            w = self.value(ft)
            body = w.stmts + ["%s!!.%s = %s;" % (n, fname, w.expr)]
            model = dict(model, **{fname: w.model})
            raw = dict(raw, **{fname: w.raw})
        self.values[n], self.raws[n] = model, raw
        if r.random() < 0.5:
            self.add_fn(body + ["return %s;" % n], True, result=True, result_model=model)
        else:
            self.add_fn(body, True)

    def clone(self, src, t, dst):
        """Statements that declare `dst` holding a fresh copy of the value
        that expression `src` (of type `t`) holds."""
        k = t[0]
        if k == "opt":
            inner = self.tmp()
            return (["var %s: %s = null;" % (dst, qtype(t)), "if (%s != null) {" % src]
                    + ["  " + s for s in self.clone("%s!!" % src, t[1], inner)]
                    + ["  %s = %s;" % (dst, inner), "}"])
        if k == "Array":
            i, e, c = self.tmp(), self.tmp(), self.tmp()
            return (["var %s = Array<%s>::new(0);" % (dst, qtype(t[1])),
                     "for (%s: int, %s: %s in %s) {" % (i, e, qtype(t[1]), src)]
                    + ["  " + s for s in self.clone(e, t[1], c)]
                    + ["  %s.add(%s);" % (dst, c), "}"])
        if k == "Map":
            i, e, c = self.tmp(), self.tmp(), self.tmp()
            return (["var %s = Map<%s, %s> {};" % (dst, qtype(t[1]), qtype(t[2])),
                     "for (%s: %s, %s: %s in %s) {" % (i, qtype(t[1]), e, qtype(t[2]), src)]
                    + ["  " + s for s in self.clone(e, t[2], c)]
                    + ["  %s.set(%s, %s);" % (dst, i, c), "}"])
        if k == "obj":
            body, parts = [], []
            for fname, ft in self.types[t[1]]:
                c = self.tmp()
                body += self.clone("%s.%s" % (src, fname), ft, c)
                parts.append("%s: %s" % (fname, c))
            return body + ["var %s = %s { %s };" % (dst, t[1], ", ".join(parts))]
        if k == "Tuple":
            a, b = self.tmp(), self.tmp()
            return (self.clone("%s.x" % src, ("opt", t[1]), a) + self.clone("%s.y" % src, ("opt", t[2]), b)
                    + ["var %s = Tuple<%s, %s>::new(%s, %s);" % (dst, qtype(t[1]), qtype(t[2]), a, b)])
        return ["var %s: %s = %s;" % (dst, qtype(t), src)]

    def source(self):
        out = ["use util;", ""]
        for name, values in self.enums.items():
            out.append("enum %s { %s }" % (name, " ".join(v + ";" for v in values)))
        for name, fields in self.types.items():
            if name in self.abstracts:
                out.append("abstract type %s {" % name)
            elif name in self.parents:
                out.append("type %s extends %s {" % (name, self.parents[name]))
                fields = fields[len(self.abstracts[self.parents[name]]):]
            else:
                out.append("type %s {" % name)
            out += ["  %s: %s;" % (f, qtype(ft)) for f, ft in fields]
            out.append("}")
        for name, ct in self.boxes.items():
            out.append("type %s {\n  tag: int;\n  items: %s;\n}" % (name, qtype(ct)))
        for i in range(FUNCTIONS):
            out.append("fn fun%d(x: int): int {\n  return x * %d + %d;\n}" % (i, i + 2, i))
        out.append("")
        for name, t in self.vars.items():
            out.append("var %s: %s;" % (name, qtype(t)))
        out.append("")
        return "\n".join(out) + "\n" + "\n".join(self.fns)


# ---------------------------------------------------------------- running --

def check_program(exe, seed, keep):
    """Generates and runs the program of `seed`. Returns None when it
    behaved, else a report."""
    prog = Program(seed)
    prog.build()
    src = prog.source()
    work = tempfile.mkdtemp(prefix="genprog-")
    seen = {}
    try:
        with open(os.path.join(work, "project.qvl"), "w") as f:
            f.write(src)
        for fn, expected, result_model in prog.runs:
            cmd = [exe, "run", "project.qvl", fn]
            try:
                p = subprocess.run(cmd, cwd=work, capture_output=True, timeout=120)
            except subprocess.TimeoutExpired:
                return report(prog, src, fn, "timed out", "", "", expected, result_model, work, keep)
            out = p.stdout.decode("utf-8", "replace")
            err = p.stderr.decode("utf-8", "replace")
            if p.returncode != 0 or err:
                if "syntax error" in err + out or "unresolved" in err + out or (
                        p.returncode == 20 and "\n at project.qvl" in err + out):
                    why = "GENERATOR FAULT: the generated program does not compile"
                elif p.returncode >= 128 or p.returncode < 0:
                    why = "crash (exit status %d)" % p.returncode
                else:
                    why = "exit status %d, standard error not empty" % p.returncode if err else "exit status %d" % p.returncode
                return report(prog, src, fn, why, out, err, expected, result_model, work, keep)
            parts = out.split("\n")
            tail = parts.pop()
            try:
                lines = [json.loads(x) for x in parts]
                result = json.loads(tail) if tail else None
            except ValueError as e:
                return report(prog, src, fn, "output is not JSON (%s)" % e, out, err, expected, result_model, work, keep)
            ok = lines_match(lines, expected, seen)
            if result_model == "absent":
                ok = ok and tail == ""
            else:
                ok = ok and matches(result, result_model, seen) and (tail != "" or result_model is None)
            if not ok:
                return report(prog, src, fn, "printed values differ from the stored ones", out, err, expected,
                              result_model, work, keep)
        return None
    finally:
        shutil.rmtree(work, ignore_errors=True)


def report(prog, src, fn, why, out, err, expected, result_model, work, keep):
    exp_lines = [json.dumps(x, ensure_ascii=False) for x in flat_expected(expected)]
    if result_model != "absent":
        exp_lines.append("result: " + json.dumps(model_text(result_model), ensure_ascii=False))
    commands = [name for name, _, _ in prog.runs]
    upto = commands[:commands.index(fn) + 1]
    text = ["=" * 72, "seed %d: %s" % (prog.seed, why),
            "commands (in one project directory): " + "; ".join("quivane run project.qvl " + c for c in upto),
            "failing command: quivane run project.qvl %s" % fn,
            "--- program", src, "--- expected (one JSON value a line; result last)"] + exp_lines
    text += ["--- actual standard output", out, "--- actual standard error", err]
    if keep:
        dest = os.path.join(keep, "seed-%d" % prog.seed)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        with open(os.path.join(dest, "project.qvl"), "w") as f:
            f.write(src)
        with open(os.path.join(dest, "commands"), "w") as f:
            f.write("".join("run project.qvl %s\n" % c for c in upto))
        text.append("kept in %s" % dest)
    return "\n".join(text)


def main():
    ap = argparse.ArgumentParser(description="Generated-program check of stored values.")
    ap.add_argument("exe")
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--count", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("-j", type=int, default=2)
    ap.add_argument("--keep", default="")
    ap.add_argument("--print", action="store_true")
    a = ap.parse_args()
    if a.print:
        prog = Program(a.seed)
        prog.build()
        print(prog.source())
        for fn, expected, result_model in prog.runs:
            print("run project.qvl %s" % fn)
        return 0
    exe = os.path.abspath(a.exe)
    deadline = time.monotonic() + a.seconds
    lock = threading.Lock()
    state = {"next": a.seed, "ran": 0, "failed": 0}

    def worker():
        while True:
            with lock:
                if state["failed"] or time.monotonic() >= deadline:
                    return
                if a.count and state["next"] >= a.seed + a.count:
                    return
                seed = state["next"]
                state["next"] += 1
            rep = check_program(exe, seed, a.keep)
            with lock:
                state["ran"] += 1
                if rep:
                    state["failed"] += 1
                    print(rep, flush=True)

    with concurrent.futures.ThreadPoolExecutor(max_workers=a.j) as pool:
        for f in [pool.submit(worker) for _ in range(a.j)]:
            f.result()
    print("%d programs (seeds %d..), %d failed" % (state["ran"], a.seed, state["failed"]))
    return 1 if state["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
