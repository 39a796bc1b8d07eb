#!/usr/bin/env bash
# Builds the release program and runs it: scripts/run.sh PORT
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake --preset release >/dev/null
cmake --build build/release --target socks5-server
exec build/release/socks5-server "$@"
