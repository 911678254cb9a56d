#!/usr/bin/env bash
# Builds what is missing and runs the Windows module's checks: its exports, imports and version
# resource; the host tests of tests/host and the factory checks under Wine; and state saved by each
# module loaded by the other.
#   tests/windows/run.sh [LINUX_BUILD_DIR]
# LINUX_BUILD_DIR is a Release build tree of this repository for the Linux module (test.sh's
# `build`); without one, build-windows-linux is configured and only the two targets are built.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$root/tools/setup.sh"

linux_build="$(realpath -m "${1:-$root/build-windows-linux}")"
windows_build="$root/build-windows"
state_dir="$windows_build/state-exchange"
bundle_path=plugin/Ombrix_artefacts/Release/VST3/Ombrix.vst3
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"

timed()
{
    local started=$SECONDS
    "$@"
    echo "windows: $1 took $((SECONDS - started)) s"
}

build_windows()
{
    "$root/build-windows.sh"
    cmake --build "$windows_build" -j "$(ombrix_jobs)" --target host_tests_windows ombrix-module-checks
}

build_linux()
{
    if [[ ! -f "$linux_build/CMakeCache.txt" ]]; then
        cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_TESTS=OFF \
            -DOMBRIX_BUILD_BENCH=OFF
    fi
    cmake --build "$linux_build" -j "$(ombrix_jobs)" --target Ombrix_VST3 ombrix-module-checks
}

# The Linux module's packages, and GoogleTest's sources (libgtest-dev) for the Windows host tests.
ombrix_install_packages "$ombrix_build_packages" "$ombrix_test_packages"
timed build_windows
timed build_linux

linux_checks=("$linux_build/tests/windows/ombrix-module-checks" "$linux_build/$bundle_path")
windows_bundle="$windows_build/$bundle_path"

# Wine takes Windows paths; its Z: drive is the Unix root.
windows_path()
{
    printf 'Z:%s' "${1//\//\\}"
}

wine="$(command -v wine64 || echo /usr/lib/wine/wine64)"
export WINEPREFIX="$windows_build/wineprefix" WINEDEBUG=-all
# No Mono or Gecko: the prefix is made without asking for them.
export WINEDLLOVERRIDES="mscoree,mshtml="
windows_checks=("$wine" "$windows_build/tests/windows/ombrix-module-checks.exe" "$(windows_path "$windows_bundle")")
windows_host_tests=("$wine" "$windows_build/tests/windows/host_tests_windows.exe")

rm -rf "$state_dir"
mkdir -p "$state_dir"
log="$state_dir/checks.log"
status=0
run()
{
    "$@" 2>&1 | tee -a "$log" || status=1
}

checks_started=$SECONDS
run /usr/bin/python3 "$root/tests/windows/check_module.py" "$windows_bundle/Contents/x86_64-win/Ombrix.vst3"
run "${windows_host_tests[@]}"
run "${windows_checks[@]}" --save-state "$(windows_path "$state_dir/windows.state")"
run "${linux_checks[@]}" --save-state "$state_dir/linux.state" --load-state "$state_dir/windows.state"
run "${windows_checks[@]}" --state-only --load-state "$(windows_path "$state_dir/linux.state")"

echo "windows: checks took $((SECONDS - checks_started)) s"
# Our programs close with "N passed, N failed"; GoogleTest with how many ran and how many failed.
awk '{ sub(/\r$/, "") }
     /: [0-9]+ passed, [0-9]+ failed$/ { passed += $(NF - 3); failed += $(NF - 1) }
     /^\[==========\] [0-9]+ tests? from .* ran/ { passed += $2 }
     /^\[  FAILED  \] [0-9]+ tests?, listed below/ { passed -= $4; failed += $4 }
     END { if (status && !failed) failed = 1  # a program that died before its summary
           printf "windows checks: %d passed, %d failed\n", passed, failed }' status="$status" "$log"
exit "$status"
