#!/usr/bin/env bash
# Builds the engine, the plug-in module, the host harness and their tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of their own (default build-asan), and runs those
# tests: any report ends its test with a failure. The build is clang's, at -O1, instrumented for
# libFuzzer as well, so the processor's state fuzzer shares it; it runs for OMBRIX_FUZZ_SECONDS
# (default 60) among the tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-asan}"
jobs="$(nproc 2>/dev/null || echo 2)"

sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all"
# At -O1 clang does not vectorise, so the engine's vectorisation hints cannot apply: no warning for that.
flags="$sanitizers -fsanitize=fuzzer-no-link -fno-omit-frame-pointer -Wno-pass-failed"
optimise="-O1 -g1 -DNDEBUG"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
mkdir -p "$build"
# What CMake and the compilers print is also kept in build.log, which test.sh checks for warnings.
{
    # Not Release: the framework would add -O3, which costs far more build time than it saves test time.
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
        -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="$optimise" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$optimise" \
        -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" \
        -DOMBRIX_BUILD_BENCH=OFF -DOMBRIX_TSAN_TESTS=OFF -DOMBRIX_SANITIZER_TESTS=ON \
        -DOMBRIX_FUZZ_SECONDS="${OMBRIX_FUZZ_SECONDS:-60}"
    cmake --build "$build" -j "$jobs" --target \
        sanitized_engine_tests sanitized_plugin_tests sanitized_host_tests sanitized_validation_tests state_fuzzer
} 2>&1 | tee "$build/build.log"

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$root/tests/sanitizers/ubsan.supp"
export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
# The minute-long hand-over soak is the ThreadSanitizer build's; here a shorter run covers the same code.
export OMBRIX_CONCURRENT_SECONDS="${OMBRIX_CONCURRENT_SECONDS:-10}"
# Likewise the comparisons of runs with and without a repair thread.
export OMBRIX_COMPARE_SECONDS="${OMBRIX_COMPARE_SECONDS:-4}"
cd "$build"
ctest -L sanitizers --output-on-failure -j "$jobs" | tee ctest.log
exit "${PIPESTATUS[0]}"
