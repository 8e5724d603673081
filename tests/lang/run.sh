#!/usr/bin/env bash
# Runs every language-test project under the given directory with the built
# executable and compares what it prints with the project's expected.txt.
# A project's `args` file holds one command line per line (default: run);
# they run in order in one temporary copy of the project, so later lines see
# the data earlier ones stored. Leading NAME=value words of a line are set in
# that command's environment (a value that holds itself is never freed, so
# a command that keeps one runs without the sanitizer's leak check). Test timings are left out of the comparison.
set -u
exe=$1
dir=$2
passed=0
failed=0
for project in "$dir"/*/; do
  [ -f "$project/expected.txt" ] || continue
  name=$(basename "$project")
  work=$(mktemp -d)
  cp -r "$project" "$work/p"
  rm -f "$work/p/expected.txt" "$work/p/args"
  commands=("run")
  [ -f "$project/args" ] && mapfile -t commands <"$project/args"
  actual=""
  for line in "${commands[@]}"; do
    [ -n "$line" ] || continue
    read -r -a words <<<"$line"
    assign=()
    while [ "${#words[@]}" -gt 0 ] && [[ "${words[0]}" == *=* ]]; do
      assign+=("${words[0]}")
      words=("${words[@]:1}")
    done
    out=$(cd "$work/p" && env "${assign[@]}" "$exe" "${words[@]}" 2>&1)
    actual+="$out"$'\n'"[exit $?]"$'\n'
  done
  actual=$(printf '%s' "$actual" | sed -E 's/: ok \([0-9.]+ [a-zµ]+\)/: ok/')
  if [ "$actual" == "$(cat "$project/expected.txt")" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $name"
    diff <(echo "$actual") "$project/expected.txt" | head -20
  fi
  rm -rf "$work"
done
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
