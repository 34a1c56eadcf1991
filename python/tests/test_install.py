"""The package installed the two documented ways, then imported and used
by Debian's interpreter outside the build tree: `cmake --install` of the
build into a scratch prefix, and `pip install --no-build-isolation` of a
copy of the sources into a virtual environment that sees Debian's
packages (setuptools, pybind11), with no package index."""

import os
import shutil
import subprocess
import sys

import pytest

BUILD_DIR = os.environ.get("DISKIMAGE_BUILD_DIR", "")
SOURCE_DIR = os.environ.get("DISKIMAGE_SOURCE_DIR", "")

# Packs a small disk, reads it back, checks the stubs and the help text.
SMOKE = r"""
import io, os, sys, diskimage
here = os.path.dirname(diskimage.__file__)
assert not here.startswith(sys.argv[1]), here
assert os.path.exists(os.path.join(here, "_diskimage.pyi"))
assert os.path.exists(os.path.join(here, "py.typed"))
raw = os.path.join(sys.argv[2], "smoke.raw")
data = bytes(range(256)) * 2 * 64
open(raw, "wb").write(data)
diskimage.pack(raw, raw + ".img", geometry=(4, 2, 8))
with diskimage.open(raw + ".img") as im:
    assert io.BufferedReader(im.file()).read() == data
help_text = diskimage.__doc__ + diskimage.open.__doc__
assert "open" in help_text
print("smoke ok", here)
"""


def clean_env():
    """The environment without the build tree's package path.  A sanitizer
    runtime the tests preload stays: the installed extension of a
    sanitizer build needs it too."""
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def smoke(python, tmp_path, build_tree):
    result = subprocess.run([python, "-c", SMOKE, build_tree, str(tmp_path)],
                            capture_output=True, text=True, env=clean_env(), timeout=600,
                            cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("smoke ok")
    return result.stdout


def test_cmake_install(tmp_path):
    if not BUILD_DIR:
        pytest.skip("DISKIMAGE_BUILD_DIR is not set (run through ctest)")
    prefix = tmp_path / "prefix"
    # The package's component, and the shared library it links (as the
    # distribution packages of the two go together).
    for component in ("python", "runtime"):
        subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", str(prefix),
                        "--component", component], check=True, capture_output=True, timeout=600)
    site = [p for p in prefix.rglob("diskimage") if p.is_dir()]
    assert len(site) == 1
    env_path = str(site[0].parent)
    script = f"import sys; sys.path.insert(0, {env_path!r}); exec(sys.stdin.read())"
    result = subprocess.run([sys.executable, "-c", script, BUILD_DIR, str(tmp_path)],
                            input=SMOKE, capture_output=True, text=True, env=clean_env(),
                            timeout=600, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert env_path in result.stdout


def test_pip_install_without_build_isolation(tmp_path):
    if not SOURCE_DIR:
        pytest.skip("DISKIMAGE_SOURCE_DIR is not set (run through ctest)")
    if os.environ.get("DISKIMAGE_TEST_PRELOAD"):
        pytest.skip("pip builds a plain release build; it is tested in the normal build only")
    source = tmp_path / "src"
    shutil.copytree(SOURCE_DIR, source,
                    ignore=shutil.ignore_patterns(".git", "build*", "*.egg-info", "__pycache__"))
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                   check=True, capture_output=True, timeout=600)
    python = str(venv / "bin" / "python")
    env = clean_env()
    env.pop("LD_PRELOAD", None)
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    result = subprocess.run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index",
                             str(source / "python")], capture_output=True, text=True, env=env,
                            timeout=1200)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    out = smoke(python, tmp_path, str(source))
    assert str(venv) in out
