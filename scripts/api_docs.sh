#!/usr/bin/env bash
# Builds the API reference (docs/reference.md) from the comments in proto/
# with protoc-gen-doc (pinned in docs/tools/go.mod) and checks that every
# element of the schema has a comment.
#
#   scripts/api_docs.sh          write docs/reference.md
#   scripts/api_docs.sh --check  fail if a comment is missing or
#                                docs/reference.md differs from what the
#                                schema gives (the test command runs this)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
export PATH="$PATH:/usr/local/go/bin"
TOOLS="$ROOT/build/tools"
mkdir -p "$TOOLS"

.venv/bin/python docs/check_proto_comments.py proto/remote.proto proto/audio_analysis.proto

# The generator is built from the pinned module (go.sum checks every
# download); Go's build cache makes later runs quick.
(cd docs/tools && go build -o "$TOOLS/protoc-gen-doc" github.com/pseudomuto/protoc-gen-doc/cmd/protoc-gen-doc)

out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
protoc --plugin=protoc-gen-doc="$TOOLS/protoc-gen-doc" \
  --doc_out="$out" --doc_opt=docs/reference.md.tmpl,reference.md \
  -I proto proto/remote.proto proto/audio_analysis.proto
# Blank-line runs left by the template's control lines are squeezed.
cat -s "$out/reference.md" > "$out/reference.squeezed.md"

if [ "${1:-}" = "--check" ]; then
  if ! diff -u docs/reference.md "$out/reference.squeezed.md"; then
    echo "api_docs: docs/reference.md is out of date; run scripts/api_docs.sh" >&2
    exit 1
  fi
  echo "api_docs: docs/reference.md matches proto/"
else
  cp "$out/reference.squeezed.md" docs/reference.md
  echo "api_docs: wrote docs/reference.md"
fi
