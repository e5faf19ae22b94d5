"""Runs against channels that other runs, other objects or other processes hold."""
import csv
import datetime
import json
import os
import signal
import subprocess
import sys
import time
import warnings

import numpy as np
import pytest

import ferrox
from ferrox import _lib, marks

HERE = os.path.dirname(os.path.abspath(__file__))
CV1 = dict(Ei=0.0, E1=0.3, E2=-0.1, Ef=0.0, Scan_rate=0.1, N_Cycles=1, Record_every_dE=0.001)
LONG_CA = dict(Duration_step=[10000.0], Record_every_dT=0.1)

# A program that starts a run, says its run id and the channel, and then
# waits to be killed without reading a point.
CHILD = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import ferrox
box = ferrox.connect(sys.argv[2])
run = box.start(int(sys.argv[3]), sys.argv[4], **json.loads(sys.argv[5]))
print(run.id, flush=True)
time.sleep(600)
"""


def started_elsewhere(sim, channel, technique, params):
    """Starts a run in another process, kills it (SIGKILL) and returns its run id."""
    p = subprocess.Popen([sys.executable, "-c", CHILD, os.path.dirname(HERE), sim.address,
                          str(channel), technique, json.dumps(params)], stdout=subprocess.PIPE,
                         text=True)
    try:
        run_id = p.stdout.readline().strip()
        assert len(run_id) == 16, "the other program did not start its run"
        return run_id, p.pid
    finally:
        os.kill(p.pid, signal.SIGKILL)
        p.wait()
        p.stdout.close()


def wait_stopped(box, channel):
    while box.current_values(channel).State != _lib.KOVA_STATE_STOP:
        time.sleep(0.05)


def assert_one_run(data, technique):
    """Points of one run: its technique, and the emulator's time from the
    run's start onwards without a step back (another run's points would
    restart it or jump back)."""
    assert data.technique == technique
    t = data["time"]
    assert len(t) > 0 and t[0] < 1.0
    assert np.all(np.diff(t) > 0)


def test_a_run_on_a_running_channel_is_refused(sim, box):
    first = box.start(9, "CA", **LONG_CA)
    mark10 = box.owner(10)
    with ferrox.connect(sim.address) as other:
        for attempt in (lambda: other.run(9, "OCV", Rest_time_T=1.0),
                        lambda: box.start({10: ("OCV", {}), 9: ("CV", CV1)})):
            with pytest.raises(ferrox.ChannelBusy) as e:
                attempt()
            assert e.value.code == -13 and e.value.reason == "running"
            assert e.value.technique == "CA" and e.value.mark.run == first.id
            assert "force=True" in str(e.value) and first.id in str(e.value)
        # Nothing was sent: channel 10 was neither marked nor started.
        assert repr(other.owner(10)) == repr(mark10)
        assert not other._busy(10)
    mark = box.owner(9)
    assert mark.text() == "ferrox:1;python;%s;%d;%s" % (marks.host_name(), os.getpid(), first.id)
    assert mark.this_process and mark.alive
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    assert abs((now - mark.started).total_seconds()) < 60
    blocks = 0
    for _ in first:
        blocks += 1
        if blocks == 3:
            first.stop()
    data = first.data()
    assert_one_run(data, "CA")
    assert not box._busy(9)


def test_a_leftover_of_a_killed_program_is_refused_and_force_drains_it(sim, box, tmp_path):
    # The same CV read to its end elsewhere gives the count a drain must find.
    whole = box.run(12, "CV", **CV1)
    run_id, pid = started_elsewhere(sim, 11, "CV", CV1)
    wait_stopped(box, 11)  # the CV ended with every point still in the channel
    mark = box.owner(11)
    assert (mark.layer, mark.run, mark.pid, mark.alive) == ("python", run_id, pid, False)
    with pytest.raises(ferrox.ChannelBusy) as e:
        box.run(11, "OCV", Rest_time_T=2.0)
    assert e.value.reason == "holds points" and e.value.technique == "CV"
    assert "fetch" in str(e.value)
    out = tmp_path / "leftover.csv"
    with pytest.warns(ferrox.TakeOverWarning) as w:
        run = box.start(11, "OCV", force=True, drain_to=out, Rest_time_T=2.0)
    ocv = run.wait()
    said = str(w[0].message)
    assert "%d points of CV" % len(whole) in said and run_id in said and str(out) in said
    assert run.drained == {11: {"CV": len(whole)}}
    with open(out) as f:
        rows = list(csv.reader(f))
    assert rows[0] == whole.headers() and len(rows) == len(whole) + 1
    assert all(len(r) == len(rows[0]) for r in rows)
    assert [float(x) for x in rows[-1][:3]] == pytest.approx(
        [whole["time"][-1], whole["Ewe"][-1], whole["I"][-1]], rel=1e-5, abs=1e-6)
    assert_one_run(ocv, "OCV")
    assert ocv.columns == ["time", "Ewe"]
    assert box.owner(11).run == run.id != run_id


def test_force_without_a_file_discards_and_a_dropped_run_is_refused(sim, box):
    run = box.start(13, "CV", **CV1)
    del run  # dropped without a stop: the channel keeps its points
    wait_stopped(box, 13)
    with ferrox.connect(sim.address) as other:
        with pytest.raises(ferrox.ChannelBusy):
            other.start(13, "OCV", Rest_time_T=1.0)
        with warnings.catch_warnings(record=True) as w:
            warnings.simplefilter("always")
            ocv = other.run(13, "OCV", Rest_time_T=1.0, force=True)
        assert len(w) == 1 and "points of CV (discarded)" in str(w[0].message)
    assert_one_run(ocv, "OCV")
    # A free channel is not refused and nothing is drained.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        r = box.start(13, "OCV", force=True, Rest_time_T=1.0)
        r.wait()
    assert r.drained == {}


def test_fetch_after_a_crash(sim, box, tmp_path):
    whole = box.run(14, "CV", **CV1)
    run_id, _ = started_elsewhere(sim, 14, "CA", LONG_CA)
    with pytest.raises(ferrox.ChannelBusy) as e:
        box.fetch(14)  # still running
    assert e.value.reason == "running" and "stop=True" in str(e.value)
    got = box.fetch(14, out=tmp_path / "ca.csv", stop=True)
    assert_one_run(got, "CA")
    assert got.columns[:3] == ["time", "Ewe", "I"]
    with open(tmp_path / "ca.csv") as f:
        rows = list(csv.reader(f))
    assert rows[0] == got.headers() and len(rows) == len(got) + 1
    assert box.fetch(14) is None  # nothing left
    assert not box._busy(14)
    # A finished run nobody read: every point, none of another run.
    started_elsewhere_id, _ = started_elsewhere(sim, 14, "CV", CV1)
    wait_stopped(box, 14)
    cv = box.fetch(14)
    assert_one_run(cv, "CV")
    assert len(cv) == len(whole)
    assert cv["Ewe"] == pytest.approx(whole["Ewe"])


def test_resume_takes_back_own_runs_only(sim, box):
    run_id, _ = started_elsewhere(sim, 15, "CA", dict(Duration_step=[3.0], Record_every_dT=0.1))
    run = box.resume(15)  # this host, the process is gone: ours after a restart
    assert run.id == run_id and box.owner(15).pid == os.getpid()
    data = run.wait()
    assert_one_run(data, "CA")
    assert data["time"][-1] == pytest.approx(3.0, abs=0.2)
    # A run of a live process is another program's, of another host too.
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        for host in (marks.host_name(), "elsewhere"):
            box.start(15, "CA", **LONG_CA)
            foreign = marks.Mark("cli", host, live.pid, "00112233445566ff")
            box._set_mark(15, foreign)
            assert box.owner(15).text() == "ferrox:1;cli;%s;%d;00112233445566ff" % (host, live.pid)
            with pytest.raises(ferrox.ChannelBusy) as e:
                box.resume(15)
            assert "00112233445566ff" in str(e.value) and "run_id" in str(e.value)
            r = box.resume(15, run_id="00112233445566ff")
            assert r.id == "00112233445566ff"
            r.stop()
            list(r)
            assert not box._busy(15)
    finally:
        live.kill()
        live.wait()


def test_keyboard_interrupt_keeps_the_points(box, ctrl_c, monkeypatch):
    seen = ctrl_c(lambda run, seen: len(seen) >= 2 and not run.stopped and run.channels == [16])
    with pytest.raises(KeyboardInterrupt) as e:
        box.run(16, "CA", **LONG_CA)
    part = e.value.partial
    assert_one_run(part, "CA")
    # Every point read before the interrupt, then what the channel still held.
    before = np.concatenate([b["time"] for b in seen])
    assert len(part) == len(before) and np.array_equal(part["time"], before)
    assert e.value.run.finished
    v = box.current_values(16)
    assert v.State == _lib.KOVA_STATE_STOP and v.MemFilled == 0
    monkeypatch.undo()
    assert_one_run(box.run(16, "OCV", Rest_time_T=1.0), "OCV")


def test_two_objects_share_one_connection(sim):
    a = ferrox.connect(sim.address)
    b = ferrox.connect(sim.address)
    shared = a.id
    assert b.id == shared
    a.close()
    assert a.id == -1
    assert _lib.lib().OV_TestConnection(shared) == 0  # b still holds it
    assert b.info.plugged == list(range(1, 17))
    assert_one_run(b.run(8, "OCV", Rest_time_T=1.0), "OCV")
    a.close()  # again: does not take b's share
    assert _lib.lib().OV_TestConnection(shared) == 0
    b.close()
    assert _lib.lib().OV_TestConnection(shared) != 0  # the last one disconnected
    with ferrox.connect(sim.address) as c:
        assert c.info.channels == 16


def test_csv_singles_read_back_exactly(box, tmp_path):
    d = box.run(8, "CV", **CV1)
    d.to_csv(tmp_path / "cv.csv")
    with open(tmp_path / "cv.csv") as f:
        rows = list(csv.reader(f))[1:]
    ewe = np.array([r[1] for r in rows], dtype=np.float32)
    i = np.array([r[2] for r in rows], dtype=np.float32)
    assert np.array_equal(ewe, d["Ewe"]) and np.array_equal(i, d["I"])
    assert max(len(r[1]) for r in rows) <= 15  # not a double's 17 digits
    assert all(len(r[0].split(".")[1]) == 6 for r in rows)


def test_plot_labels_as_the_command(box, tmp_path):
    cv = box.run(8, "CV", **CV1)
    eis = box.run(7, "PEIS", Initial_frequency=1e4, Final_frequency=10.0)
    fig = ferrox.plot(cv, tmp_path / "cv.png")
    ax = fig.axes[0]
    top = max(np.max(np.abs(line.get_ydata())) for line in ax.lines)
    factor = {"A": 1, "mA": 1e3, "\u00b5A": 1e6, "nA": 1e9, "pA": 1e12}[
        ax.get_ylabel().split(" / ")[1]]
    assert 1 <= top < 1000 or factor == 1e12
    assert top == pytest.approx(np.max(np.abs(cv["I"])) * factor, rel=1e-6)
    labels = {a.get_xlabel() for a in ferrox.plot(eis).axes} | \
        {a.get_ylabel() for a in ferrox.plot(eis).axes}
    assert {"f / Hz", "|Z| / Ohm", "Re(Z) / Ohm", "-Im(Z) / Ohm"} <= labels


def test_a_lost_link_is_connected_again_once_and_said(tmp_path):
    """The emulator killed and started again on its address stands for a
    power cycle: the next call connects again once, warns, and both objects
    sharing the connection go on; with nothing answering, the call fails
    saying so instead of leaving -1."""
    first = ferrox.Emulator(time_scale=50)
    address = first.address
    a = ferrox.connect(address)
    b = ferrox.connect(address)
    try:
        first.close()
        time.sleep(1.0)  # the library's reader sees the sockets close
        with ferrox.Emulator(time_scale=50, address=address):
            with pytest.warns(ferrox.ReconnectWarning, match="lost the link to %s" % address):
                assert a.channel_info(3).State == _lib.KOVA_STATE_STOP
            assert b.id == a.id
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # no second reconnection for b
                assert_one_run(b.run(3, "OCV", Rest_time_T=1.0), "OCV")
        time.sleep(1.0)
        with pytest.raises(ferrox.FerroxError) as e:
            a.current_values(3)
        assert e.value.code == -201
        assert "connect again to %s" % address in str(e.value)
        assert address in e.value.advice
    finally:
        a.close()
        b.close()


def test_errors_carry_the_advice_the_command_gives(tmp_path):
    """One advice table for every layer: Python's FerroxError says what to
    do in the very words of the ferrox command."""
    from conftest import NOBODY
    with pytest.raises(ferrox.FerroxError) as e:
        ferrox.connect(NOBODY, timeout=1)
    assert e.value.advice.startswith("no instrument answers at %s" % NOBODY)
    assert e.value.advice in str(e.value)
    with pytest.raises(ferrox.FerroxError) as bad:
        ferrox.connect("nonsense", timeout=1)
    assert bad.value.code == -201
    assert bad.value.advice.startswith("nonsense is no instrument address")
    cli = os.path.join(_lib.library_dir(), "..", "bin", "ferrox")
    if not os.path.exists(cli):
        pytest.skip("the ferrox command is not beside this library")
    out = subprocess.run([cli, "info", NOBODY, "--timeout", "1"], capture_output=True,
                         text=True)
    assert out.returncode != 0
    assert e.value.advice in out.stderr
