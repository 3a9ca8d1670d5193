#!/usr/bin/env bash
# Lays out the toolchain bundle in DIR: bin/cc1.exe, bin/as.exe, bin/ld.exe and include, as
# symbolic links into Debian's ARM cross toolchain packages.
set -euo pipefail
dir=${1:?usage: lay-toolchain.sh DIR}
cc1=$(ls -d /usr/lib/gcc/arm-none-eabi/*/cc1 2>/dev/null | sort -V | tail -n 1 || true)
as=$(command -v arm-none-eabi-as || true)
ld=$(command -v arm-none-eabi-ld || true)
inc=/usr/lib/arm-none-eabi/include
for f in "$cc1" "$as" "$ld" "$inc"; do
  if [ -z "$f" ] || [ ! -e "$f" ]; then
    echo "lay-toolchain: missing ARM toolchain part (${f:-cc1/as/ld}); install gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi" >&2
    exit 1
  fi
done
mkdir -p "$dir/bin"
ln -sfn "$cc1" "$dir/bin/cc1.exe"
ln -sfn "$as" "$dir/bin/as.exe"
ln -sfn "$ld" "$dir/bin/ld.exe"
ln -sfn "$inc" "$dir/include"
