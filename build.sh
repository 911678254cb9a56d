#!/usr/bin/env bash
# Installs what is missing, builds the VST3 module in Release, installs it into ~/.vst3 and renders
# a demo (a clipped chord) through the installed module.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

ombrix_install_packages
ombrix_configure_and_build build
ombrix_install_bundle build
