#!/usr/bin/env bash
# Sets up, builds and runs Kaalukoda: the local analysis service on a free
# loopback port (unless VELKARO_API_URL names a service already) and the
# desktop program pointed at it. The service stops when the program closes.
set -euo pipefail
cd "$(dirname "$0")/.."

# The desktop program needs a display; say so before anything is installed or built.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "kaalukoda: ekraani ei leitud (DISPLAY ja WAYLAND_DISPLAY on tühjad); käivita graafilises seansis või sea QT_QPA_PLATFORM." >&2
  exit 1
fi
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default

have_app=0
[ -x build/bin/kaalukoda ] && have_app=1

server_pid=""
work=""
stop_server() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "$work" ] && rm -rf "$work"
}
trap stop_server EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${VELKARO_API_URL:-}" ]; then
  work="$(mktemp -d)"
  # The default database keeps the user's analyses between runs; an empty one gets the samples.
  build/bin/kaalukoda-server --listen 127.0.0.1:0 --port-file "$work/port" >/dev/null 2>"$work/server.log" &
  server_pid=$!
  port=""
  for _ in $(seq 1 100); do  # at most about ten seconds
    if [ -s "$work/port" ]; then
      port="$(cat "$work/port")"
      # The token goes to curl through a pipe, never on a command line that others can read.
      if { [ -z "${KAALUKODA_SERVER_TOKEN:-}" ] || printf 'Authorization: Bearer %s\n' "$KAALUKODA_SERVER_TOKEN"; } |
        curl -fsS -o /dev/null -H @- "http://127.0.0.1:$port/v1/analyses" 2>/dev/null; then
        break
      fi
    fi
    if ! kill -0 "$server_pid" 2>/dev/null; then
      echo "kaalukoda: kohalik analüüsiteenus ei käivitunud:" >&2
      cat "$work/server.log" >&2
      exit 1
    fi
    port=""
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "kaalukoda: kohalik analüüsiteenus ei vastanud kümne sekundi jooksul." >&2
    exit 1
  fi
  export VELKARO_API_URL="http://127.0.0.1:$port"
  if [ -n "${KAALUKODA_SERVER_TOKEN:-}" ] && [ -z "${VELKARO_API_TOKEN:-}" ]; then
    export VELKARO_API_TOKEN="$KAALUKODA_SERVER_TOKEN"
  fi
  echo "kaalukoda: kohalik analüüsiteenus töötab aadressil $VELKARO_API_URL" >&2
fi

status=0
if [ "$have_app" = 1 ]; then
  build/bin/kaalukoda "$@" || status=$?
else
  echo "kaalukoda: töölauaprogrammi (build/bin/kaalukoda) pole ehitatud; näitan analüüse käsurea tööriistaga." >&2
  build/bin/kaalukoda-cli "${@:-list}" || status=$?
fi
exit "$status"
