#!/usr/bin/env bash
# Fetches the npm packages of the page of `ferrox serve` (web/package.json,
# pinned with their integrity by web/package-lock.json) into DIR/node_modules.
# Run by the build; a DIR that already holds them for the same lock file is
# left as it is, so that a build that fetched them once works offline.
#   tools/fetch-web.sh DIR
set -euo pipefail
src="$(cd "$(dirname "$0")/../web" && pwd)"
dir="$1"
mkdir -p "$dir"
if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s "$src/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
if ! command -v npm >/dev/null; then
  echo "fetch-web: npm is missing (tools/deps.sh installs it)" >&2
  exit 1
fi
cp "$src/package.json" "$src/package-lock.json" "$dir/"
cd "$dir"
# npm checks every package against the lock's integrity hash.
npm ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
