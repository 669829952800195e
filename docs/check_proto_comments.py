"""Fails when a schema file (a comment above `syntax`), service, call,
message, field, oneof, enum or enum value of the API schema has no comment.

    check_proto_comments.py [--protoc PROTOC] [-I DIR] FILE.proto...

The schema is compiled with its source information (protoc
--include_source_info), so a comment counts only where protoc attaches it to
the element: the lines right above it, or the rest of its own line. Prints
one line per element without a comment, as FILE:LINE: KIND NAME, and exits
with 1 if there is any.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile

from google.protobuf import descriptor_pb2

# Field numbers of FileDescriptorProto, DescriptorProto... used in source
# location paths.
FILE_MESSAGE, FILE_ENUM, FILE_SERVICE, FILE_SYNTAX = 4, 5, 6, 12
MSG_FIELD, MSG_NESTED, MSG_ENUM, MSG_ONEOF = 2, 3, 4, 8
ENUM_VALUE = 2
SERVICE_METHOD = 2


def elements(file: descriptor_pb2.FileDescriptorProto):
    """(path, kind, name) of every element that needs a comment."""
    def message(path, msg, prefix):
        name = prefix + msg.name
        yield path, "message", name
        for i, f in enumerate(msg.field):
            yield path + (MSG_FIELD, i), "field", f"{name}.{f.name}"
        # An `optional` field sits in a oneof of its own that the schema's
        # author never wrote: the field's comment is the one that counts.
        synthetic = {f.oneof_index for f in msg.field if f.proto3_optional}
        for i, o in enumerate(msg.oneof_decl):
            if i not in synthetic:
                yield path + (MSG_ONEOF, i), "oneof", f"{name}.{o.name}"
        for i, nested in enumerate(msg.nested_type):
            if nested.options.map_entry:
                continue
            yield from message(path + (MSG_NESTED, i), nested, name + ".")
        for i, e in enumerate(msg.enum_type):
            yield from enum(path + (MSG_ENUM, i), e, name + ".")

    def enum(path, e, prefix):
        name = prefix + e.name
        yield path, "enum", name
        for i, v in enumerate(e.value):
            yield path + (ENUM_VALUE, i), "enum value", f"{name}.{v.name}"

    yield (FILE_SYNTAX,), "file", file.name
    for i, msg in enumerate(file.message_type):
        yield from message((FILE_MESSAGE, i), msg, "")
    for i, e in enumerate(file.enum_type):
        yield from enum((FILE_ENUM, i), e, "")
    for i, s in enumerate(file.service):
        yield (FILE_SERVICE, i), "service", s.name
        for j, m in enumerate(s.method):
            yield (FILE_SERVICE, i, SERVICE_METHOD, j), "call", f"{s.name}.{m.name}"


def missing_comments(file: descriptor_pb2.FileDescriptorProto) -> list[str]:
    locations = {tuple(loc.path): loc for loc in file.source_code_info.location}
    out = []
    for path, kind, name in elements(file):
        loc = locations.get(path)
        if loc is None or not (loc.leading_comments.strip() or loc.trailing_comments.strip()):
            line = loc.span[0] + 1 if loc is not None else 0
            out.append(f"{file.name}:{line}: {kind} {name} has no comment")
    return out


def compile_schema(protoc: str, includes: list[str], files: list[str]) -> descriptor_pb2.FileDescriptorSet:
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "schema.pb"
        cmd = [protoc, "--include_source_info", f"--descriptor_set_out={out}"]
        cmd += [f"-I{d}" for d in includes] + files
        subprocess.run(cmd, check=True)
        return descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--protoc", default="protoc")
    parser.add_argument("-I", dest="includes", action="append", default=[])
    parser.add_argument("files", nargs="+")
    args = parser.parse_args(argv)
    includes = args.includes or sorted({str(pathlib.Path(f).parent) for f in args.files})
    schema = compile_schema(args.protoc, includes, args.files)
    problems = [p for f in schema.file for p in missing_comments(f)]
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} element(s) of the API schema have no comment", file=sys.stderr)
        return 1
    print(f"every element of {len(schema.file)} schema file(s) has a comment")
    return 0


if __name__ == "__main__":
    sys.exit(main())
