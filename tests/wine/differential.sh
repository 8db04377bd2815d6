#!/bin/sh
# The differential run: the package's signed lumora.sys and its lumora.exe under Wine's kernel, on the test
# bus driver that hosts our camera model, against `lumora ioctl` on our platform. Both answer requests.txt on a
# freshly started camera; compare.sh says where they differ. Run from the repository's root after the
# windows build and the test build's lumora:  tests/wine/differential.sh [--threaded]
set -eu

mode=${1:-}
root=$(pwd)
bin="$root/build/windows/bin"
package="$root/build/windows/package"
host="$root/build/test/bin/lumora"
requests="$root/tests/wine/requests.txt"
work="$root/build/wine${mode:+-threaded}"

# The paths go unquoted into one cmd line: Wine hands cmd embedded quotes escaped, which it cannot read.
case "$root" in
    *" "*) echo "FAIL: the checkout's path has a space, which the Wine cmd session cannot take: $root" >&2; exit 1 ;;
esac
for file in "$package/lumora.sys" "$package/lumora.inf" "$package/lumora.exe" \
    "$bin/lumora_testbus.sys" "$bin/lumora_testbus.inf" "$bin/lumora-wine-setup.exe"; do
    [ -f "$file" ] || { echo "FAIL: $file is missing (cmake --workflow --preset windows)" >&2; exit 1; }
done
[ -x "$host" ] || { echo "FAIL: $host is missing" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/drivers"
# The setup takes both drivers and both INFs from one directory: the package's beside the test bus.
cp "$package/lumora.sys" "$package/lumora.inf" "$bin/lumora_testbus.sys" "$bin/lumora_testbus.inf" "$work/drivers/"
# Wine's setup refuses an INF whose catalog is missing, and only a Windows machine makes lumora.cat.
sed -i '/^[[:space:]]*CatalogFile[[:space:]]*=/Id' "$work/drivers/lumora.inf"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono or Gecko prompts in a prefix that never needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
echo "== fresh Wine prefix in $WINEPREFIX"
wineboot -i >"$work/wineboot.log" 2>&1
# The first boot's services must have settled, or the bus driver's service does not start.
wineserver -w

echo "== our platform: lumora info, lumora ioctl --unpaced --requests"
# Unpaced, as the test bus: both serve control, bulk and interrupt transfers on arrival. The paced bus
# serves them in batches on its clock, pipe by pipe, and the camera's answers depend on that order.
"$host" ioctl --unpaced --requests "$requests" >"$work/platform.txt"
"$host" info >"$work/platform-info.txt"

# Wine ends its driver hosts with its last program: setup and the requests share one cmd session. Its
# cmd runs what follows && even after a failure; errorlevel stops it.
win() { winepath -w "$1"; }
echo "== Wine: install the bus driver and lumora.inf, then lumora.exe info, lumora.exe ioctl --requests"
setup="$(win "$bin/lumora-wine-setup.exe") $mode $(win "$work/drivers")"
# info first: the requests change the camera's state (its interface selection among it), and both sides
# start from a fresh camera.
tool="$(win "$package/lumora.exe") info > $(win "$work/wine-info.txt")"
tool="$tool & $(win "$package/lumora.exe") ioctl --requests $(win "$requests") > $(win "$work/wine.txt")"
# A peer that never answers fails the run instead of hanging it: the session takes well under a minute.
timeout 600 wine cmd /c "$setup & if errorlevel 1 (exit /b 1) else ($tool)" >"$work/wine-session.log" 2>&1 || {
    status=$?
    if [ "$status" -eq 124 ]; then
        answered=$(cat "$work/wine.txt" 2>/dev/null | wc -l)
        echo "FAIL: the Wine session did not end within 600 s; lumora.exe had answered $answered requests" >&2
        wineserver -k || true
    fi
    echo "FAIL: the Wine session failed; its output:" >&2
    cat "$work/wine-session.log" >&2
    exit 1
}

echo "== compare"
# The description of the camera, as a user reads it, must not differ either.
tr -d '\r' <"$work/wine-info.txt" | diff -u "$work/platform-info.txt" - || {
    echo "FAIL: lumora info differs" >&2
    exit 1
}
"$root/tests/wine/compare.sh" "$requests" "$work/platform.txt" "$work/wine.txt"
