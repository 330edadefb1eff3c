"""The build of the qorvane wheel (pyproject.toml holds the rest of it).

The package's one compiled module, qorvane/_core.abi3.so, comes from the
CMake project before the package is collected: a tree that ``make build``
configured (build/) is brought up to date and its module taken, so a built
checkout builds nothing twice; otherwise the module alone is built in
build-wheel/ (Release, without the C++ tests). The version is the CMake
project's. The wheel holds compiled code for the stable interface of Python
3.10 and later and is tagged so (cp310-abi3). setuptools keeps its own files
in build-py/.
"""

import os
import re
import subprocess
import sys

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE = os.path.join(HERE, "qorvane", "_core.abi3.so")


def cmake_version():
    """The version in the CMake project's ``project(... VERSION x.y.z ...)``."""
    with open(os.path.join(HERE, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"project\(\s*Qorvane\s+VERSION\s+([0-9][0-9.]*)", f.read())
    if m is None:
        raise RuntimeError("CMakeLists.txt names no project version")
    return m.group(1)


def build_core():
    """Bring qorvane/_core.abi3.so (and qorvane/_version.py) up to date through CMake."""
    made = os.path.join(HERE, "build")
    if os.path.isfile(os.path.join(made, "build.ninja")):
        folder = made
    else:
        folder = os.path.join(HERE, "build-wheel")
        if not os.path.isfile(os.path.join(folder, "build.ninja")):
            subprocess.run(["cmake", "-S", HERE, "-B", folder, "-G", "Ninja",
                            "-DCMAKE_BUILD_TYPE=Release", "-DQOR_TESTS=OFF",
                            f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
    jobs = os.environ.get("JOBS") or str(os.cpu_count() or 1)
    subprocess.run(["cmake", "--build", folder, "--target", "_core", "-j", jobs], check=True)
    if not os.path.isfile(MODULE):
        raise RuntimeError(f"the CMake build in {folder} wrote no {MODULE}")


class BuildPy(build_py):
    """build_py after the compiled module is made."""

    def run(self):
        build_core()
        super().run()


class BinaryDistribution(Distribution):
    """A distribution with compiled code: the wheel is platform-specific."""

    def has_ext_modules(self):
        return True


setup(
    version=cmake_version(),
    cmdclass={"build_py": BuildPy},
    distclass=BinaryDistribution,
    options={"bdist_wheel": {"py_limited_api": "cp310"},
             "build": {"build_base": "build-py"},
             "egg_info": {"egg_base": "build-py"}},
)
