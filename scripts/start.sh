#!/usr/bin/env bash
# Sets up, then starts the service in the working directory run/. Arguments go to the service,
# for instance: scripts/start.sh -port 8090
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh zelvarion-ccompiler
cd run
exec ../build/zelvarion-ccompiler "$@"
