#!/usr/bin/env python3
"""Checks that the check of the library reference (scripts/reference.py
--check) passes on the repository as it is and fails, saying what is wrong,
when a declaration source and docs/reference.md no longer agree.

Each case copies the declaration sources, the supplement and the reference
into a fresh directory, changes one thing there, and runs the check on it.
"""
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "reference.py")
CORE = "lib/core/core.qvl"
PATTERNS = "lib/patterns/pattern_detectors.qvl"
SUPPLEMENT = "scripts/reference_supplement.txt"
REFERENCE = "docs/reference.md"


def copy_tree(target):
    for top in ("lib",):
        for dirpath, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith(".qvl"):
                    src = os.path.join(dirpath, name)
                    dst = os.path.join(target, os.path.relpath(src, ROOT))
                    os.makedirs(os.path.dirname(dst), exist_ok=True)
                    shutil.copy(src, dst)
    for rel in (SUPPLEMENT, REFERENCE):
        dst = os.path.join(target, rel)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy(os.path.join(ROOT, rel), dst)


def edit(root, rel, old, new):
    path = os.path.join(root, rel)
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.count(old) != 1:
        raise AssertionError("%s does not hold exactly one %r" % (rel, old))
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace(old, new))


def run(root, *args):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root] + list(args), capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


def no_change(root):
    pass


def drop_comment(root):
    edit(root, CORE, "  // The smallest stored time; null when empty.\n  native fn firstTime(): time?;",
         "  native fn firstTime(): time?;")


def add_function(root):
    edit(root, CORE, "  native fn firstTime(): time?;",
         "  native fn firstTime(): time?;\n  // The middle time.\n  native fn middleTime(): time?;")


def remove_function(root):
    edit(root, CORE, "  // The greatest stored time strictly before `v`; null when none.\n  native fn prev(v: time): time?;\n", "")


def change_comment(root):
    edit(root, CORE, "// The smallest stored time; null when empty.", "// The first time of the series.")


def change_signature(root):
    edit(root, CORE, "native fn rangeSize(from: time, to: time): int;", "native fn rangeSize(from: time, upto: time): int;")


def stale_supplement(root):
    with open(os.path.join(root, SUPPLEMENT), "a", encoding="utf-8") as f:
        f.write("pattern_detectors.PatternDetector.noSuchFunction: Does nothing.\n")


def supplement_line_gone(root):
    edit(root, SUPPLEMENT, "pattern_detectors.SaxPatternDetectionEngine.fingerprint_patterns: Makes the fingerprints of the "
         "patterns (initScoring does).\n", "")


def private_function(root):
    edit(root, PATTERNS, "private fn printnt(nt: nodeTime) {", "private fn printnt(nt: nodeTime) {\n  // body")


# (name, change, whether the check passes, texts its output must hold)
CASES = [
    ("the repository as it is", no_change, True, ["all described and up to date"]),
    ("a function without a comment", drop_comment, False,
     ["core.nodeTime.firstTime has no description", "lib/core/core.qvl:", "python3 scripts/reference.py"]),
    ("a function the reference lacks", add_function, False,
     ["core.nodeTime.middleTime is missing from docs/reference.md", "python3 scripts/reference.py"]),
    ("a function the sources no longer declare", remove_function, False,
     ["names core.nodeTime.prev, which no declaration source declares"]),
    ("a description changed in the source", change_comment, False,
     ["differs from what the sources give", "The first time of the series."]),
    ("a signature changed in the source", change_signature, False,
     ["differs from what the sources give", "upto: time"]),
    ("a supplement line for no function", stale_supplement, False,
     ["pattern_detectors.PatternDetector.noSuchFunction names no public function"]),
    ("a supplement line removed", supplement_line_gone, False,
     ["pattern_detectors.SaxPatternDetectionEngine.fingerprint_patterns has no description"]),
    ("a change inside a private function's body", private_function, True, ["all described and up to date"]),
]


def main():
    passed = failed = 0
    for name, change, passes, texts in CASES:
        with tempfile.TemporaryDirectory() as root:
            copy_tree(root)
            change(root)
            code, out = run(root, "--check")
            problems = []
            if (code == 0) != passes:
                problems.append("the check %s (exit %d)" % ("failed" if passes else "passed", code))
            problems += ["its output lacks %r" % t for t in texts if t not in out]
            if not passes and not problems:
                # Regenerating makes the reference agree again, unless a
                # description is missing or the supplement is stale.
                run(root)
                code2, out2 = run(root, "--check")
                regenerated_ok = code2 == 0
                fixable = name in ("a function the reference lacks", "a function the sources no longer declare",
                                   "a description changed in the source", "a signature changed in the source")
                if regenerated_ok != fixable:
                    problems.append("after regenerating the check %s:\n%s" % ("passed" if regenerated_ok else "failed", out2))
        if problems:
            failed += 1
            print("FAILED: %s: %s\n%s" % (name, "; ".join(problems), out))
        else:
            passed += 1
            print("ok: %s" % name)
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
