#!/usr/bin/env bash
# Runs every example of the guide (each *.md file under the given directory,
# at any depth, or the one .md file given) with the built executable and
# compares what it prints with what the guide shows.
#
# An example is a fenced block with info string `qvl`, the project's
# project.qvl, followed by the next fenced block, with info string `output`.
# A block `qvl <path>` before it adds one more file to that project (for
# `@include` and `use`). The output block holds what `quivane run` prints
# (standard output and error together), or a transcript: lines starting with
# `$ quivane ` are the commands, run in order in one fresh copy of the
# project, each followed by what it prints. A command ending with a status
# other than 0 shows it on one more line, `[exit N]`. Test timings and the
# timestamps of log lines are left out of the comparison.
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
dir=$2
passed=0
failed=0

# Normalises what is compared: test timings, log timestamps, trailing blank
# lines.
normalise() {
  sed -E -e 's/: ok \([0-9.]+ [a-zµ]+\)/: ok/' \
    -e 's/^(ERROR|WARN |INFO |DEBUG|TRACE) [0-9T:.+-]+ /\1 (time) /' | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'
}

fail() {
  failed=$((failed + 1))
  echo "FAILED: $1"
}

# Runs one example: $1 its place (file:line), $2 the directory holding its
# files, $3 the output block.
run_example() {
  local where=$1 files=$2 expected=$3
  local work actual="" line out status
  work=$(mktemp -d)
  cp -r "$files" "$work/p"
  local -a commands=()
  if [[ $expected == '$ '* ]]; then
    while IFS= read -r line; do
      if [[ $line == '$ '* ]]; then
        if [[ $line != '$ quivane'* ]]; then
          fail "$where: a transcript line runs something other than quivane: $line"
          rm -rf "$work"
          return
        fi
        commands+=("${line#'$ quivane'}")
      fi
    done <<<"$expected"
  else
    commands=(" run")
  fi
  for line in "${commands[@]}"; do
    local -a words=()
    read -r -a words <<<"$line"
    # A command that never ends (a server, a loop) fails the example.
    out=$(cd "$work/p" && timeout 60 "$exe" "${words[@]}" 2>&1)
    status=$?
    [[ $expected == '$ '* ]] && actual+="\$ quivane${line}"$'\n'
    [ -n "$out" ] && actual+="$out"$'\n'
    [ "$status" = 0 ] || actual+="[exit $status]"$'\n'
  done
  if [ "$(printf '%s' "$actual" | normalise)" == "$(printf '%s\n' "$expected" | normalise)" ]; then
    passed=$((passed + 1))
  else
    fail "$where"
    diff <(printf '%s' "$actual" | normalise) <(printf '%s\n' "$expected" | normalise) | head -20
  fi
  rm -rf "$work"
}

# Reads one guide file and runs its examples.
run_file() {
  local md=$1 rel=${1#"$dir"/}
  local n=0 line info="" body="" start=0 in_block=0
  local files pending=0 project_line=0
  files=$(mktemp -d)
  while IFS= read -r line || [ -n "$line" ]; do
    n=$((n + 1))
    if ((in_block == 0)); then
      if [[ $line =~ ^\`\`\`(.*)$ ]]; then
        info=${BASH_REMATCH[1]}
        body=""
        start=$n
        in_block=1
      fi
      continue
    fi
    if [[ $line != '```' ]]; then
      body+="$line"$'\n'
      continue
    fi
    in_block=0
    read -r -a parts <<<"$info"
    case "${parts[0]:-}" in
      qvl)
        if ((pending)); then
          fail "$rel:$project_line: an example without an output block"
          rm -rf "$files" && files=$(mktemp -d)
          pending=0
        fi
        if ((${#parts[@]} > 1)); then
          local path=${parts[1]}
          if [[ $path == /* || $path == *..* ]]; then
            fail "$rel:$start: the file of an example must stay in its project: $path"
            continue
          fi
          mkdir -p "$files/$(dirname "$path")"
          printf '%s' "$body" >"$files/$path"
        else
          printf '%s' "$body" >"$files/project.qvl"
          pending=1
          project_line=$start
        fi
        ;;
      output)
        if ((pending == 0)); then
          fail "$rel:$start: an output block without an example before it"
          continue
        fi
        run_example "$rel:$project_line" "$files" "${body%$'\n'}"
        rm -rf "$files" && files=$(mktemp -d)
        pending=0
        ;;
    esac
  done <"$md"
  ((pending)) && fail "$rel:$project_line: an example without an output block"
  ((in_block)) && fail "$rel:$start: a block that is never closed"
  rm -rf "$files"
}

while IFS= read -r md; do
  run_file "$md"
done < <(find "$dir" -name '*.md' | sort)

echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
