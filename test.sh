#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test: the unit, host,
# editor, validation, realtime and ThreadSanitizer tests under ctest, the engine's fuzz target for a
# bounded time, the unit and host tests again with AddressSanitizer and UndefinedBehaviorSanitizer
# (with the state fuzz target), and the Windows module's checks under Wine. A compiler or linker warning
# in the Release build (build.sh's targets among them), the fuzz build or the sanitizer build fails the run.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

started=$SECONDS
stage()
{
    echo "test.sh: $1 after $((SECONDS - started)) s"
}

ombrix_install_packages "$ombrix_build_packages" "$ombrix_test_packages"
stage "packages"
# build.sh leaves the tests and the benchmarks out of the same build directory.
ombrix_configure_and_build build -DOMBRIX_BUILD_TESTS=ON -DOMBRIX_BUILD_BENCH=ON
ombrix_check_quiet_build build/build.log
stage "build"
(cd build && ctest --output-on-failure -j "$(ombrix_jobs)") | tee build/ctest.log
stage "ctest"
OMBRIX_FUZZ_SECONDS="${OMBRIX_FUZZ_SECONDS:-60}" tests/fuzz/run.sh build-fuzz
ombrix_check_quiet_build build-fuzz/build.log
stage "fuzz"
OMBRIX_FUZZ_SECONDS="${OMBRIX_FUZZ_SECONDS:-60}" tests/sanitizers/run.sh build-asan
ombrix_check_quiet_build build-asan/build.log
stage "sanitizers"
tests/windows/run.sh build
stage "windows"

# ctest's own summaries scrolled past: repeat them last, in the plain form.
summarise()
{
    local summary total failed
    summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$2" | tail -1)"
    total="$(sed -E 's/.* out of ([0-9]+)/\1/' <<<"$summary")"
    failed="$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<<"$summary")"
    echo "$1: $((total - failed)) passed, $failed failed"
}
summarise "ctest (sanitizers)" build-asan/ctest.log
summarise ctest build/ctest.log
