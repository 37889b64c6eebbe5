"""Installs the Python module orvisk: `pip install --no-build-isolation .`

The compiled part is built by the project's CMake (option ORVISK_PYTHON, for
the interpreter running this script), so it links the same grid/ and analysis/
code as the programs. Needs the packages of `tools/install-deps.sh --build`;
works offline.
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    for line in (ROOT / "CMakeLists.txt").read_text().splitlines():
        if line.startswith("project(orvisk VERSION"):
            return line.split("VERSION")[1].split()[0].rstrip(")")
    raise RuntimeError("no version in CMakeLists.txt")


class CMakeBuild(build_ext):
    """Builds the extension with CMake instead of compiling its sources here."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        build.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        "-DORVISK_PYTHON=ON", "-DORVISK_GUI=OFF", "-DORVISK_TESTS=OFF", "-DORVISK_BENCH=OFF",
                        "-DORVISK_MANPAGES=OFF", f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        # The usual parallel-build setting, else one job per processor.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build), "--target", "orvisk_python", "-j", jobs], check=True)
        built = next((build / "python" / "orvisk").glob("_orvisk*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="orvisk",
    version=project_version(),
    description="Height files of scanning probe microscopes and Orvisk's object analysis, with numpy arrays",
    license="MIT",
    package_dir={"": "python"},
    packages=["orvisk"],
    ext_modules=[Extension("orvisk._orvisk", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-python"}},  # build/ is the CMake build's
    python_requires=">=3.9",
    install_requires=["numpy"],
)
