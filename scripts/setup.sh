#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kaalukoda need.
# Idempotent: installs nothing when every package is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libbenchmark-dev
  libicu-dev libdragonbox-dev libre2-dev libcurl4-openssl-dev libsqlite3-dev libpq-dev postgresql zlib1g-dev libzstd-dev libboost-dev
  qt6-base-dev
  libsimdjson-dev rapidjson-dev libxml2-dev
  libxlsxwriter-dev python3-openpyxl locales
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  openssl curl xvfb xauth
  chromium chromium-driver python3-selenium
)
# Node.js and npm for the pinned accessibility rules of the browser tests;
# a machine that already has them (from any source) keeps its own.
if ! command -v npm >/dev/null 2>&1; then packages+=(nodejs npm); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

# The npm packages of the browser tests, exactly as the lock file pins them;
# installed again only when the lock file changed since the last install.
browser="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if ! cmp -s "$browser/package-lock.json" "$browser/node_modules/.installed-lock.json" 2>/dev/null ||
   [ ! -f "$browser/node_modules/axe-core/axe.min.js" ]; then
  echo "setup: installing the browser tests' npm packages (package-lock.json)" >&2
  (cd "$browser" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >&2 &&
   cp package-lock.json node_modules/.installed-lock.json)
fi
