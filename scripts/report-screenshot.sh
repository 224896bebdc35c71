#!/usr/bin/env bash
# Saves docs/report.png: the HTML report of tests/data/typical_analysis.json
# (build/bin/kaalukoda-document) as headless Chromium draws its first page,
# 1000 × 2000 pixels.
#
#   bash scripts/report-screenshot.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

bash scripts/setup.sh
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target kaalukoda-document

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bin/kaalukoda-document" html tests/data/typical_analysis.json >"$work/analuus.html"
# A profile of its own, no sandbox (root in CI), stopped after 60 s at most.
env -i PATH=/usr/bin:/bin HOME="$work" LANG=C.UTF-8 timeout 60 chromium \
  --headless=new --no-sandbox --disable-gpu --no-first-run --hide-scrollbars \
  --user-data-dir="$work/profiil" --window-size=1000,2000 \
  --screenshot="$work/report.png" "file://$work/analuus.html" 2>"$work/chromium.log" || {
  cat "$work/chromium.log" >&2
  exit 1
}
cp "$work/report.png" docs/report.png
echo "docs/report.png"
