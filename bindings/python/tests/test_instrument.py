"""The Pythonic layer against the emulator."""
import csv
import os
import re
import subprocess

import numpy as np
import pytest

import ferrox
from ferrox import _lib
from conftest import NOBODY

CV = dict(Ei=0.0, E1=0.6, E2=-0.2, Ef=0.0, Scan_rate=0.1, N_Cycles=2, Record_every_dE=0.001,
          Average_over_dE=False, I_Range=7, E_Range=0, Bandwidth=5)  # as examples/cv_run.c


def test_connect_and_info(sim):
    with ferrox.connect(sim.address) as box:
        info = box.info
        assert info.device_code == 5  # ORCA3
        assert info.firmware_version > 0
        assert info.channels == 16
        assert info.plugged == list(range(1, 17))
        assert box.id >= 0
    assert box.id == -1
    box.close()  # again: harmless


def test_no_instrument_is_error_201():
    with pytest.raises(ferrox.FerroxError) as e:
        ferrox.connect(NOBODY, timeout=1)
    assert e.value.code == -201
    assert e.value.text == _lib.error_text(-201) and e.value.text in str(e.value)


@pytest.mark.parametrize("technique, params, words", [
    ("CV", {"Scan_rat": 0.1}, ["no such parameter", "Scan_rate", "E1", "Bandwidth"]),
    ("CV", {"scan_rate": 0.1}, ["letter case counts: Scan_rate"]),
    ("CV", {"N_Cycles": 1.5}, ["an int"]),
    ("CV", {"Average_over_dE": 0.5}, ["a bool"]),
    ("CV", {"I_Range": 99}, ["outside 0 .. 14"]),
    ("CV", {"E1": "0.5"}, ["a single"]),
    ("CA", {"Voltage_step": [0.1] * 21}, ["elements 0 to 19"]),
    ("XYZ", {}, ["no such technique", "CV", "PEIS"]),
])
def test_parameters_refused_before_anything_is_sent(box, technique, params, words):
    before = box.current_values(4).State
    with pytest.raises(ValueError) as e:
        box.run(4, technique, **params)
    for w in words:
        assert w in str(e.value)
    assert box.current_values(4).State == before == _lib.KOVA_STATE_STOP


def test_bad_channel_refused(box):
    with pytest.raises(ValueError, match="from 1 to 16"):
        box.run(0, "OCV")


def test_cv_peak_matches_the_c_example(sim, box, tmp_path):
    cv_run = os.path.join(_lib.library_dir(), "..", "bin", "cv_run")
    if not os.path.exists(cv_run):
        pytest.skip("cv_run is not built beside the library")
    out = subprocess.run([cv_run, sim.address, str(tmp_path / "c.csv"), "0"], check=True,
                         capture_output=True, text=True, timeout=120).stdout
    m = re.search(r"anodic peak (\S+) A at (\S+) V", out)
    assert m, out
    data = box.run(1, "CV", **CV)
    k = int(np.argmax(data["I"]))
    assert "%.4g" % data["I"][k] == m.group(1)
    assert "%.4f" % data["Ewe"][k] == m.group(2)
    assert data.technique == "CV"
    assert data.columns[:4] == ["time", "Ewe", "I", "cycle"]
    assert data.units["Ewe"] == "V" and data.units["I"] == "A" and data.units["time"] == "s"
    assert set(np.unique(data["cycle"])) == {0, 1}
    assert np.all(np.diff(data["time"]) >= 0)
    # The same points as the C example wrote.
    with open(tmp_path / "c.csv") as f:
        rows = list(csv.reader(f))[1:]
    assert len(rows) == len(data)


