"""The make targets accept exactly the interpreters that pyproject.toml declares, and refuse the others in one
line before any virtual environment is made."""
import pathlib
import shutil
import subprocess
import tomllib

import pytest

specifiers = pytest.importorskip("packaging.specifiers")

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
@pytest.mark.parametrize("version", ["3.10.13", "3.11.0", "3.11.7", "3.12.1", "3.13.0", "4.0.0"])
def test_make_accepts_the_declared_python_range(version, tmp_path):
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["requires-python"]
    # A stand-in interpreter that only reports its version.
    fake = tmp_path / "python"
    fake.write_text(f"#!/bin/sh\necho {version}\n")
    fake.chmod(0o755)
    run = subprocess.run(["make", "-s", "--no-print-directory", "check-python", f"PYTHON={fake}"], cwd=ROOT,
                         capture_output=True, text=True)
    if version in specifiers.SpecifierSet(declared):
        assert run.returncode == 0, run.stderr
    else:
        assert run.returncode != 0
        [line] = run.stderr.splitlines()
        assert f"Found Python {version}" in line and "PYTHON=" in line


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_missing_interpreter_is_named(tmp_path):
    run = subprocess.run(["make", "-s", "--no-print-directory", "check-python", f"PYTHON={tmp_path}/none"],
                         cwd=ROOT, capture_output=True, text=True)
    assert run.returncode != 0
    [line] = run.stderr.splitlines()
    assert f"No Python runs as '{tmp_path}/none'" in line
