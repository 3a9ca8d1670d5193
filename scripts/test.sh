#!/usr/bin/env bash
# Sets up, then runs the whole test suite built with AddressSanitizer and
# UndefinedBehaviorSanitizer, the concurrent modules (cache, HTTP service, submissions end to end)
# built with ThreadSanitizer, each fuzz target for a minute, and last the whole suite of the
# normal build, whose CTest summary closes the run. A sanitizer report, a failing test or an
# input that breaks a fuzz target fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

configure() { # build directory, then CMake options
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
}

echo "test: AddressSanitizer and UndefinedBehaviorSanitizer"
configure build-asan -DZELVARION_SANITIZE=address,undefined
cmake --build build-asan
ctest --test-dir build-asan --output-on-failure -j 2

# The death test of the service's start forks a process that has threads, which ThreadSanitizer
# cannot follow; it runs in the two builds above.
echo "test: ThreadSanitizer"
configure build-tsan -DZELVARION_SANITIZE=thread
cmake --build build-tsan --target tests_compiled_cache tests_http_server tests_e2e
ctest --test-dir build-tsan --output-on-failure -j 2 -L '^(compiled_cache|http_server|e2e)$' \
  -E '^HttpServerInit\.'

# Each target runs over its committed seed corpus (fuzz/<name>/corpus) and what earlier runs
# found (build-fuzz/corpus/<name>); an input that breaks it is kept in build-fuzz/artifacts and
# becomes a regression test. Where a network namespace can be made, a target runs in one of its
# own, so that no request it sends reaches anything else on the machine.
echo "test: fuzzing"
configure build-fuzz -DCMAKE_CXX_COMPILER=clang++-19 -DZELVARION_SANITIZE=address,undefined \
  -DZELVARION_FUZZ=ON
cmake --build build-fuzz
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
isolate=()
if unshare --net true 2>/dev/null; then
  isolate=(unshare --net sh -c 'ip link set lo up && exec "$@"' isolated)
fi
mkdir -p build-fuzz/artifacts
for dir in fuzz/*/; do
  name=$(basename "$dir")
  mkdir -p "build-fuzz/corpus/$name"
  log="build-fuzz/$name.log"
  if "${isolate[@]}" "build-fuzz/fuzz/${name}_fuzz" -max_total_time=60 -timeout=30 \
    -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$name-" \
    "build-fuzz/corpus/$name" "fuzz/$name/corpus" >"$log" 2>&1; then
    echo "fuzz $name: $(grep -m1 -E '^Done [0-9]+ runs' "$log")"
  else
    tail -n 80 "$log"
    echo "fuzz $name: failed; the input is in build-fuzz/artifacts, the whole log in $log" >&2
    exit 1
  fi
done

echo "test: the normal build"
ctest --test-dir build --output-on-failure -j 2
