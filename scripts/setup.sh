#!/usr/bin/env bash
# Installs what is missing from Debian's packages, builds (the targets named as arguments, or
# everything), and lays out the working directory run/ with the toolchain bundle. With --tests
# first, it also installs what only the test command needs (clang and its fuzzer runtime).
# Idempotent; quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev googletest
  libboost-dev libcurl4-openssl-dev libelf-dev zlib1g-dev
  qt6-base-dev fonts-dejavu-core
  gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
  iproute2 curl bubblewrap python3
)
if [ "${1:-}" = "--tests" ]; then
  shift
  packages+=(clang-19 libclang-rt-19-dev llvm-19)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build ${1:+--target "$@"}

scripts/lay-toolchain.sh run
