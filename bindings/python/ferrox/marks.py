"""Run marks: who started the run a channel holds.

A layer that starts a run writes a mark into the experiment information the
instrument keeps per channel (OV_SetExperimentInfos). The mark stays there
after the run, until the next run replaces it, and any program connected to
the instrument reads it back (OV_GetExperimentInfos).

The record's fields:
  FileName      "ferrox:1;LAYER;HOST;PID;RUN" then zero bytes; LAYER is
                "python", "cli" or "cpp", HOST the host name (at most 64
                bytes, no ";"), PID the process id in decimal, RUN 16
                lower-case hex digits drawn at random for the run. Readers
                ignore any further ";" fields.
  PCidentifier  the process id.
  Group         0.
  TimeHMS       the start, UTC, as hhmmss (e.g. 110502).
  TimeYMD       the start, UTC, as yyyymmdd.
A FileName that does not begin with "ferrox:1;" is not a mark of ours.
"""
import ctypes
import datetime
import os
import secrets
import socket

from . import _lib

PREFIX = "ferrox:1;"
LAYER = "python"
HOST_BYTES = 64


def host_name():
    h = socket.gethostname().replace(";", "_")
    return h.encode("utf-8", "replace")[:HOST_BYTES].decode("utf-8", "ignore")


def new_run_id():
    return secrets.token_hex(8)


class Mark:
    """A parsed mark: layer, host, pid, run (id), started (a UTC datetime or None)."""

    def __init__(self, layer, host, pid, run, started=None):
        self.layer = layer
        self.host = host
        self.pid = int(pid)
        self.run = run
        self.started = started

    def text(self):
        return "%s%s;%s;%d;%s" % (PREFIX, self.layer, self.host, self.pid, self.run)

    @property
    def this_host(self):
        return self.host == host_name()

    @property
    def this_process(self):
        return self.this_host and self.pid == os.getpid()

    @property
    def alive(self):
        """Whether the marking process still runs: True or False on this host,
        None (cannot tell) for another host."""
        if not self.this_host:
            return None
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return False
        except PermissionError:
            return True
        return True

    def describe(self):
        when = " since %s UTC" % self.started.strftime("%Y-%m-%d %H:%M:%S") if self.started \
            else ""
        return "run %s of the %s layer, process %d on host %s%s" % (
            self.run, self.layer, self.pid, self.host, when)

    def __repr__(self):
        return "<Mark %s>" % self.text()

    @staticmethod
    def parse(record):
        """The Mark of a TExperimentInfos, or None when it holds none of ours."""
        raw = bytes(record.FileName).split(b"\0", 1)[0].decode("utf-8", "replace")
        if not raw.startswith(PREFIX):
            return None
        f = raw[len(PREFIX):].split(";")
        if len(f) < 4 or not f[2].isdigit():
            return None
        started = None
        try:
            ymd, hms = record.TimeYMD, record.TimeHMS
            started = datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, hms // 10000,
                                        hms // 100 % 100, hms % 100)
        except ValueError:
            pass
        return Mark(f[0], f[1], f[2], f[3], started)


def record_for(mark, now=None):
    """The TExperimentInfos that carries `mark`, by value for OV_SetExperimentInfos."""
    now = now or datetime.datetime.now(datetime.timezone.utc)
    e = _lib.TExperimentInfos()
    e.Group = 0
    e.PCidentifier = mark.pid & 0x7FFFFFFF
    e.TimeHMS = now.hour * 10000 + now.minute * 100 + now.second
    e.TimeYMD = now.year * 10000 + now.month * 100 + now.day
    e.FileName = mark.text().encode("utf-8")[:255]
    arg = _lib._TExperimentInfosArg()
    ctypes.memmove(arg.raw, ctypes.addressof(e), ctypes.sizeof(e))
    return arg


def mine(run_id=None):
    """A mark of this process for a run (a new run id when None)."""
    return Mark(LAYER, host_name(), os.getpid(), run_id or new_run_id())
