#!/usr/bin/env bash
# Installs the missing Debian packages of the package lists, configures and builds. Sourced by build.sh,
# test.sh, build-windows.sh and tests/windows/run.sh.
set -euo pipefail

ombrix_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building the module and the render tool and rendering the demo need; what the tests need besides.
ombrix_build_packages="$ombrix_root/tools/packages.txt"
ombrix_test_packages="$ombrix_root/tools/packages-tests.txt"

# Takes the lists to install (one Debian package a line, as tools/packages-windows.txt); the build list
# when none is given.
ombrix_install_packages()
{
    local lists=("$@")
    if ((${#lists[@]} == 0)); then
        lists=("$ombrix_build_packages")
    fi
    local wanted=() missing=()
    mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^\s*#' | sed '/^\s*$/d')
    for package in "${wanted[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$package")
        fi
    done
    if ((${#missing[@]} == 0)); then
        echo "setup: all ${#wanted[@]} Debian packages present"
        return 0
    fi
    echo "setup: installing ${missing[*]}"
    local sudo=""
    if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

ombrix_jobs()
{
    nproc 2>/dev/null || echo 2
}

# Configures with the given extra CMake arguments and builds; OMBRIX_TARGETS, when set, names the
# targets to build instead of all of them. What CMake and the compilers print is also kept in
# BUILD_DIR/build.log, for ombrix_check_quiet_build.
ombrix_configure_and_build()
{
    local build_dir="$1"
    shift
    export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"
    mkdir -p "$build_dir"
    {
        cmake -S "$ombrix_root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release "$@"
        if [[ -n "${OMBRIX_TARGETS:-}" ]]; then
            # shellcheck disable=SC2086
            cmake --build "$build_dir" -j "$(ombrix_jobs)" --target $OMBRIX_TARGETS
        else
            cmake --build "$build_dir" -j "$(ombrix_jobs)"
        fi
    } 2>&1 | tee "$build_dir/build.log"
}

# Fails, showing them, when the given build logs hold a line with "warning:" (the compilers' and the
# linker's). A build compiles only what changed, and ccache replays the warnings of what it had
# compiled: the check covers what the builds of this run compiled, all of it from a fresh clone.
ombrix_check_quiet_build()
{
    local found status=0
    found="$(grep -H -n 'warning:' "$@")" || status=$?
    if ((status > 1)); then
        echo "build warnings: cannot read $*"
        return 1
    fi
    if ((status == 0)); then
        echo "$found"
        echo "build warnings: $(wc -l <<<"$found") lines with \"warning:\" in $*"
        return 1
    fi
    echo "build warnings: none in $*"
}

ombrix_install_bundle()
{
    local build_dir="$1"
    local bundle="$build_dir/plugin/Ombrix_artefacts/Release/VST3/Ombrix.vst3"
    mkdir -p "$HOME/.vst3"
    rm -rf "$HOME/.vst3/Ombrix.vst3"
    cp -R "$bundle" "$HOME/.vst3/"
    echo "installed $HOME/.vst3/Ombrix.vst3"
}
