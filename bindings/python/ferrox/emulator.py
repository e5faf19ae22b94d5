"""ferrox.Emulator: an emulated instrument (ferrox-sim) for tests and demonstrations."""
import os
import select
import shutil
import socket
import subprocess
import time

from . import _lib

LINK_PORTS = (23456, 23457, 23458)


def find_program():
    """ferrox-sim beside the library (lib/../bin, or the same folder), else on PATH."""
    d = _lib.library_dir()
    for c in (os.path.join(d, "ferrox-sim"), os.path.join(d, "..", "bin", "ferrox-sim")):
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    found = shutil.which("ferrox-sim")
    if found:
        return found
    raise FileNotFoundError("ferrox-sim is neither beside the library (%s) nor on PATH" % d)


def address_free(address):
    """Whether the three link ports can be bound on `address` now."""
    socks = []
    try:
        for port in LINK_PORTS:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            socks.append(s)
            s.bind((address, port))
        return True
    except OSError:
        return False
    finally:
        for s in socks:
            s.close()


def default_addresses():
    """127.0.0.2 .. 127.0.0.254, or FERROX_EMULATOR_ADDRESSES ("FIRST-LAST" of 127.x.y.z
    addresses differing in the last number, e.g. 127.0.4.1-127.0.4.120)."""
    spec = os.environ.get("FERROX_EMULATOR_ADDRESSES")
    first, last = ("127.0.0.2", "127.0.0.254") if not spec else spec.split("-")
    prefix = first.rsplit(".", 1)[0]
    return ["%s.%d" % (prefix, n) for n in range(int(first.rsplit(".", 1)[1]),
                                                 int(last.rsplit(".", 1)[1]) + 1)]


class Emulator:
    """Starts ferrox-sim on a free loopback address, waits until it says
    "ready", and stops it (by its process id) on close() or leaving ``with``.

    preset: model ("orca3", "orca4", ...); time_scale: simulated seconds per
    real second; address: the address to serve, else the first free one of
    `addresses` (default_addresses()); firmware="none": channels start
    without firmware; config: the emulator's JSON configuration file
    (docs/emulator.md). ``.address`` is the address served.
    """

    def __init__(self, preset="orca3", time_scale=1, address=None, firmware=None,
                 addresses=None, program=None, ready_timeout=10, config=None):
        self.program = program or find_program()
        self.preset = preset
        self.time_scale = time_scale
        self.firmware = firmware
        self.config = config
        self.process = None
        for attempt in range(5):
            self.address = address or self._free(addresses)
            if self._launch(ready_timeout):
                return
            if address:
                break
        raise RuntimeError("ferrox-sim did not start on %s: %s" % (self.address, self._why))

    @staticmethod
    def _free(addresses):
        for a in addresses or default_addresses():
            if address_free(a):
                return a
        raise RuntimeError("no free loopback address for the emulator")

    def _launch(self, ready_timeout):
        cmd = [self.program, "--address", self.address, "--preset", self.preset,
               "--time-scale", str(self.time_scale)]
        if self.firmware:
            cmd += ["--firmware", self.firmware]
        if self.config:
            cmd += ["--config", str(self.config)]
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        end = time.monotonic() + ready_timeout
        line = b""
        while time.monotonic() < end:
            r, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if r:
                chunk = os.read(self.process.stdout.fileno(), 256)
                if not chunk:
                    break
                line += chunk
                if b"ready" in line:
                    return True
            elif self.process.poll() is not None:
                break
        self._why = "exit status %s" % self.process.poll()
        self.stop()
        return False

    def stop(self):
        p, self.process = self.process, None
        if p is None:
            return
        if p.poll() is None:
            os.kill(p.pid, 15)
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                os.kill(p.pid, 9)
                p.wait()
        if p.stdout:
            p.stdout.close()

    close = stop

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def __repr__(self):
        return "<Emulator %s at %s>" % (self.preset, self.address)
