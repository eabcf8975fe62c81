#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Quick when everything is present: apt is only called for missing packages.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  qtbase5-dev qtbase5-dev-tools libqt5svg5-dev qttranslations5-l10n
  libjsoncpp-dev libboost-dev libsqlite3-dev libssl-dev openssl
  liblog4cpp5-dev libminizip-dev zlib1g-dev libcpp-httplib-dev
  libavcodec-dev libavformat-dev libavutil-dev libswscale-dev libx264-dev ffmpeg
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev libxfixes-dev xvfb xauth
  curl time xdg-utils strace
  libcurl4-openssl-dev dbus libglib2.0-bin sqlite3
  libtsan2
  fonts-noto-cjk
  libxext-dev libxtst-dev
  icewm xdotool
  bindfs fuse3 e2fsprogs acl
  libseccomp-dev
  libnautilus-extension-dev
  lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
