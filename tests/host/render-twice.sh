#!/usr/bin/env bash
# Renders the demo twice at the same time, beside a busy loop on every core, and compares the files:
# an offline render must come out the same whatever else the machine is doing.
#   render-twice.sh OMBRIX_RENDER BUNDLE WORK_DIR
set -euo pipefail
render="$1"
bundle="$2"
work="$3"
rm -rf "$work"
mkdir -p "$work"

busy=()
stop_busy()
{
    if ((${#busy[@]} > 0)); then
        kill "${busy[@]}" 2>/dev/null || true
        wait "${busy[@]}" 2>/dev/null || true
    fi
}
trap stop_busy EXIT

"$render" --make-demo "$work/clipped.wav"
for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    busy+=("$!")
done

"$render" "$work/clipped.wav" "$work/first.wav" --plugin "$bundle" &
first=$!
"$render" "$work/clipped.wav" "$work/second.wav" --plugin "$bundle"
wait "$first"

cmp "$work/first.wav" "$work/second.wav"
if cmp -s "$work/clipped.wav" "$work/first.wav"; then
    echo "render-twice: the render is the input itself" >&2
    exit 1
fi
echo "render-twice: both renders are identical"
