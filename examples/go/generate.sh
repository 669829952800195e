#!/usr/bin/env bash
# Generates the Go code of the Vantro API (messages and gRPC client stubs)
# from proto/ into remotepb/ and analysispb/ (not committed), with the code
# generators pinned in go.mod. The proto files name no Go package, so the
# mapping is given here; the two proto packages go into two Go packages
# because both define a message AudioAnalyzer.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
export PATH="$PATH:/usr/local/go/bin"
module=vantro.local/examples/go
map="Mremote.proto=$module/remotepb,Maudio_analysis.proto=$module/analysispb"
rm -rf remotepb analysispb
protoc -I ../../proto \
  --plugin=protoc-gen-go="$(go tool -n protoc-gen-go)" \
  --plugin=protoc-gen-go-grpc="$(go tool -n protoc-gen-go-grpc)" \
  --go_out=. --go_opt="module=$module,$map" \
  --go-grpc_out=. --go-grpc_opt="module=$module,$map" \
  remote.proto audio_analysis.proto
