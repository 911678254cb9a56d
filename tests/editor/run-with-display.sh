#!/usr/bin/env bash
# Runs a command against a private Xvfb display of its own.
#
# JUCE 7 asks for window-manager atoms without creating them and dies with BadAtom when they are missing, which
# they are with no window manager running: create them on the root window first. -noreset keeps them alive when
# the last client goes, and -displayfd lets the server pick a free display, so parallel tests do not collide.
set -euo pipefail

if (($# == 0)); then
    echo "usage: $0 command [arguments...]" >&2
    exit 2
fi

display_file="$(mktemp)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$display_file" 2>/dev/null &
xvfb_pid=$!

stop_xvfb()
{
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    rm -f "$display_file"
}
trap stop_xvfb EXIT

for _ in $(seq 1 200); do
    [[ -s "$display_file" ]] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "$0: Xvfb did not start" >&2
        exit 1
    fi
    sleep 0.05
done
if [[ ! -s "$display_file" ]]; then
    echo "$0: Xvfb did not report a display" >&2
    exit 1
fi
export DISPLAY=":$(head -n 1 "$display_file")"

for atom in WM_PROTOCOLS WM_DELETE_WINDOW WM_TAKE_FOCUS _NET_WM_PING WM_STATE WM_CHANGE_STATE \
    _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_STATE _NET_WM_STATE_HIDDEN; do
    xprop -root -f "$atom" 8s -set "$atom" x
done

set +e
"$@"
status=$?
set -e
exit "$status"
