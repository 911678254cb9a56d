# Sourced by the Ardour tests: a private HOME with the bundle installed in ~/.vst3 and scanned there.
set -euo pipefail

bundle="${1:?usage: $0 <Ombrix.vst3>}"
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.vst3"
cp -R "$bundle" "$home/.vst3/"
installed="$home/.vst3/$(basename "$bundle")"
# Ardour takes its scan cache only when the module is strictly older than the cache file.
find "$installed" -exec touch -d '-2 minutes' {} +

scan_output="$home/scan.txt"
LD_LIBRARY_PATH=/usr/lib/ardour7 HOME="$home" /usr/lib/ardour7/ardour-vst3-scanner -v -f "$installed" \
    >"$scan_output" 2>&1 || true
