import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
# Emulators of these tests serve addresses of this range only.
os.environ.setdefault("FERROX_EMULATOR_ADDRESSES", "127.0.4.1-127.0.4.120")

import ferrox  # noqa: E402

# An address of the range where nothing listens (the emulator never takes the last one).
NOBODY = "127.0.4.120"


@pytest.fixture(scope="module")
def sim():
    with ferrox.Emulator(time_scale=50, addresses=ferrox.emulator.default_addresses()[:-1]) as s:
        yield s


@pytest.fixture
def box(sim):
    with ferrox.connect(sim.address) as b:
        yield b
