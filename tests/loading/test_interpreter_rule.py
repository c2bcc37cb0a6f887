"""The make targets accept exactly the interpreters that pyproject.toml declares, and refuse the others in one
line before any virtual environment is made; an interpreter chosen while .venv holds another is named as
ignored."""
import os
import pathlib
import shutil
import subprocess
import tomllib

import pytest

specifiers = pytest.importorskip("packaging.specifiers")

ROOT = pathlib.Path(__file__).resolve().parents[2]
# What a make running this suite hands its children: its command-line variables (PYTHON= among them), its
# options and jobserver, extra makefiles. The make started here must see none of them.
MAKE_VARIABLES = {"MAKEFLAGS", "MFLAGS", "GNUMAKEFLAGS", "MAKEOVERRIDES", "MAKELEVEL", "MAKEFILES", "MAKE_TERMOUT",
                  "MAKE_TERMERR", "PYTHON"}


def make(args, cwd=ROOT, **env):
    """Runs make with the caller's environment less what an enclosing make set, plus `env`."""
    clean = {k: v for k, v in os.environ.items() if k not in MAKE_VARIABLES}
    return subprocess.run(["make", *args], cwd=cwd, env={**clean, **env}, capture_output=True, text=True)


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("version", ["3.10.13", "3.11.0", "3.11.7", "3.12.1", "3.13.0", "4.0.0"])
def test_make_accepts_the_declared_python_range(version, tmp_path):
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["requires-python"]
    # A stand-in interpreter that only reports its version.
    fake = tmp_path / "python"
    fake.write_text(f"#!/bin/sh\necho {version}\n")
    fake.chmod(0o755)
    run = make(["-s", "--no-print-directory", "check-python", f"PYTHON={fake}"])
    if version in specifiers.SpecifierSet(declared):
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        [line] = run.stderr.splitlines()
        assert f"Found Python {version}" in line and "PYTHON=" in line


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_missing_interpreter_is_named(tmp_path):
    run = make(["-s", "--no-print-directory", "check-python", f"PYTHON={tmp_path}/none"])
    assert run.returncode != 0
    [line] = run.stderr.splitlines()
    assert f"No Python runs as '{tmp_path}/none'" in line


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("given, venv_by_it, noted", [
    ("command line", False, True),
    ("environment", False, True),
    ("command line", True, False),   # the interpreter that made .venv: nothing to say
    (None, False, False),            # make's own choice is no request
])
def test_python_chosen_beside_a_venv_of_another(given, venv_by_it, noted, tmp_path):
    fake = tmp_path / "python"
    # Reports its own path when asked for its executable, and a 3.11 version otherwise.
    fake.write_text(f'#!/bin/sh\ncase "$*" in *executable*) echo {fake} ;; *) echo 3.11.7 ;; esac\n')
    fake.chmod(0o755)
    maker = fake if venv_by_it else "/opt/other/bin/python3.11"
    (tmp_path / ".venv").mkdir()
    (tmp_path / ".venv" / "pyvenv.cfg").write_text(f"home = /opt/other/bin\nversion = 3.11.2\nexecutable = {maker}\n")
    args = ["-s", "--no-print-directory", "-f", str(ROOT / "Makefile"), "check-python"]
    env = {}
    if given == "command line":
        args.append(f"PYTHON={fake}")
    elif given == "environment":
        env["PYTHON"] = str(fake)
    run = make(args, cwd=tmp_path, **env)
    if noted:
        assert run.returncode == 0, run.stderr
        [line] = run.stderr.splitlines()
        assert f"PYTHON={fake} (3.11.7) is ignored" in line and f"made by {maker} (3.11.2)" in line
    else:
        assert "ignored" not in run.stderr


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_build_targets_say_what_they_compile():
    modules = sum(line.startswith("vk_module(") for line in (ROOT / "CMakeLists.txt").read_text().splitlines())
    # -n expands every recipe line without running it: a line that make cannot expand fails here.
    run = make(["-n", "--no-print-directory", "install", "test-asan"])
    assert run.returncode == 0, run.stderr
    assert run.stdout.count(f"{modules} C++ extension modules") == 2
    assert "Installing the Python packages into .venv" in run.stdout  # pip -q is silent for a minute too
