#!/usr/bin/env bash
# A headless Ardour session on the dummy backend: a stereo track with Ombrix inserted, its latency read
# and both parameters set; the saved session must hold the plug-in's own state with the new values.
source "$(dirname "$0")/common.sh"

if ! grep -q 'Found Plugin: Ombrix' "$scan_output"; then
    cat "$scan_output"
    exit 1
fi
# The dummy backend is hidden unless the configuration asks for it.
mkdir -p "$home/.config/ardour7"
cat >"$home/.config/ardour7/config" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
  </Config>
</Ardour>
XML

session="$home/session"
output="$home/lua.txt"
HOME="$home" timeout 240 ardour7-lua "$(dirname "$0")/session.lua" "$session" >"$output" 2>&1 || true
if ! grep -q '^ombrix: done$' "$output"; then
    cat "$output"
    exit 1
fi
grep '^ombrix:' "$output"

# The component state Ardour saved with the session: the processor's blob with the values set above.
chunk="$(sed -n 's:.*<chunk>\(.*\)</chunk>.*:\1:p' "$session/session.ardour" | head -1)"
state="$(printf '%s' "$chunk" | base64 -d | tr -d '\0')"
if [[ "$state" != *'<PARAM id="bypass" value="1.0"/><PARAM id="output" value="-6.0"/>'* ]]; then
    echo "the saved session holds no state with output -6 dB and bypass on: $state"
    exit 1
fi
echo "ombrix: the saved session holds output -6.0 dB and bypass on"
