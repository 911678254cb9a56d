#!/usr/bin/env bash
# Builds the engine, the plug-in module, the host harness and their tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own (default build-asan), and runs those
# tests: any report ends its test with a failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-asan}"
jobs="$(nproc 2>/dev/null || echo 2)"

flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g1"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DOMBRIX_BUILD_BENCH=OFF -DOMBRIX_TSAN_TESTS=OFF -DOMBRIX_SANITIZER_TESTS=ON
cmake --build "$build" -j "$jobs" --target \
    sanitized_engine_tests sanitized_plugin_tests sanitized_host_tests sanitized_validation_tests

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
# The minute-long hand-over soak is the ThreadSanitizer build's; here a shorter run covers the same code.
export OMBRIX_CONCURRENT_SECONDS="${OMBRIX_CONCURRENT_SECONDS:-10}"
cd "$build"
ctest -L sanitizers --output-on-failure -j "$jobs"
