#!/usr/bin/env bash
# Builds libFuzzer targets with clang (libFuzzer + ASan + UBSan) and runs
# each for a bounded time over its own corpus.
# Usage: scripts/fuzz.sh [seconds] [target...]
#   seconds  run time of each target (default 60)
#   target   compile  the compiler front end, its sources linked directly,
#                     corpus seeded with the project's own sources
#            json     JSON values and JSON call parameters
#            params   binary call parameters and the binary value codec
#            block    stored block records: load, check, save, load again
#            request  HTTP request parsing and routing of the server
#            (default: all of them)
# The runtime targets link the whole runtime library, built once with clang
# and -fsanitize=fuzzer-no-link,address,undefined in build/fuzz-lib; they
# write seeds made by the runtime itself into their corpus before they run.
# Inputs that fail are kept in build/fuzz/artifacts/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then targets=(compile json params block request); fi
out="$root/build/fuzz"
lib="$root/build/fuzz-lib"
mkdir -p "$out/artifacts"
cd "$root"

build_compile() {
  local sources=(compiler/{context,emit,scanner,number_literal,scope,type_ref,expression,operand,template_literal,object_literal,lambda,statement,loop_statement,pragma,function_decl,declaration,program,symbols,program_map,op_array,permissions,program_release,opcodes}.cpp foundation/{memory,buffer}.cpp)
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -I include -I . \
    fuzz/compile_fuzz.cpp "${sources[@]}" -o "$out/compile_fuzz"
}

run_compile() {
  mkdir -p "$out/corpus"
  local i=0 f
  for f in lib/*/*.qvl tests/lang/*/project.qvl examples/*/project.qvl; do
    cp "$f" "$out/corpus/seed_$i.qvl"
    i=$((i + 1))
  done
  "$out/compile_fuzz" -max_total_time="$seconds" -max_len=65536 "$out/corpus"
}

lib_built=0
build_lib() {
  [ $lib_built -eq 1 ] && return
  # The sanitizers of the project's sanitizer build (QV_SANITIZE), set here
  # because one check must stay recoverable: the machine keeps its cursor
  # and loop stacks' tops one place before their arrays when empty, which
  # the bounds check reports; fuzz/ubsan.supp silences it there and
  # halt_on_error stops at every other report. Nothing links mimalloc.
  local flags="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
  flags+=" -fno-sanitize-recover=undefined -fsanitize-recover=array-bounds"
  if [ ! -f "$lib/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$lib" -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
      -DQV_SANITIZE=OFF >/dev/null
  fi
  cmake --build "$lib" -j3 --target qvrt
  # libmdbx is an archive of GCC LTO objects, which clang's link cannot
  # read: GCC compiles it once into one plain relocatable object.
  local deps
  deps=$(sed -n 's/^QV_DEPS_DIR:PATH=//p' "$lib/CMakeCache.txt")
  if [ ! -f "$lib/mdbx_plain.o" ] || [ "$deps/libmdbx/lib/libmdbx.a" -nt "$lib/mdbx_plain.o" ]; then
    gcc -r -flto -flinker-output=nolto-rel -nostdlib -w -o "$lib/mdbx_plain.o" \
      -Wl,--whole-archive "$deps/libmdbx/lib/libmdbx.a" -Wl,--no-whole-archive 2>/dev/null
  fi
  lib_built=1
}

build_runtime_target() {
  local name=$1
  build_lib
  local deps
  deps=$(sed -n 's/^QV_DEPS_DIR:PATH=//p' "$lib/CMakeCache.txt")
  clang++ -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
    -fno-sanitize-recover=undefined -I include -I . -I "$deps/libmdbx/include" "fuzz/${name}_fuzz.cpp" -o "$out/${name}_fuzz" \
    -Wl,--whole-archive "$lib/libqvrt.a" -Wl,--no-whole-archive "$lib/mdbx_plain.o" \
    -lmbedtls -lmbedx509 -lmbedcrypto -llapack64 -lblas64 -lpthread -ldl -lm
}

run_runtime_target() {
  local name=$1 max_len=$2
  mkdir -p "$out/corpus-$name"
  QV_FUZZ_SEEDS="$out/corpus-$name" UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/fuzz/ubsan.supp" \
    "$out/${name}_fuzz" -max_total_time="$seconds" -max_len="$max_len" \
    -artifact_prefix="$out/artifacts/$name-" "$out/corpus-$name"
}

for t in "${targets[@]}"; do
  case "$t" in
    compile) build_compile && run_compile ;;
    json) build_runtime_target json && run_runtime_target json 16384 ;;
    params) build_runtime_target params && run_runtime_target params 4096 ;;
    block) build_runtime_target block && run_runtime_target block 16384 ;;
    request) build_runtime_target request && run_runtime_target request 8192 ;;
    *) echo "unknown fuzz target: $t (compile, json, params, block, request)" >&2; exit 2 ;;
  esac
done
