#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent and silent when
# everything is already present; refreshes the package lists only when something is missing.
set -euo pipefail

packages=(
  make cmake ninja-build g++ pkg-config
  libasio-dev libabsl-dev libre2-dev
  googletest libgtest-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev clang-format
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
