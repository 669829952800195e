"""Tests of the module's Python API that load `vantro` into the test
process itself. They run in a pytest process of their own: the end-to-end
tests hold pip's gRPC client, which must not share a process with the
module's own gRPC library."""
