#!/usr/bin/env bash
# Builds the compiler fuzz target with clang (libFuzzer + ASan + UBSan) and
# runs it for a bounded time over a corpus seeded with the project's own
# sources. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
out="$root/build/fuzz"
mkdir -p "$out/corpus"
cd "$root"
sources=(compiler/{context,emit,scanner,number_literal,scope,type_ref,expression,operand,template_literal,object_literal,lambda,statement,loop_statement,pragma,function_decl,declaration,program,symbols,program_map,op_array,permissions,program_release,opcodes}.cpp foundation/{memory,buffer}.cpp)
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I include -I . \
  fuzz/compile_fuzz.cpp "${sources[@]}" -o "$out/compile_fuzz"
i=0
for f in lib/*/*.qvl tests/lang/*/project.qvl examples/*/project.qvl; do
  cp "$f" "$out/corpus/seed_$i.qvl"
  i=$((i + 1))
done
"$out/compile_fuzz" -max_total_time="$seconds" -max_len=65536 "$out/corpus"
