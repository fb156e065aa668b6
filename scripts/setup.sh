#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Lyrabridge needs.
# Packages already present are skipped; run as root (or with sudo available).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libuv1-dev libopusfile-dev libopus-dev libogg-dev
  nlohmann-json3-dev libsdbus-c++-dev libsystemd-dev
  libhowardhinnant-date-dev uuid-dev
  ffmpeg opus-tools yt-dlp youtube-dl dbus
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  python3 time
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "setup: installing ${missing[*]}"
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
