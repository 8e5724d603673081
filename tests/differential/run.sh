#!/usr/bin/env bash
# Runs programs twice with the test build's executable, as it is and with
# QUIVANE_GENERAL_PATHS=1 (every op by its general rules: no remembered
# calls, methods or fields, no natives run in place, no fused sequences),
# and compares what the two runs print (standard output, standard error and
# the exit status of each command) byte for byte. Any difference fails and
# is shown.
#
#   tests/differential/run.sh QUIVANE ROOT [NAME...]
#
# The programs: every language-test project of ROOT/tests/lang (its `args`
# command lines run in order in one copy of the project, as
# tests/lang/run.sh runs them; each of the two runs has a copy of its own)
# and every program of ROOT/bench/vm, run as the project file of a fresh
# project. A benchmark sized for release timing runs at a smaller size: the
# substitutions of ROOT/tests/differential/sizes (NAME, a tab, a sed
# expression) change its loop counts in the copy, nothing else. With NAMEs,
# only the programs of those names run. Test timings are left out of the
# comparison (they differ from run to run).
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
root=$(cd "$2" && pwd)
shift 2
only=("$@")
sizes="$root/tests/differential/sizes"
passed=0
failed=0

# The executable must be a test build that takes the switch (it says so in
# its full version), else both runs would take the same paths.
if [[ "$(QUIVANE_GENERAL_PATHS=1 "$exe" --version-full 2>&1)" != *" general paths" ]] ||
  [[ "$("$exe" --version-full 2>&1)" == *" general paths" ]]; then
  echo "FAILED: $exe does not switch to the general paths (not a test build?)"
  exit 1
fi

# Whether program $1 is one to run.
chosen() {
  [ "${#only[@]}" = 0 ] && return 0
  local n
  for n in "${only[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

# What differs between two runs of one program and is no fault: the
# timings of tests.
normalise() { sed -E 's/: ok \([0-9.]+ [a-zµ]+\)/: ok/'; }

# Runs the command lines of array `commands` in project copy $1, with the
# environment words $2 (may be empty) in front of each; prints what each
# printed and its exit status.
run_commands() {
  local project=$1 extra=$2 line
  for line in "${commands[@]}"; do
    [ -n "$line" ] || continue
    local -a words=() assign=()
    read -r -a words <<<"$line"
    while [ "${#words[@]}" -gt 0 ] && [[ "${words[0]}" == *=* ]]; do
      assign+=("${words[0]}")
      words=("${words[@]:1}")
    done
    # shellcheck disable=SC2086
    out=$(cd "$project" && env $extra "${assign[@]}" "$exe" "${words[@]}" 2>&1)
    local status=$?
    printf '%s\n[exit %s]\n' "$out" "$status"
  done
}

# Runs the project in directory $1 (named $2) both ways, each in a copy of
# its own made by `prepare` ($1, the copy's directory), and compares.
compare() {
  local src=$1 name=$2 work
  work=$(mktemp -d)
  prepare "$src" "$work/plain"
  prepare "$src" "$work/general"
  # The two runs at once: each is one process at a time.
  run_commands "$work/plain" "" | normalise >"$work/plain.out" &
  local pid=$!
  run_commands "$work/general" "QUIVANE_GENERAL_PATHS=1" | normalise >"$work/general.out"
  wait "$pid"
  if cmp -s "$work/plain.out" "$work/general.out"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name (< as it is, > general paths)"
    diff "$work/plain.out" "$work/general.out" | head -40
  fi
  rm -rf "$work"
}

# A language-test project: copied without its expected output and args.
prepare_lang() {
  cp -r "$1" "$2"
  rm -f "$2/expected.txt" "$2/args"
}

# A benchmark program: the project file of a fresh project, at the size of
# its substitution (if any).
prepare_bench() {
  local name expr
  name=$(basename "$1" .qvl)
  mkdir -p "$2"
  expr=$(awk -F '\t' -v n="$name" '$1 == n { print $2 }' "$sizes")
  if [ -n "$expr" ]; then
    sed -E "$expr" "$1" >"$2/project.qvl"
    if cmp -s "$1" "$2/project.qvl"; then
      echo "the size substitution of $name changes nothing" >&2
      failed=$((failed + 1))
    fi
  else
    cp "$1" "$2/project.qvl"
  fi
}

for project in "$root"/tests/lang/*/; do
  [ -f "$project/expected.txt" ] || continue
  name=$(basename "$project")
  chosen "$name" || continue
  commands=("run")
  [ -f "$project/args" ] && mapfile -t commands <"$project/args"
  prepare() { prepare_lang "$@"; }
  compare "$project" "$name"
done

for program in "$root"/bench/vm/*.qvl; do
  name=$(basename "$program" .qvl)
  chosen "$name" || continue
  commands=("run")
  prepare() { prepare_bench "$@"; }
  compare "$program" "bench/vm/$name"
done

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
