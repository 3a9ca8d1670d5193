#!/usr/bin/env bash
# Benchmarks the compile service beside the tools users would pick instead: the toolchain run
# directly, nginx serving the same bytes. Builds the service in build-bench, then runs
# bench/bench.py in a network namespace of its own and writes bench/results.md.
#   bench/run.sh [--quick] [--only roundtrip,cache,burst,footprint] [--out FILE] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
build=${BENCH_BUILD_DIR:-$repo/build-bench}

packages=(wrk nginx-light python3 iproute2 util-linux)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
nginx_was_running=$(pgrep -x nginx >/dev/null && echo yes || echo no)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# Installing nginx may start the system's service; the benchmark runs its own, so a service that
# the install started is stopped again.
if [ "$nginx_was_running" = no ] && pgrep -x nginx >/dev/null; then
  invoke-rc.d nginx stop >/dev/null 2>&1 || nginx -s quit || true
fi

# What is measured: the commit, and any uncommitted changes to the sources built with it.
commit=$(git describe --always --dirty --abbrev=10)
changed=$(git status --porcelain --untracked-files=no src | cut -c4- | paste -sd, -)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zelvarion-ccompiler platform compiler
mkdir -p "$build/bench"
g++ -O2 -std=c++2b -Wall -Wextra -I src bench/bench_client.cpp "$build/src/compiler/libcompiler.a" \
  "$build/src/platform/libplatform.a" -pthread -o "$build/bench/bench_client"

args=(--exe "$build/zelvarion-ccompiler" --client "$build/bench/bench_client" --repo "$repo"
  --commit "$commit" --changed "$changed")
out=bench/results.md
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
args+=(--out "$out")

# bench.py stops everything it starts, also on a signal; the trap passes ours on to it.
unshare --net -- python3 bench/bench.py "${args[@]}" &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' INT TERM
wait "$pid"
