"""The client examples in examples/, each run as a user would against a
server with the fake sound device playing a 1 kHz tone at half scale."""
import os
import re
import shutil
import subprocess
import sys

import pytest

from fixtures_server import BUILD_PYTHON, ROOT

EXAMPLES = ROOT / "examples"
RESULTS = 30
GO = shutil.which("go") or "/usr/local/go/bin/go"


@pytest.fixture
def tone_server(start_server, fake_sound, sound_env, sound):
    fake_sound.play(sound.tone(1000, amplitude=0.5, seconds=2.0))
    return start_server(env=sound_env)


def run(cmd, cwd, env=None, timeout=300) -> list[str]:
    done = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert done.returncode == 0, f"{cmd} failed: {done.stdout}\n{done.stderr}"
    return done.stdout.splitlines()


def check_session_line(line: str) -> str:
    m = re.fullmatch(r"session ([a-z]{4}), viewer 1", line)
    assert m, line
    return m.group(1)


def test_python_spectrum_bar(tone_server):
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    lines = run([sys.executable, str(EXAMPLES / "python" / "spectrum_bar.py"), "--server", tone_server.address,
                 "--frames", str(RESULTS)], cwd=EXAMPLES, env=env)
    check_session_line(lines[0])
    bars = [re.fullmatch(r"(\d\.\d\d) \|(.{24})\|", line) for line in lines[1:]]
    assert len(bars) == RESULTS and all(bars), lines
    assert max(float(b.group(1)) for b in bars) == pytest.approx(0.5, abs=0.1)
    assert any(b.group(2).strip() for b in bars), "every bar was empty"


def test_python_spectrum_bar_reports_a_server_error(tone_server):
    """A refused call ends the example with the server's status text."""
    env = dict(os.environ, PYTHONPATH=str(BUILD_PYTHON))
    first = run([sys.executable, str(EXAMPLES / "python" / "spectrum_bar.py"), "--server", tone_server.address,
                 "--frames", "1"], cwd=EXAMPLES, env=env)
    token = check_session_line(first[0])
    again = subprocess.run([sys.executable, str(EXAMPLES / "python" / "spectrum_bar.py"), "--server",
                            tone_server.address, "--session", token, "--frames", "1"],
                           cwd=EXAMPLES, env=env, capture_output=True, text=True, timeout=300)
    assert again.returncode == 1
    assert "input stream already exists" in again.stderr


def test_node_client_over_grpc_web(tone_server):
    node_dir = EXAMPLES / "node"
    assert (node_dir / "node_modules").is_dir(), "run scripts/setup.sh (npm ci in examples/node)"
    run(["node", "generate.mjs"], cwd=node_dir)
    lines = run(["node", "spectrum.mjs", f"http://{tone_server.address}", str(RESULTS)], cwd=node_dir)
    check_session_line(lines[0])
    frames = [line.split() for line in lines[1:]]
    assert [f[0] for f in frames] == ["spectrum"] * RESULTS
    assert [int(f[1]) for f in frames] == list(range(RESULTS))
    assert all(len(f) == 3 + 24 for f in frames)
    assert max(float(f[2]) for f in frames) == pytest.approx(0.5, abs=0.1)


def test_go_client_with_grpc_go(tone_server, tmp_path):
    go_dir = EXAMPLES / "go"
    env = dict(os.environ, PATH=os.environ.get("PATH", "") + os.pathsep + os.path.dirname(GO))
    run(["bash", "generate.sh"], cwd=go_dir, env=env)
    run([GO, "build", "-buildvcs=false", "-o", str(tmp_path / "example"), "."], cwd=go_dir, env=env)
    lines = run([str(tmp_path / "example"), "-server", tone_server.address, "-results", str(RESULTS)],
                cwd=go_dir)
    token = check_session_line(lines[0])
    frames = [re.fullmatch(r"spectrum (\d+) volume (\d\.\d+) bands 24 loudest (\d+)", line) for line in lines[1:-1]]
    assert len(frames) == RESULTS and all(frames), lines
    assert [int(f.group(1)) for f in frames] == list(range(RESULTS))
    assert max(float(f.group(2)) for f in frames) == pytest.approx(0.5, abs=0.1)
    assert lines[-1] == f"session {token} has 1 viewer(s)"
