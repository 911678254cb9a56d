#!/usr/bin/env bash
# Installs what is missing, builds everything in Release and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
source tools/setup.sh

ombrix_install_packages
ombrix_configure_and_build build
(cd build && ctest --output-on-failure -j "$(ombrix_jobs)")
