"""Sequences of techniques on one channel: one experiment, each point with its technique."""
import csv
import json
import os
import time

import numpy as np
import pytest

import ferrox

OCV = {"Rest_time_T": 0.5, "Record_every_dT": 0.1, "Record_every_dE": 0.0}
CV = {"E1": 0.3, "E2": -0.1, "Scan_rate": 0.1, "N_Cycles": 2, "Record_every_dE": 0.005}
CA = {"Duration_step": [0.5], "Record_every_dT": 0.05}


@pytest.fixture(scope="module")
def numbered(tmp_path_factory):
    """An emulator that numbers every point of an experiment (a last int
    column "point"), from 0 on at each start."""
    cfg = tmp_path_factory.mktemp("sim") / "sim.json"
    cfg.write_text(json.dumps({"board": {"numberPoints": True}}))
    with ferrox.Emulator(time_scale=50, config=cfg,
                         addresses=ferrox.emulator.default_addresses()[:-1]) as s:
        yield s


@pytest.fixture
def box(numbered):
    with ferrox.connect(numbered.address) as b:
        yield b


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def test_every_point_belongs_to_its_technique(box, tmp_path):
    got = box.run(1, [("OCV", OCV), ("cv", CV), ("CA", CA)])
    assert isinstance(got, ferrox.SequenceData) and got.channel == 1
    assert [d.technique for d in got] == ["OCV", "CV", "CA"]
    assert [d.index for d in got] == [0, 1, 2]
    assert got[0].columns == ["time", "Ewe", "point"]
    assert got[1].columns == got[2].columns == ["time", "Ewe", "I", "cycle", "point"]
    for d in got:
        assert len(d) > 5, d
    # The emulator's numbers run on across the techniques without a gap: no
    # point is lost or given to another technique.
    points = np.concatenate([d["point"] for d in got])
    assert np.array_equal(points, np.arange(len(points)))
    times = np.concatenate([d["time"] for d in got])
    assert np.all(np.diff(times) > 0)

    # One file per technique, as the command writes them, each with its
    # technique's columns.
    files = got.to_csv(tmp_path / "seq.csv")
    assert [os.path.basename(f) for f in files] == ["seq-1-OCV.csv", "seq-2-CV.csv",
                                                     "seq-3-CA.csv"]
    assert not (tmp_path / "seq.csv").exists()
    written = []
    for f, d in zip(files, got):
        header, rows = read_csv(f)
        assert header == d.headers()
        assert len(rows) == len(d)
        written += [int(r[-1]) for r in rows]
    assert written == list(range(len(points)))


def test_blocks_say_their_technique_as_they_come(box):
    seen = []
    with box.start({2: [("OCV", OCV), ("CA", CA)], 3: ("OCV", OCV)}) as run:
        for block in run:
            seen.append((block.channel, block.index, block.technique))
    assert [(i, t) for c, i, t in seen if c == 3] == [(0, "OCV")] * sum(c == 3 for c, _, _ in seen)
    two = [(i, t) for c, i, t in seen if c == 2]
    assert two == sorted(two) and set(two) == {(0, "OCV"), (1, "CA")}
    assert isinstance(run.data(3), ferrox.Data)
    assert run.data(2, "CA").index == 1 and run.data(2, 0).technique == "OCV"


def test_a_loop_repeats_what_it_jumps_back_to(box):
    once = len(box.run(4, "OCV", **OCV))
    assert once > 2
    got = box.run([(5, [("OCV", OCV), ("LOOP", {"loop_N_times": 2, "protocol_number": 0}),
                        ("CA", CA)]),
                   (6, "OCV", OCV)])
    seq = got[5]
    assert [d.technique for d in seq] == ["OCV", "LOOP", "CA"]
    assert len(seq[0]) == 3 * once
    assert len(seq[1]) == 0 and seq[1].columns == []
    assert len(seq[2]) > 2
    points = np.concatenate([seq[0]["point"], seq[2]["point"]])
    assert np.array_equal(points, np.arange(len(points)))
    assert len(got[6]) == once


@pytest.mark.parametrize("call, says", [
    (lambda b: b.run(7, "LOOP"), "LOOP: records no point and jumps back to an earlier "
                                 "technique, so it cannot run alone: put it after"),
    (lambda b: b.start(7, "loop", loop_N_times=2), "cannot run alone"),
    (lambda b: b.start({7: ("LOOP", {})}), "cannot run alone"),
    (lambda b: b.load(7, "LOOP"), "cannot run alone"),
    (lambda b: b.run(7, [("LOOP", {}), ("CV", {})]),
     "LOOP (technique 1 of 2): records no point and jumps back to an earlier technique, so it "
     "cannot run first"),
    (lambda b: b.run(7, [("CV", {}), ("LOOP", {"protocol_number": 1})]),
     "LOOP (technique 2 of 2) parameter protocol_number: 1 names no technique before it"),
    (lambda b: b.run(7, [("OCV", {}), ("CV", {"Rest_time_T": 1})]),
     "CV (technique 2 of 2) parameter Rest_time_T: no such parameter"),
    (lambda b: b.run(7, [("OCV", {}), ("CV", {})], Scan_rate=0.1),
     "a sequence takes each technique's parameters in its pair"),
])
def test_nothing_to_repeat_is_refused_before_anything_is_sent(box, call, says):
    with pytest.raises(ValueError) as e:
        call(box)
    assert says in str(e.value)
    # The channel is as it was: free, nothing loaded, no mark.
    assert not box._busy(7)
    assert box.channel_info(7).NbOfTechniques == 0
    assert box.owner(7) is None


def test_one_plot_per_technique_and_legends_say_the_csv_cycle(box, tmp_path):
    pytest.importorskip("matplotlib")
    got = box.run(8, [("OCV", OCV), ("CV", CV), ("LOOP", {"loop_N_times": 0}), ("CA", CA)])
    figs = ferrox.plot(got, str(tmp_path / "seq.png"))
    assert len(figs) == 3
    for name in ["seq-1-OCV.png", "seq-2-CV.png", "seq-4-CA.png"]:
        assert (tmp_path / name).stat().st_size > 1000
    assert not (tmp_path / "seq-3-LOOP.png").exists()
    cv = got[1]
    labels = [t.get_text() for t in figs[1].axes[0].get_legend().get_texts()]
    assert labels == ["cycle %d" % c for c in np.unique(cv["cycle"])] == ["cycle 0", "cycle 1"]


def test_fetch_keeps_a_technique_run_twice_apart(box, tmp_path):
    """A sequence whose program read nothing: fetch gives one Data per place
    in the experiment (OCV twice gives two), written as a run names its
    files, and every point once."""
    run = box.start(9, [("OCV", OCV), ("CA", CA), ("OCV", OCV)])
    while box.current_values(9).State != ferrox._lib.KOVA_STATE_STOP:
        time.sleep(0.05)
    got = box.fetch(9, out=tmp_path / "left.csv")
    assert isinstance(got, ferrox.SequenceData)
    assert [(d.index, d.technique) for d in got] == [(0, "OCV"), (1, "CA"), (2, "OCV")]
    points = np.concatenate([d["point"] for d in got])
    assert np.array_equal(points, np.arange(len(points)))
    assert sorted(os.listdir(tmp_path)) == ["left-1-OCV.csv", "left-2-CA.csv", "left-3-OCV.csv"]
    header, rows = read_csv(tmp_path / "left-3-OCV.csv")
    assert header == ["time_s", "Ewe_V", "point"] and len(rows) == len(got[2])
    assert box.owner(9).run == run.id  # fetching reads, it does not take the run
