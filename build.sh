#!/usr/bin/env bash
# Installs what is missing, builds the VST3 module in Release, installs it into ~/.vst3 and renders
# a demo (a clipped chord) through the installed module.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

ombrix_install_packages "$ombrix_build_packages"
# The tests and the benchmarks are test.sh's: without them the build needs none of their packages.
OMBRIX_TARGETS="Ombrix_VST3 ombrix-render" ombrix_configure_and_build build \
    -DOMBRIX_BUILD_TESTS=OFF -DOMBRIX_BUILD_BENCH=OFF
ombrix_install_bundle build

# The demo: the render tool writes a clipped chord and plays it through the installed module.
demo_dir="$PWD/build/demo"
mkdir -p "$demo_dir"
build/host/ombrix-render --make-demo "$demo_dir/clipped-chord.wav"
build/host/ombrix-render "$demo_dir/clipped-chord.wav" "$demo_dir/repaired-chord.wav" --plugin "$HOME/.vst3/Ombrix.vst3"
echo "demo: $demo_dir/clipped-chord.wav (input), $demo_dir/repaired-chord.wav (through Ombrix)"
