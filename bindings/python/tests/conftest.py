import os
import signal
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


@pytest.fixture
def ctrl_c(monkeypatch):
    """Ctrl-C as a real SIGINT from inside a run's loop. ctrl_c(when) makes
    Run.poll record the blocks it returns (in the list ctrl_c gives back) and
    raise SIGINT after a poll where when(run, seen) holds. Python's own
    handler turns it into KeyboardInterrupt meanwhile, whatever handling of
    SIGINT this process inherited (a background job starts with it ignored)."""
    from ferrox import instrument
    poll = instrument.Run.poll
    previous = signal.getsignal(signal.SIGINT)

    def arm(when):
        seen = []

        def poll_then_interrupt(run):
            blocks = poll(run)
            seen.extend(blocks)
            if when(run, seen):
                signal.raise_signal(signal.SIGINT)
            return blocks

        monkeypatch.setattr(instrument.Run, "poll", poll_then_interrupt)
        signal.signal(signal.SIGINT, signal.default_int_handler)
        return seen

    yield arm
    signal.signal(signal.SIGINT, previous)
