#!/usr/bin/env bash
# Sets up, builds and runs Kaalukoda.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -x build/bin/kaalukoda ]; then
  exec build/bin/kaalukoda "$@"
fi
# Until the desktop program is built, the command-line tool is the program.
exec build/bin/kaalukoda-cli "${@:---help}"
