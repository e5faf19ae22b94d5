"""pip installs the package into a virtual environment, with the library beside it."""
import os
import subprocess
import sys

import pytest

from ferrox import _lib

PACKAGE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_pip_install_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    r = subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip("no venv module: " + r.stderr[-200:])
    py = str(venv / "bin" / "python")
    # The venv's interpreter sees the installed package and nothing the caller's
    # environment would put before it (PYTHONPATH naming the source tree, a
    # user's site folder, pip settings), nor a library named elsewhere.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("PYTHON", "PIP_")) and k != "FERROX_LIBRARY"}
    env["PYTHONNOUSERSITE"] = "1"
    env["FERROX_BUILD_DIR"] = os.path.dirname(os.path.dirname(_lib.library_dir()))
    # pip builds the package offline with Debian's setuptools, whose bdist_wheel
    # command comes with the wheel package.
    r = subprocess.run([py, "-c", "import setuptools, wheel"], env=env, cwd=tmp_path,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, ("installing needs python3-setuptools and python3-wheel "
                               "(tools/deps.sh installs them): " + r.stderr[-300:])
    subprocess.run([py, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-index",
                    PACKAGE], check=True, env=env, cwd=tmp_path, timeout=300)
    out = subprocess.run([py, "-c", "import ferrox, ferrox._lib as L, ferrox.emulator as E; "
                          "print(L.library_path()); print(E.find_program()); "
                          "print(ferrox.technique_schema().technique('cv').name)"],
                         check=True, env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60).stdout.split()
    site = str(venv)
    assert out[0].startswith(site) and out[0].endswith("/ferrox/_native/libFerrox64.so")
    assert out[1].startswith(site) and out[1].endswith("ferrox-sim")
    assert out[2] == "CV"


def test_example_script_saves_its_plots(tmp_path):
    script = os.path.join(PACKAGE, "..", "..", "examples", "python_cv_eis.py")
    env = dict(os.environ, FERROX_LIBRARY=_lib.library_path())
    out = subprocess.run([sys.executable, script, str(tmp_path)], check=True, env=env,
                         capture_output=True, text=True, timeout=300).stdout
    assert "CV anodic peak" in out
    for name in ("cv.png", "peis.png", "cv.csv", "peis.csv"):
        assert (tmp_path / name).stat().st_size > 0, name
