#!/usr/bin/env bash
# Installs what building and testing need, from Debian's archive. Idempotent:
# it asks apt only for packages that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  libbz2-dev libssl-dev openssl libsodium-dev libzstd-dev
  nginx-light tinyproxy curl strace
  libgtk-3-dev libx11-dev libxtst-dev xvfb xauth fonts-liberation imagemagick x11-apps
  python3
)

source "$(dirname "$0")/apt.sh"
missing_packages "${packages[@]}"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_install "${missing[@]}"
fi
