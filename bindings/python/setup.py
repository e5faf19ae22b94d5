"""Installs the package with the built library beside it.

The 64-bit build's library folder (libFerrox64.so, ferrox-techniques.json, the
technique files and firmware images) and ferrox-sim are copied into
ferrox/_native/ of the installation, where the package looks first. The build
folder is FERROX_BUILD_DIR/x64 (default: the source tree's build/x64); when it
has no library the package is installed without one and finds it through
FERROX_LIBRARY at run time.
"""
import glob
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = os.path.dirname(os.path.abspath(__file__))
NATIVE = ("libFerrox64.so", "ferrox-techniques.json", "ferrox-advice.json", "*.ecc", "*.bin", "*.xlx", "*.bit",
          "*.flash")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        build = os.environ.get("FERROX_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
        lib = os.path.join(build, "x64", "lib")
        if not os.path.isfile(os.path.join(lib, "libFerrox64.so")):
            print("ferrox: no libFerrox64.so in %s; installing without the library" % lib)
            return
        dest = os.path.join(self.build_lib, "ferrox", "_native")
        os.makedirs(dest, exist_ok=True)
        for pattern in NATIVE:
            for f in glob.glob(os.path.join(lib, pattern)):
                shutil.copy2(f, dest)
        sim = os.path.join(build, "x64", "bin", "ferrox-sim")
        if os.path.isfile(sim):
            shutil.copy2(sim, dest)


setup(cmdclass={"build_py": BuildWithLibrary})
