#!/usr/bin/env bash
# Installs the Node.js test client's package (npm registry), if missing.
set -euo pipefail
cd "$(dirname "$0")/../tests/e2e/clients" 2>/dev/null || exit 0
[ -f package.json ] || exit 0
if [ ! -d node_modules ]; then
  npm install --no-audit --no-fund --loglevel=error >/dev/null
fi