def test_keyboard_interrupt_stops_the_channel(box, ctrl_c):
    # Ctrl-C once the channel has sent points.
    seen = ctrl_c(lambda run, seen: bool(seen))
    with pytest.raises(KeyboardInterrupt) as e:
        box.run(5, "CA", Duration_step=[10000.0], Record_every_dT=1.0)
    assert seen, "no point came before the interrupt"
    assert box.current_values(5).State == _lib.KOVA_STATE_STOP
    # The points read before the interrupt come with it, and none stay behind.
    part = e.value.partial
    assert part.technique == "CA" and len(part) >= sum(len(b) for b in seen)
    assert np.array_equal(part["time"][:len(seen[0])], seen[0]["time"])
    assert box.current_values(5).MemFilled == 0


def test_several_channels_polled_iterated_and_stopped(box):
    run = box.start({1: ("CV", CV), 2: ("CA", {"Voltage_step": [0.2], "Duration_step": [5.0]})})
    assert run.channels == [1, 2]
    seen = {1: 0, 2: 0}
    for block in run:
        seen[block.channel] += len(block)
        assert block.technique == ("CV" if block.channel == 1 else "CA")
        if all(seen.values()):
            break
    run.stop()
    list(run)  # drains what is left
    assert run.finished
    for c in (1, 2):
        assert box.current_values(c).State == _lib.KOVA_STATE_STOP
    assert len(run.data(1)) >= seen[1] and len(run.data(2)) >= seen[2]
    both = box.run([(6, "OCV", {"Rest_time_T": 2.0}), (7, "CA", {"Duration_step": [2.0]})])
    assert both[6].technique == "OCV" and both[7].technique == "CA"
    assert both[7]["time"][-1] == pytest.approx(2.0, abs=0.2)


def test_poll_without_blocking(box):
    with box.start(8, "OCV", Rest_time_T=1.0) as run:
        while not run.finished:
            run.poll()
        assert len(run.data()) > 0


def test_csv_and_plot(box, tmp_path):
    cv = box.run(1, "CV", **dict(CV, N_Cycles=1))
    cv.to_csv(tmp_path / "cv.csv")
    with open(tmp_path / "cv.csv") as f:
        rows = list(csv.reader(f))
    assert rows[0][:4] == ["time_s", "Ewe_V", "I_A", "cycle"]
    assert len(rows) == len(cv) + 1
    assert float(rows[5][1]) == pytest.approx(float(cv["Ewe"][4]))
    eis = box.run(2, "PEIS", Initial_frequency=1e4, Final_frequency=10.0)
    assert eis.units["freq"] == "Hz" and eis.units["Z_mod"] == "Ohm"
    ca = box.run(3, "CA", Duration_step=[1.0])
    for d, name in ((cv, "cv.png"), (eis, "eis.png"), (ca, "ca.png")):
        fig = ferrox.plot(d, tmp_path / name)
        with open(tmp_path / name, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        labels = [ax.get_xlabel() for ax in fig.axes] + [ax.get_ylabel() for ax in fig.axes]
        assert any("/ V" in l or "/ Hz" in l or "/ s" in l for l in labels), labels


def test_to_pandas(box):
    d = box.run(4, "OCV", Rest_time_T=1.0)
    try:
        import pandas  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError):
            d.to_pandas()
        pytest.skip("pandas is not installed")
    assert list(d.to_pandas().columns) == d.columns


def test_firmware_loading_on_channels_without_firmware():
    with ferrox.Emulator(firmware="none", time_scale=50,
                         addresses=ferrox.emulator.default_addresses()[:-1]) as sim:
        with ferrox.connect(sim.address) as box:
            with pytest.raises(ferrox.FerroxError) as e:
                box.run(1, "OCV", Rest_time_T=1.0)
            assert e.value.code == -308  # no firmware yet
            calls = []
            results = box.load_firmware([1, 2], progress=lambda c, r: calls.append((c, r)))
            assert results == {1: 0, 2: 0}
            assert calls == [(1, 0), (2, 0)]
            assert len(box.run(2, "OCV", Rest_time_T=1.0)) > 0
        with pytest.raises(ferrox.FerroxError) as e:
            ferrox.load_firmware(sim.address, [3], kernel="/nonexistent/kernel.bin")
        assert e.value.code == -300
