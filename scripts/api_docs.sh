#!/usr/bin/env bash
# Builds what client developers read from their sources: the API reference
# (docs/reference.md) from the comments in proto/, with protoc-gen-doc
# (pinned in docs/tools/go.mod), and the typing stubs of the extension module
# (python/vantro/__init__.pyi, analysis.pyi) from the built module, with
# nanobind's stub generator. Checks that every element of the schema has a
# comment.
#
#   scripts/api_docs.sh          write both
#   scripts/api_docs.sh --check  fail if a comment is missing or either
#                                differs from what its source gives (the
#                                test command runs this after the build)
#
# The stubs need the module built (scripts/build.sh); VANTRO_PYTHON_DIR
# names another build's python folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$PATH:/usr/local/go/bin"
TOOLS="$ROOT/build/tools"
PYDIR="${VANTRO_PYTHON_DIR:-$ROOT/build/python}"
mkdir -p "$TOOLS"

.venv/bin/python docs/check_proto_comments.py proto/remote.proto proto/audio_analysis.proto

# The generator is built from the pinned module (go.sum checks every
# download); Go's build cache makes later runs quick.
(cd docs/tools && go build -buildvcs=false -o "$TOOLS/protoc-gen-doc" github.com/pseudomuto/protoc-gen-doc/cmd/protoc-gen-doc)

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
protoc --plugin=protoc-gen-doc="$TOOLS/protoc-gen-doc" \
  --doc_out="$out" --doc_opt=docs/reference.md.tmpl,reference.md \
  -I proto proto/remote.proto proto/audio_analysis.proto
# Blank-line runs left by the template's control lines are squeezed.
cat -s "$out/reference.md" > "$out/reference.squeezed.md"

PYTHONPATH="$PYDIR" .venv/bin/python -m nanobind.stubgen -q -m vantro -r \
  -p python/vantro/stubgen.pat -O "$out/stubs"

if [ "${1:-}" = "--check" ]; then
  stale=0
  diff -u docs/reference.md "$out/reference.squeezed.md" || stale=1
  for f in __init__.pyi analysis.pyi; do
    diff -u "python/vantro/$f" "$out/stubs/vantro/$f" || stale=1
  done
  if [ "$stale" -ne 0 ]; then
    echo "api_docs: the reference or the module's stubs are out of date; run scripts/api_docs.sh" >&2
    exit 1
  fi
  echo "api_docs: docs/reference.md and the module's stubs match their sources"
else
  cp "$out/reference.squeezed.md" docs/reference.md
  cp "$out/stubs/vantro/__init__.pyi" "$out/stubs/vantro/analysis.pyi" python/vantro/
  echo "api_docs: wrote docs/reference.md, python/vantro/__init__.pyi and analysis.pyi"
fi
