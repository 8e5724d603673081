#!/usr/bin/env bash
# Runs every language-test project under the given directory with the built
# executable and compares what it prints with the project's expected.txt.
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
  args=(run)
  [ -f "$project/args" ] && read -r -a args <"$project/args"
  actual=$(cd "$work/p" && "$exe" "${args[@]}" 2>&1)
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
[ "$failed" = 0 ]
