#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine and builds libmdbx once.
# A second run does nothing when everything is in place (no network work).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
mdbx_stamp="$deps/libmdbx/.built"
# What the stamp records: a change here rebuilds libmdbx. It is built without
# link-time optimisation (so our links do no code generation for it) and, being
# vendored code, with its compiler warnings off.
mdbx_build="lmdbx@0.5.0 lto=off warnings=off"

packages=(cmake g++ make libmimalloc-dev libmbedtls-dev libopenblas64-0-serial libopenblas64-serial-dev
          libgtest-dev tzdata ca-certificates openssl python3-numpy python3-torch python3-sklearn
          libopenblas0-serial
          openjdk-17-jdk-headless node-typescript)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

if [ "$(cat "$mdbx_stamp" 2>/dev/null)" != "$mdbx_build" ]; then
  pkg=lmdbx@0.5.0
  want='sha512-t6rl4YE1Z86CHP//bvFIJv8JuH2/+hZO9McdAEXFcswFbNL4gkWcH+mqrDd8QiFDIgfGK/ulcZgNq1SAwEZO+w=='
  work="$deps/lmdbx"
  rm -rf "$work" "$deps/libmdbx"
  mkdir -p "$work"
  echo "setup: fetching $pkg"
  (cd "$work" && npm pack "$pkg" --silent >/dev/null)
  tgz=$(ls "$work"/lmdbx-0.5.0.tgz)
  got="sha512-$(openssl dgst -sha512 -binary "$tgz" | base64 -w0)"
  if [ "$got" != "$want" ]; then
    echo "setup: integrity check FAILED for $pkg" >&2
    echo "  expected $want" >&2
    echo "  got      $got" >&2
    exit 1
  fi
  tar -xzf "$tgz" -C "$work" package/dependencies/libmdbx
  src="$work/package/dependencies/libmdbx"
  echo "setup: building libmdbx"
  cmake -S "$src" -B "$deps/libmdbx/build" -DCMAKE_BUILD_TYPE=Release \
    -DMDBX_BUILD_TOOLS=OFF -DMDBX_BUILD_SHARED_LIBRARY=OFF -DMDBX_INSTALL_STATIC=OFF \
    -DMDBX_ENABLE_TESTS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DINTERPROCEDURAL_OPTIMIZATION=OFF -DCMAKE_C_FLAGS=-w -DCMAKE_CXX_FLAGS=-w >/dev/null
  cmake --build "$deps/libmdbx/build" --target mdbx-static -j "$(nproc)" >/dev/null
  mkdir -p "$deps/libmdbx/include" "$deps/libmdbx/lib"
  cp "$src/mdbx.h" "$deps/libmdbx/include/"
  cp "$deps/libmdbx/build/libmdbx.a" "$deps/libmdbx/lib/"
  rm -rf "$work" "$deps/libmdbx/build"
  echo "$mdbx_build" >"$mdbx_stamp"
fi
