#!/usr/bin/env bash
# Fills a seed folder for shader_fuzz with every WGSL source the tests use:
# the fixture shaders and the golden modules.
#   libs/ostrel_shader/fuzz/seed_corpus.sh <folder>
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:?usage: seed_corpus.sh <folder>}"
mkdir -p "$out"
cp "$here"/tests/fixtures/*.wgsl "$out"/
python3 - "$here/tests/golden.hpp" "$out" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
for i, m in enumerate(re.finditer(r'\{"(\w+)",\s*R"\((.*?)\)",', text, re.S)):
    open(f"{sys.argv[2]}/golden_{m.group(1)}.wgsl", "w").write(m.group(2))
PY
