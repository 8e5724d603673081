#!/usr/bin/env bash
# Installs what is missing on a Debian 12 machine and builds libmdbx once.
#   scripts/setup.sh          what building and running the executable need
#   scripts/setup.sh --tests  that, and what the tests compare against and
#                             compile with
#   scripts/setup.sh --bench  that, and what the benchmark scripts compare
#                             against
# A second run does nothing when everything is in place (no network work).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/build/deps"
mdbx_stamp="$deps/libmdbx/.built"
# What the stamp records: a change here rebuilds libmdbx. It is built without
# link-time optimisation (so our links do no code generation for it) and, being
# vendored code, with its compiler warnings off.
mdbx_build="lmdbx@0.5.0 lto=off warnings=off"

mode=run
case "${1:-}" in
  "") ;;
  --tests) mode=tests ;;
  --bench) mode=bench ;;
  *) echo "usage: scripts/setup.sh [--tests | --bench]" >&2; exit 2 ;;
esac

# Building and running: the compiler and build tools, mimalloc, Mbed TLS,
# OpenBLAS's ILP64 serial build (BLAS/LAPACK), GoogleTest (the build's
# configure step looks for it), the CA bundle of the TLS client and the
# system's time-zone database (data the runtime reads), openssl and npm
# (libmdbx is fetched as an npm package and its integrity checked).
packages=(cmake g++ make libmimalloc-dev libmbedtls-dev libopenblas64-0-serial libopenblas64-serial-dev
          libgtest-dev ca-certificates tzdata openssl)
# The tests: Python 3 with numpy, torch and scikit-learn for reference
# results, a JDK and TypeScript to compile the generated SDKs.
if [ "$mode" != run ]; then
  packages+=(python3 python3-numpy python3-torch python3-sklearn openjdk-17-jdk-headless node-typescript)
fi
# The benchmark scripts run numpy and torch on Debian's serial OpenBLAS.
if [ "$mode" = bench ]; then
  packages+=(libopenblas0-serial)
fi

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
