"""The schema's comment check, and the typing of vantro.client."""
import os
import pathlib
import subprocess
import sys

import pytest

from fixtures_server import BUILD_PYTHON, ROOT

CHECK = ROOT / "docs" / "check_proto_comments.py"

COMMENTED = """\
// A test schema.
syntax = "proto3";
package t;
// What it does.
service Things {
  // Gets one.
  rpc Get(Req) returns (Req);
}
// A request.
message Req {
  // Its name.
  string name = 1; 
  // A choice.
  oneof pick {
    // One.
    int32 one = 2;
  }
  // Nested.
  message Inner {
    int32 x = 1;  // Trailing comments count too.
  }
}
// A state.
enum State {
  // Off.
  OFF = 0;
}
"""


@pytest.mark.parametrize("remove, reported", [
    (None, None),
    ("// A test schema.\n", "test.proto:1: file test.proto has no comment"),
    ("  // Gets one.\n", "call Things.Get has no comment"),
    ("// What it does.\n", "service Things has no comment"),
    ("// A request.\n", "message Req has no comment"),
    ("  // Its name.\n", "field Req.name has no comment"),
    ("  // A choice.\n", "oneof Req.pick has no comment"),
    ("    // One.\n", "field Req.one has no comment"),
    ("  // Nested.\n", "message Req.Inner has no comment"),
    ("  // Trailing comments count too.", "field Req.Inner.x has no comment"),
    ("// A state.\n", "enum State has no comment"),
    ("  // Off.\n", "enum value State.OFF has no comment"),
])
def test_comment_check_names_each_uncommented_element(tmp_path, remove, reported):
    text = COMMENTED if remove is None else COMMENTED.replace(remove, "", 1)
    assert text != COMMENTED or remove is None
    (tmp_path / "test.proto").write_text(text)
    run = subprocess.run([sys.executable, str(CHECK), str(tmp_path / "test.proto")],
                         capture_output=True, text=True)
    if reported is None:
        assert run.returncode == 0, run.stdout + run.stderr
    else:
        assert run.returncode == 1
        assert [reported in line for line in run.stdout.splitlines()] == [True], run.stdout


def test_the_shipped_schema_is_fully_commented():
    run = subprocess.run([sys.executable, str(CHECK), str(ROOT / "proto" / "remote.proto"),
                          str(ROOT / "proto" / "audio_analysis.proto")], capture_output=True, text=True)
    assert run.returncode == 0, run.stdout


def _mypy(*args: str, cwd) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON), MYPYPATH=str(BUILD_PYTHON))
    return subprocess.run([sys.executable, "-m", *args], capture_output=True, text=True, env=env, cwd=cwd)


def test_client_stubs_agree_with_the_client(tmp_path):
    (tmp_path / "mypy.ini").write_text("[mypy]\nignore_missing_imports = True\n")
    run = _mypy("mypy.stubtest", "vantro.client", "--mypy-config-file", str(tmp_path / "mypy.ini"), cwd=tmp_path)
    assert run.returncode == 0, run.stdout + run.stderr


def test_stubs_type_a_client_program(tmp_path):
    """Strict type checking against the stubs passes a correct program (and
    the Python example) and finds each fault of a wrong one."""
    (tmp_path / "mypy.ini").write_text("[mypy]\nstrict = True\nignore_missing_imports = True\n")
    good = tmp_path / "good.py"
    good.write_text(
        "import vantro\n"
        "from vantro.client import SPECTRAL, Client, SpectrumFrame\n"
        "def peak(frame: SpectrumFrame) -> float:\n"
        "    return max(frame.bands) * frame.volume\n"
        "def run(target: str) -> float:\n"
        "    with Client(target) as client:\n"
        "        show = client.join()\n"
        "        show.subscribe(show.add_analyzer(show.add_input(), SPECTRAL))\n"
        "        for frame in show.spectrum():\n"
        "            return peak(frame)\n"
        "    server = vantro.Server.with_options(port=9001, max_viewers=3)\n"
        "    server.start()\n"
        "    return 0.0\n")
    bad = tmp_path / "bad.py"
    bad.write_text(
        "import vantro\n"
        "from vantro.client import Client\n"
        "show = Client('x').join(session=5)\n"
        "show.add_analyzer(show.add_input(), 'loudness')\n"
        "vantro.Server.with_options(port='9001')\n")
    example = ROOT / "examples" / "python" / "spectrum_bar.py"
    ok = _mypy("mypy", "--config-file", str(tmp_path / "mypy.ini"), str(good), str(example), cwd=tmp_path)
    assert ok.returncode == 0, ok.stdout
    wrong = _mypy("mypy", "--config-file", str(tmp_path / "mypy.ini"), str(bad), cwd=tmp_path)
    errors = [l for l in wrong.stdout.splitlines() if ": error:" in l]
    assert [l.split(":")[1] for l in errors] == ["3", "4", "5"], wrong.stdout
