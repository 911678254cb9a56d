#!/usr/bin/env bash
# Ardour's VST3 scanner on the built bundle. It exits 0 even when loading fails, so its report is read.
source "$(dirname "$0")/common.sh"

failures=0
expect()
{
    if ! grep -q -- "$1" "$scan_output"; then
        echo "scanner report lacks: $1"
        failures=$((failures + 1))
    fi
}
expect 'Found Plugin: Ombrix'
expect 'name="Ombrix"'
expect 'vendor="Vumo Audio"'
expect 'category="Fx|Restoration"'
expect 'version="1.0.0"'
expect 'sdk-version="VST 3.7.2"'
expect 'n_inputs="2" n_outputs="2" n_aux_inputs="0" n_aux_outputs="0" n_midi_inputs="0" n_midi_outputs="0"'
if ((failures > 0)); then
    cat "$scan_output"
    exit 1
fi
echo "ardour-vst3-scanner: Ombrix by Vumo Audio, Fx|Restoration, 1.0.0, VST 3.7.2, 2 in, 2 out"
