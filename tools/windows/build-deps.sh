#!/usr/bin/env bash
# Cross-builds static libpng and libjpeg-turbo for MinGW-w64 from Debian's own source packages, once:
# Debian's JUCE leaves out its bundled copies and Debian ships no MinGW builds of them.
#   tools/windows/build-deps.sh WORK_DIR PREFIX
# The deb-src lists live in WORK_DIR/apt, so the system's own apt lists stay untouched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mkdir -p "$1" && cd "$1" && pwd)"
prefix="$(mkdir -p "$2" && cd "$2" && pwd)"
toolchain="$root/cmake/toolchains/mingw-w64-x86_64.cmake"
stamp="$prefix/.built"
trap 'echo "deps: failed, logs in $work" >&2' ERR

if [[ -f "$stamp" && -f "$prefix/lib/libpng.a" && -f "$prefix/lib/libjpeg.a" ]]; then
    echo "deps: $(cat "$stamp") already built in $prefix"
    exit 0
fi

apt_dir="$work/apt"
apt_opts=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "APT::Sandbox::User=root"
)

# deb-src twins of the system's Debian entries: the same archive, mirror and suites.
write_source_lists()
{
    mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
    local out="$apt_dir/sources.list.d/debian.sources"
    : >"$out"
    local file
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f "$file" ]] || continue
        awk 'BEGIN { RS = ""; ORS = "\n\n" }
             /URIs:[^\n]*\/debian(-security)?\/?(\n|$)/ {
                 gsub(/Types:[^\n]*/, "Types: deb-src"); print }' "$file" >>"$out"
    done
    if [[ -f /etc/apt/sources.list ]]; then
        sed -n 's|^deb \(.*/debian\(-security\)\?/\? .*\)|deb-src \1|p' /etc/apt/sources.list \
            >"$apt_dir/sources.list.d/debian-src.list"
    fi
    if [[ ! -s "$out" && ! -s "$apt_dir/sources.list.d/debian-src.list" ]]; then
        echo "deps: no Debian archive found in the system's apt sources" >&2
        exit 1
    fi
}

# Newest version whose files the archive serves (a security pool may list sources it does not hold).
fetch_source()
{
    local package="$1" versions=() version
    mapfile -t versions < <(apt-cache "${apt_opts[@]}" showsrc "$package" | sed -n 's/^Version: //p' |
        sort -u | sort -r -V)
    for version in "${versions[@]}"; do
        if (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "$package=$version") >/dev/null 2>&1;
        then
            local dsc="$work/${package}_${version#*:}.dsc"
            local dir="$work/src-$package"
            rm -rf "$dir"
            dpkg-source --no-check -x "$dsc" "$dir" >/dev/null
            echo "$package $version" >>"$work/versions.txt"
            echo "deps: $package $version"
            return 0
        fi
    done
    echo "deps: could not fetch the source of $package" >&2
    exit 1
}

cmake_cross()
{
    local src="$1" build="$2"
    shift 2
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$src" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "${launcher[@]}" "$@" >"$build.log" 2>&1
}

jobs="$(nproc 2>/dev/null || echo 2)"

write_source_lists
apt-get "${apt_opts[@]}" -qq update
: >"$work/versions.txt"
fetch_source libjpeg-turbo
fetch_source libpng1.6

mkdir -p "$prefix/include" "$prefix/lib"

cmake_cross "$work/src-libjpeg-turbo" "$work/build-jpeg" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
cmake --build "$work/build-jpeg" -j "$jobs" --target jpeg-static >>"$work/build-jpeg.log" 2>&1
cp "$work/build-jpeg/libjpeg.a" "$prefix/lib/libjpeg.a"
# JUCE's loader defines JPEG_INTERNALS, which pulls in jpegint.h.
for header in jpeglib.h jmorecfg.h jerror.h jpegint.h; do
    cp "$work/src-libjpeg-turbo/$header" "$prefix/include/"
done
# JUCE names jpeglib's boolean inside its own namespace; the stock header leaves it out whenever
# rpcndr.h came first (it always has, through windows.h). Both are unsigned char, as the library
# was built, so the typedef can always be there.
sed '/#ifndef __RPCNDR_H__/,/#endif/c\typedef unsigned char boolean;' \
    "$work/build-jpeg/jconfig.h" >"$prefix/include/jconfig.h"
grep -q '^typedef unsigned char boolean;' "$prefix/include/jconfig.h"

cmake_cross "$work/src-libpng1.6" "$work/build-png" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_HARDWARE_OPTIMIZATIONS=OFF
cmake --build "$work/build-png" -j "$jobs" --target png_static >>"$work/build-png.log" 2>&1
cp "$work/build-png/libpng16.a" "$prefix/lib/libpng.a"
cp "$work/src-libpng1.6/png.h" "$work/src-libpng1.6/pngconf.h" "$work/build-png/pnglibconf.h" \
    "$prefix/include/"

tr '\n' ' ' <"$work/versions.txt" >"$stamp"
echo "deps: installed into $prefix"
