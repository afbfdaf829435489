"""Builds zra._zra with the project's own CMake build (the library, the image code and
the module, as -DZRA_PYTHON=ON builds them), for the interpreter that runs this, and
puts it beside zra/__init__.py. The sources are the checkout's, one folder up: build
from the tree (pip install ./python, python3 -m build --wheel python/), not an sdist."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        jobs = os.environ.get("ZRA_BUILD_JOBS") or str(min(os.cpu_count() or 1, 8))
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZRA_PYTHON=ON",
            "-DZRA_BUILD_TESTS=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "zra_python", "-j", jobs],
                       check=True)
        built = build / "python" / "zra" / self.get_ext_filename("_zra")
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


if not (ROOT / "src" / "reader.cpp").exists():
    sys.exit("zra is built from the project's checkout: run this from its python/ folder")

setup(ext_modules=[Extension("zra._zra", sources=[])], cmdclass={"build_ext": CMakeBuild})
