#!/usr/bin/env bash
# Installs what is missing and cross-builds the Windows x86-64 VST3 module in Release with MinGW-w64:
# build-windows/plugin/Ombrix_artefacts/Release/VST3/Ombrix.vst3 (Contents/x86_64-win/Ombrix.vst3).
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

build_dir="$ombrix_root/build-windows"

ombrix_install_packages "$ombrix_root/tools/packages-windows.txt"
juce_dir="$(dirname "$(dpkg -L juce-modules-source | grep '/JUCEConfig.cmake$' | head -n 1)")"
tools/windows/build-deps.sh "$build_dir/deps-src" "$build_dir/deps"
# The toolchain narrows CMake's search to the MinGW root, so JUCE's package is named directly; its
# juceaide is a native tool and serves the cross build as it is.
ombrix_configure_and_build "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$ombrix_root/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DOMBRIX_WINDOWS_DEPS="$build_dir/deps" \
    -DJUCE_DIR="$juce_dir" \
    -DOMBRIX_BUILD_TESTS=OFF \
    -DOMBRIX_BUILD_BENCH=OFF
echo "built $build_dir/plugin/Ombrix_artefacts/Release/VST3/Ombrix.vst3"
