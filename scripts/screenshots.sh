#!/usr/bin/env bash
# Saves the desktop program's screens as docs/*.png, drawn under a virtual X
# display (Xvfb):
#   docs/home.png, docs/view.png   the home screen and the first analysis, against
#                                  a local analysis service (build/bin/kaalukoda-server
#                                  when it is built, otherwise the fixture server with
#                                  the sample analysis of tests/data);
#   docs/view-no-projection.png    an analysis without a projection
#                                  (app/testing/no_projection_analysis.json);
#   docs/home-error.png            the home screen when the service is down.
#
#   bash scripts/screenshots.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

bash scripts/setup.sh
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
targets=(kaalukoda-screenshots kaalukoda-fixture-server)
if grep -q 'kaalukoda-server' "$build/build.ninja" 2>/dev/null; then targets+=(kaalukoda-server); fi
cmake --build "$build" -j2 --target "${targets[@]}"

work="$(mktemp -d)"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  server_pid=""
}
cleanup() {
  stop_server
  rm -rf "$work"
}
trap cleanup EXIT

# Waits at most ten seconds for a non-empty file.
wait_for_file() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Starts the fixture server with the given documents; its address goes to $url.
start_fixture() {
  rm -f "$work/url"
  "$build/bin/kaalukoda-fixture-server" "$@" >"$work/url" 2>"$work/server.log" &
  server_pid=$!
  wait_for_file "$work/url" || { cat "$work/server.log" >&2; exit 1; }
  url="$(head -n1 "$work/url")"
}

# Runs kaalukoda-screenshots against $url with the given arguments.
# A desktop-independent start: no settings of this user's desktop or store.
shoot() {
  env -i PATH="$PATH" HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work" \
    VELKARO_API_URL="$url" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x1024x24 -dpi 96" "$build/bin/kaalukoda-screenshots" "$@"
}

mkdir -p docs
if [ -x "$build/bin/kaalukoda-server" ]; then
  "$build/bin/kaalukoda-server" --listen 127.0.0.1:0 --db :memory: --port-file "$work/port" 2>"$work/server.log" &
  server_pid=$!
  wait_for_file "$work/port" || { cat "$work/server.log" >&2; exit 1; }
  url="http://127.0.0.1:$(cat "$work/port")"
else
  start_fixture tests/data/typical_analysis.json
fi
echo "screenshots: service at $url" >&2
shoot docs
stop_server

start_fixture app/testing/no_projection_analysis.json
shoot --view docs/view-no-projection.png
# The same address once its service has stopped: nothing listens there any more.
stop_server
shoot --home-error docs/home-error.png
echo "screenshots: docs/home.png docs/view.png docs/view-no-projection.png docs/home-error.png" >&2
