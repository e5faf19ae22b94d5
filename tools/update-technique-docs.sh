#!/usr/bin/env bash
# Writes the technique set's part of docs/techniques.md from the schema the
# 64-bit build generated (build it first: ninja -C build/x64 ferrox_techniques).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
gen="${FERROX_BUILD_DIR:-$root/build}/x64/doc/techniques-set.md"
doc="$root/docs/techniques.md"
[ -f "$gen" ] || { echo "no $gen: build the technique set first" >&2; exit 1; }
python3 - "$doc" "$gen" <<'PY'
import sys
doc, gen = sys.argv[1], sys.argv[2]
text = open(doc, encoding="utf-8").read()
part = open(gen, encoding="utf-8").read()
b, e = "<!-- BEGIN technique set -->\n", "<!-- END technique set -->"
i, j = text.find(b), text.find(e)
if i < 0 or j < i:
    sys.exit(doc + ": no BEGIN/END technique set markers")
open(doc, "w", encoding="utf-8").write(text[: i + len(b)] + part + text[j:])
PY
echo "updated $doc"
