#!/usr/bin/env bash
# How close the dispatch loop (qv_machine__exec in machine/interpreter.cpp)
# is to the size at which GCC stops allocating its registers well.
#
#   scripts/exec_margin.sh [BUILD_DIR]
#
# GCC's register allocator works region by region (loops) and may split a
# value's life at region borders only while the function's pseudo
# registers in use times its basic blocks stay below 2^26; past that it
# takes one region and its simpler, faster allocation, which keeps the
# machine pointer, the stack copies and the code table's offset on the
# stack and loads them again in every op (3-15% more instructions
# everywhere). The product grows with every handler and every inlined
# helper in the function. This compiles the file once more as BUILD_DIR
# (build/release by default, configured) compiles it, with the RTL dump of
# the pass just before the allocator, and prints the product, the limit
# and the share of it used, then the dispatch jumps of the object
# (`jmp *(%rA,%rB,1)`, or `*0x0(%r13,...)` with r13 as the base, through two
# registers when the layout is good).
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build/release}
flags=$build/CMakeFiles/qvrt.dir/flags.make
rules=$build/CMakeFiles/qvrt.dir/build.make
if [ ! -f "$flags" ] || [ ! -f "$rules" ]; then
  echo "no configured build at $build (make build first)" >&2
  exit 2
fi
value() { sed -n "s/^$1 = //p" "$flags"; }
# The options of this one file (after $(CXX_FLAGS) on its compile line).
own=$(grep -m1 '\$(CXX_FLAGS).* -c .*/machine/interpreter.cpp$' "$rules" | sed -n 's/.*\$(CXX_FLAGS) \(.*\) -MD .*/\1/p')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
eval "c++ $(value CXX_DEFINES) $(value CXX_INCLUDES) $(value CXX_FLAGS) $own -fdump-rtl-asmcons \
  -c '$repo/machine/interpreter.cpp' -o exec.o"
dump=$(ls "$work"/*asmcons)
start=$(grep -n '^;; Function qv_machine__exec ' "$dump" | cut -d: -f1)
tail -n +"$start" "$dump" | awk '/^;; Function / && NR > 1 { exit } { print }' >exec.rtl
# Pseudo registers are those numbered from the first after the hard ones
# (76 on x86-64).
pseudos=$(grep -o '(reg[/a-z]*:[A-Z0-9]* [0-9]*' exec.rtl | awk '$2 >= 76 { print $2 }' | sort -un | wc -l)
blocks=$(grep -o '\[bb [0-9]*\] NOTE_INSN_BASIC_BLOCK' exec.rtl | awk '{ print $2 }' | tr -d ']' | sort -n | tail -1)
blocks=$((blocks + 1))
limit=$((1 << 26))
product=$((pseudos * blocks))
echo "pseudo registers in use $pseudos, basic blocks $blocks: product $product of $limit ($((product * 100 / limit))%)"
echo "file options: $own"
objdump -d --no-show-raw-insn exec.o | awk '/<qv_machine__exec>:/,/^$/' | grep -o 'jmp    \*\(0x0\)\?([^)]*)' | sort | uniq -c |
  sort -rn | head -2
