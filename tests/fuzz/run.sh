#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in a build directory of their own (default build-fuzz) and
# runs each for OMBRIX_FUZZ_SECONDS (default 60) under ctest; a crash, a sanitizer report or a failed
# check fails the test and leaves the input in that directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
seconds="${OMBRIX_FUZZ_SECONDS:-60}"

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
mkdir -p "$build"
# What CMake and the compiler print is also kept in build.log, which test.sh checks for warnings.
{
    cmake -S "$root/tests/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++-14 \
        -DOMBRIX_FUZZ_SECONDS="$seconds" "${launcher[@]}"
    cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)"
} 2>&1 | tee "$build/build.log"
cd "$build"
ctest --output-on-failure
