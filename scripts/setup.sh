#!/usr/bin/env bash
# Installs the Debian packages that building, testing and running Kaalukoda need.
# Idempotent: installs nothing when every package is already present.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
  libgtest-dev libbenchmark-dev
  libicu-dev libdragonbox-dev libre2-dev libcurl4-openssl-dev libsqlite3-dev zlib1g-dev libboost-dev
  qt6-base-dev
  libsimdjson-dev rapidjson-dev libxml2-dev
  libxlsxwriter-dev python3-openpyxl locales
  libcmark-gfm-dev libcmark-gfm-extensions-dev chromium
  openssl curl xvfb xauth
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "setup: installing ${missing[*]}" >&2
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
