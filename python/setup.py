"""Builds the diskimage package with the project's own CMake build.

    /usr/bin/python3 -m pip install --no-build-isolation python/

The extension is built by CMake from the source tree (the library, its
POSIX file table and python/; the tools are not configured), against the
interpreter running this script and Debian's pybind11; setuptools only
places the built extension next to the package's Python files.  No package
index is needed: --no-build-isolation uses the setuptools and pybind11
already installed.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures and builds the _diskimage target, then copies it where
    setuptools expects the extension."""

    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DDISKIMAGE_BUILD_TESTS=OFF", "-DDISKIMAGE_BUILD_BENCH=OFF",
            "-DDISKIMAGE_BUILD_TOOLS=OFF",
            # A wheel stands alone: the library goes inside the extension.
            "-DBUILD_SHARED_LIBS=OFF",
        ]
        try:
            import pybind11
            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass  # pybind11-dev's CMake files are found without help
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(min(os.cpu_count() or 1, 6))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_diskimage",
                        "-j", jobs], check=True)
        built = next((build_dir / "python" / "package" / "diskimage").glob("_diskimage*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="diskimage",
    version="1.1.0",
    description="Compact hard-disk images: open, read, write, pack and verify from Python",
    packages=["diskimage"],
    package_data={"diskimage": ["*.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("diskimage._diskimage")],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
